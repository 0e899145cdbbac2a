#pragma once
// The check every open makes before anything is written: the structure the write path trusts.
//
// It walks the root folder's chain, the root's attribute chain, every chain a folder record names
// and the free list, each at most once, and reads every folder's records (never a file's content):
// time linear in the table and the folders. It holds a library to this:
//  * every chain stays inside the table, never loops, and has exactly the blocks its size needs;
//  * no block lies in two chains, or in a chain and the free list;
//  * every folder's records parse; in one folder no two entries of one name (letter case aside) of
//    the same kind, no plain file and folder of one name, and no attribute entry without its file
//    or folder.
// Anything else (a free block that no list reaches, an attribute file's content) cannot make a
// write land on another entry's blocks, and is left to the integrity check.
//
// A library that fails is opened read-only: nothing is ever written to it, not even the tidying at
// close, and reading a chain that the check found broken, looping or shared is refused, as is reading
// as a folder a chain the check did not read as one.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vbm::storage {

class StorageImpl;

struct StructureReport {
    // The first problem found ("Damaged storage: ..."); empty for a sound structure.
    std::string problem;
    // For a damaged structure: per block, whether two chains claim it (the free list aside: a chain
    // that runs through free blocks still reads what it holds).
    std::vector<bool> shared;
    // For a damaged structure: the folders whose records were read and checked, as (first block,
    // size), sorted. Read any other way (a folder record naming a file's chain), a chain's bytes
    // would be taken for records nobody checked.
    std::vector<std::pair<uint32_t, uint32_t>> folders;
};

StructureReport CheckStructure(StorageImpl& storage);

}  // namespace vbm::storage

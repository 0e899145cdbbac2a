#pragma once
// Libraries built to make a careless walk explode or a careless write spread damage, each small
// enough for a test and keeping its shape: valid ones nested deep or one folder wide, folders that
// share their sub-folders at every level (2^levels paths in a few kilobytes), size claims far beyond
// a short chain in a sparse file, a folder whose records all name one chain, a folder naming its own
// ancestor, and libraries made by the engine with one table word or header word changed: the
// free-list head on a used block or on the root folder's block, two chains whose tails run together,
// a free list running into a used chain, a chain that loops.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/library_image.h"

namespace vbm::test_support {

struct HostileLibrary {
    std::string name;  // what it is, for messages
    // Whether opening finds damage (the library is then read-only and every change is refused).
    bool damaged = false;
    // Snippets that must read back byte for byte whatever is done to the library: path -> content.
    std::map<std::string, std::string> intact;
    // A path a command can name: a file, deep down where the shape is deep.
    std::string someFile;
    // Blocks the file really holds (header, table blocks, data blocks some chain uses): work on the
    // library is bounded by a fixed multiple of these, however much its records claim.
    int64_t blocks = 0;

    // Writes the library to a file, sparse where the shape is (blocks of zeros stay holes).
    void WriteTo(const std::string& fileName) const;
    // The file's bytes, holes as zeros.
    std::vector<uint8_t> Bytes() const { return image ? image->Bytes() : bytes; }

    std::optional<LibraryImage> image;  // for shapes written byte by byte
    std::vector<uint8_t> bytes;         // for shapes made by the engine and patched
};

// How large the shapes are: the test suite's sizes, or the full sizes the benchmark measures.
struct HostileSizes {
    int deep = 2000;             // levels of a valid nested library
    int wide = 10000;            // entries of one folder
    int sharedLevels = 24;       // levels whose two records name the same sub-folder
    int oneChain = 50000;        // records naming one chain
    uint64_t sparseLength = 16ull << 20;  // length of the sparse file with oversized claims
};

// Sizes that keep every shape within 64 KB, for seeding the fuzz targets.
inline HostileSizes FuzzSeedSizes() {
    HostileSizes sizes;
    sizes.deep = 50;
    sizes.wide = 40;
    sizes.oneChain = 1500;
    sizes.sparseLength = 48 << 10;
    return sizes;
}

// Every shape, valid ones first.
std::vector<HostileLibrary> HostileLibraries(const HostileSizes& sizes = {});

// The valid ones alone: nested `levels` deep, or one folder of `entries` snippets.
HostileLibrary DeepLibrary(int levels);
HostileLibrary WideLibrary(int entries);

}  // namespace vbm::test_support

#pragma once
// The block allocation table: for every data block, the block that follows it in its chain
// (0 = last). Every file, folder and attribute file is a chain; all free blocks form one more chain,
// the free list, whose head is the header value FirstFreeBlock. Nothing in an entry tells a free block
// from a used one: a block is free exactly when the free list reaches it.
//
// Table block of group g (block 257g+1) on disk: 256 entries, 32-bit little-endian, for the data blocks
// 257g+2 .. 257g+257 (entry k of the group at byte 4*(k-1)). Entry 0 (the table block itself) is never
// stored; in memory it serves as a scratch counter while free space is tidied.
//
// The whole table is held in memory. Only the entries that changed are written back, each table block's
// changed range at once.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "storage/block_stream.h"
#include "storage/header.h"

namespace vbm::storage {

class TableBlock {
public:
    TableBlock(Header& header, BlockStream& blocks) : header_(header), blocks_(blocks) {}

    uint32_t Entries[BlocksPerGroup] = {};
    // The changed entries lie in DirtyFrom..DirtyTo: only those bytes differ from the disk, so only
    // they are written (the block's bytes end up the same as a whole-block write leaves them).
    uint32_t DirtyFrom = BlocksPerGroup, DirtyTo = 0;
    bool Dirty() const { return DirtyFrom <= DirtyTo; }
    void MarkDirty(uint32_t entry) {
        DirtyFrom = std::min(DirtyFrom, entry);
        DirtyTo = std::max(DirtyTo, entry);
    }

    // Fills a new table block at block a: its 256 data blocks become the free list in ascending order.
    void InitializeGroup(uint32_t a);
    // From the table block's 1024 bytes.
    void LoadEntries(const uint8_t* image);
    void SaveEntries(uint32_t a);

private:
    Header& header_;
    BlockStream& blocks_;
};

class AllocationTable {
public:
    AllocationTable(Header& header, BlockStream& blocks) : header_(header), blocks_(blocks) {}

    uint32_t NextBlock(uint32_t block) const;
    // The block after `block` in a chain that must go on (a file's size says so); a chain that ends or
    // leaves the table there is damage.
    uint32_t NextChainBlock(uint32_t block) const;
    // Refuses a chain that loops after `block`.
    void CheckChainFrom(uint32_t block) const;
    void SetNextBlock(uint32_t block, uint32_t value);
    void FlushTable();
    // A block taken from the head of the free list, now a chain of its own.
    uint32_t AllocateBlock();
    // Links a new block behind the last block of a chain; returns it.
    uint32_t AppendBlock(uint32_t block);
    // Refuses (Limit) when `blocks` more blocks could not all be taken: the free list and the groups the
    // 2 GB limit still allows hold fewer. Changes nothing: an operation asks before it changes anything.
    void CheckRoom(uint32_t blocks) const;
    // Frees every block after `block` in its chain, pushing them on the free list in chain order.
    void TruncateChain(uint32_t block);
    void ReleaseChain(uint32_t block);
    // The block holding byte `offset` of the chain and the offset inside it (0..1024). A positive
    // multiple of 1024 resolves to the end of the block it fills.
    void ResolveOffset(uint32_t first, uint32_t offset, uint32_t& block, uint32_t& inside) const;

    void CreateTable();
    void LoadTable();
    // Run at close: sorts the free list, drops wholly free groups at the end and cuts free blocks off
    // the end of the data stream (never a block that holds data).
    void TrimFreeSpace();

    bool HasTable() const { return tableBlocks_ != nullptr; }
    uint32_t TableBlockCount() const { return tableBlocks_ ? static_cast<uint32_t>(tableBlocks_->size()) : 0; }
    // Number of data blocks the table covers: the bound of every walk over a chain or the free list.
    uint32_t DataBlockCount() const { return TableBlockCount() * (BlocksPerGroup - 1); }
    // True for a number that names a data block inside the table.
    bool IsDataBlock(uint32_t block) const;
    // The entries of group g (entry e tells the block after block 257g+1+e), for walks over every
    // chain at once that would otherwise pay for NextBlock's checks per step.
    const uint32_t* GroupEntries(uint32_t group) const { return (*tableBlocks_)[group]->Entries; }

private:
    TableBlock& Locate(uint32_t block, uint32_t& entry, uint32_t* index = nullptr) const;
    TableBlock* AddGroup();

    Header& header_;
    BlockStream& blocks_;
    std::unique_ptr<std::vector<std::unique_ptr<TableBlock>>> tableBlocks_;
    // Table blocks with changed entries, so that a flush looks at those only.
    std::vector<uint32_t> dirty_;
};

bool IsTableBlock(uint32_t block);

}  // namespace vbm::storage

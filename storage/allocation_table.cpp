#include "storage/allocation_table.h"

#include "containers/integer_list.h"
#include "platform/exceptions.h"
#include "platform/text.h"
#include "storage/storage.h"

namespace vbm::storage {

using containers::IntegerList;
using platform::Exception;
using platform::Format;

namespace {
// Groups whose last block lies wholly below 2^31 (AddGroup refuses the next one).
constexpr uint32_t MaxGroups = static_cast<uint32_t>(INT32_MAX / (int64_t{BlocksPerGroup} * BlockSize));
}  // namespace

bool IsTableBlock(uint32_t block) {
    return block >= 1 && (block - 1) % BlocksPerGroup == 0;
}

// ---- table block --------------------------------------------------------------------------------

void TableBlock::InitializeGroup(uint32_t a) {
    for (uint32_t k = 1; k <= 255; ++k) Entries[k] = a + k + 1;
    Entries[256] = header_.GetValue(HeaderValue::FirstFreeBlock);
    MarkDirty(1);
    MarkDirty(256);
    blocks_.SetBlockCount(a);
    SaveEntries(a);
    header_.SetValue(HeaderValue::FirstFreeBlock, a + 1);
}

void TableBlock::LoadEntries(const uint8_t* image) {
    for (uint32_t k = 1; k < BlocksPerGroup; ++k) Entries[k] = GetLE32(image + 4 * (k - 1));
}

void TableBlock::SaveEntries(uint32_t a) {
    if (!Dirty()) return;
    uint8_t image[BlockSize];
    for (uint32_t k = DirtyFrom; k <= DirtyTo; ++k) PutLE32(image + 4 * (k - 1), Entries[k]);
    blocks_.SeekBlock(a);
    blocks_.SeekInBlock(static_cast<int32_t>(4 * (DirtyFrom - 1)));
    blocks_.WriteExact(image + 4 * (DirtyFrom - 1), 4 * (DirtyTo - DirtyFrom + 1));
    DirtyFrom = BlocksPerGroup;
    DirtyTo = 0;
}

// ---- table --------------------------------------------------------------------------------------

bool AllocationTable::IsDataBlock(uint32_t block) const {
    return block != 0 && !IsTableBlock(block) && (block - 1) / BlocksPerGroup < TableBlockCount();
}

TableBlock& AllocationTable::Locate(uint32_t block, uint32_t& entry, uint32_t* index) const {
    // A number outside the table, block 0 or a table block inside a chain is damage: refusing it here
    // keeps a damaged file from reading outside the table or writing data over a table block.
    if (!IsDataBlock(block))
        throw StorageError(StorageErrorKind::Damaged,
                           Format("Damaged storage: block %d is not a data block of the allocation table",
                                  static_cast<int64_t>(block)));
    entry = (block - 1) % BlocksPerGroup;
    if (index != nullptr) *index = (block - 1) / BlocksPerGroup;
    return *(*tableBlocks_)[(block - 1) / BlocksPerGroup];
}

uint32_t AllocationTable::NextBlock(uint32_t block) const {
    uint32_t entry;
    return Locate(block, entry).Entries[entry];
}

void AllocationTable::SetNextBlock(uint32_t block, uint32_t value) {
    uint32_t entry, index;
    TableBlock& tableBlock = Locate(block, entry, &index);
    if (tableBlock.Entries[entry] != value) {
        if (!tableBlock.Dirty()) dirty_.push_back(index);
        tableBlock.Entries[entry] = value;
        tableBlock.MarkDirty(entry);
    }
}

void AllocationTable::FlushTable() {
    if (!tableBlocks_) return;
    for (const uint32_t i : dirty_)
        if (i < tableBlocks_->size()) (*tableBlocks_)[i]->SaveEntries(1 + BlocksPerGroup * i);
    dirty_.clear();
}

TableBlock* AllocationTable::AddGroup() {
    const uint32_t a = BlocksPerGroup * TableBlockCount() + 1;
    BlockOffset(a + BlocksPerGroup - 1);  // refuses a group past the 2 GB limit before anything changes
    auto tableBlock = std::make_unique<TableBlock>(header_, blocks_);
    tableBlock->InitializeGroup(a);
    tableBlocks_->push_back(std::move(tableBlock));
    return tableBlocks_->back().get();
}

uint32_t AllocationTable::AllocateBlock() {
    if (header_.GetValue(HeaderValue::FirstFreeBlock) == 0) AddGroup();
    const uint32_t r = header_.GetValue(HeaderValue::FirstFreeBlock);
    if (r == 0) throw Exception("TQzStructuredFAT.AllocateBlock: internal error");
    const uint32_t next = NextBlock(r);
    header_.SetValue(HeaderValue::FirstFreeBlock, next);
    SetNextBlock(r, 0);
    FlushTable();
    return r;
}

uint32_t AllocationTable::AppendBlock(uint32_t block) {
    if (NextBlock(block) != 0)
        throw Exception(
            Format("TQzStructuredStorage: Block %d is not last in a FAT chain.", static_cast<int64_t>(block)));
    if (header_.GetValue(HeaderValue::FirstFreeBlock) == 0) AddGroup();
    const uint32_t r = header_.GetValue(HeaderValue::FirstFreeBlock);
    const uint32_t next = NextBlock(r);
    header_.SetValue(HeaderValue::FirstFreeBlock, next);
    SetNextBlock(block, r);
    SetNextBlock(r, 0);
    FlushTable();
    return r;
}

void AllocationTable::CheckRoom(uint32_t blocks) const {
    uint32_t room = 0;
    for (uint32_t b = header_.GetValue(HeaderValue::FirstFreeBlock); b != 0 && room < blocks; b = NextBlock(b)) ++room;
    if (room >= blocks) return;
    const uint32_t groups = TableBlockCount();
    const uint64_t more = groups < MaxGroups ? uint64_t{MaxGroups - groups} * (BlocksPerGroup - 1) : 0;
    if (room + more >= blocks) return;
    throw StorageError(StorageErrorKind::Limit, "Storage limit reached: the library cannot grow past 2 GB");
}

void AllocationTable::CheckChainFrom(uint32_t block) const {
    // A chain never holds more blocks than the table covers: a longer walk means a loop. Walked before
    // anything changes, so a damaged chain is refused whole.
    uint32_t steps = 0;
    const uint32_t limit = DataBlockCount();
    for (uint32_t p = NextBlock(block); p != 0; p = NextBlock(p))
        if (++steps > limit)
            throw StorageError(StorageErrorKind::Damaged,
                               Format("Damaged storage: the chain after block %d loops", static_cast<int64_t>(block)));
}

void AllocationTable::TruncateChain(uint32_t block) {
    CheckChainFrom(block);
    uint32_t p = NextBlock(block);
    SetNextBlock(block, 0);
    while (p != 0) {
        const uint32_t q = NextBlock(p);
        SetNextBlock(p, header_.GetValue(HeaderValue::FirstFreeBlock));
        header_.SetValue(HeaderValue::FirstFreeBlock, p);
        p = q;
    }
    FlushTable();
}

void AllocationTable::ReleaseChain(uint32_t block) {
    TruncateChain(block);
    SetNextBlock(block, header_.GetValue(HeaderValue::FirstFreeBlock));
    header_.SetValue(HeaderValue::FirstFreeBlock, block);
}

void AllocationTable::ResolveOffset(uint32_t first, uint32_t offset, uint32_t& block, uint32_t& inside) const {
    block = first;
    inside = offset;
    while (inside > static_cast<uint32_t>(BlockSize)) {
        if (block == 0)
            throw Exception(Format("TQzStructuredStorage: Failed to resolve offset %d inside chain %d.",
                                   static_cast<int64_t>(offset), static_cast<int64_t>(first)));
        block = NextBlock(block);
        inside -= BlockSize;
    }
    // The walk above stops on the block that holds the offset; a chain that ends early shows as 0.
    if (block == 0)
        throw Exception(Format("TQzStructuredStorage: Failed to resolve offset %d inside chain %d.",
                               static_cast<int64_t>(offset), static_cast<int64_t>(first)));
    if (!IsDataBlock(block))
        throw StorageError(StorageErrorKind::Damaged,
                           Format("Damaged storage: chain %d runs to block %d, which is not a data block",
                                  static_cast<int64_t>(first), static_cast<int64_t>(block)));
}

uint32_t AllocationTable::NextChainBlock(uint32_t block) const {
    const uint32_t next = NextBlock(block);
    if (!IsDataBlock(next))
        throw StorageError(StorageErrorKind::Damaged,
                           Format("Damaged storage: the chain breaks after block %d (next: %d)",
                                  static_cast<int64_t>(block), static_cast<int64_t>(next)));
    return next;
}

void AllocationTable::CreateTable() {
    tableBlocks_ = std::make_unique<std::vector<std::unique_ptr<TableBlock>>>();
    dirty_.clear();
    blocks_.SetBlockCount(1);
    blocks_.SeekBlock(1);
    header_.SetValue(HeaderValue::FirstTableBlock, blocks_.BlockCount());
    header_.SetValue(HeaderValue::FirstFreeBlock, 0);
    AddGroup();
}

void AllocationTable::LoadTable() {
    // Built aside and kept only when every table block was read: a table that failed to load is
    // no table at all (nothing is tidied from half a table).
    // The table blocks lie 257 blocks apart: they are read together, in one batch.
    auto table = std::make_unique<std::vector<std::unique_ptr<TableBlock>>>();
    const uint32_t n = blocks_.BlockCount();
    const uint32_t groups = n <= 1 ? 1 : (n - 2) / BlocksPerGroup + 1;
    std::vector<uint8_t> images(size_t(groups) * BlockSize);
    std::vector<ReadRequest> reads;
    for (uint32_t g = 0; g < groups; ++g)
        reads.push_back({images.data() + size_t(g) * BlockSize, BlockSize, BlockOffset(g * BlocksPerGroup + 1), 0});
    blocks_.ReadMany(reads);
    for (uint32_t g = 0; g < groups; ++g) {
        if (reads[g].got != BlockSize) throw platform::ReadError();
        auto tableBlock = std::make_unique<TableBlock>(header_, blocks_);
        tableBlock->LoadEntries(reads[g].buffer);
        table->push_back(std::move(tableBlock));
    }
    tableBlocks_ = std::move(table);
    dirty_.clear();
}

void AllocationTable::TrimFreeSpace() {
    auto& table = *tableBlocks_;
    if (table.empty()) return;
    for (auto& tableBlock : table) tableBlock->Entries[0] = 0;

    IntegerList free;
    uint32_t steps = 0;
    const uint32_t limit = DataBlockCount();
    for (uint32_t b = header_.GetValue(HeaderValue::FirstFreeBlock); b != 0;) {
        if (++steps > limit) throw StorageError(StorageErrorKind::Damaged, "Damaged storage: the free list loops");
        uint32_t entry;
        TableBlock& tableBlock = Locate(b, entry);
        free.Add(static_cast<int32_t>(b));
        ++tableBlock.Entries[0];
        b = tableBlock.Entries[entry];
    }
    free.SetSorted(true);

    for (size_t i = table.size() - 1; i >= 1 && table[i]->Entries[0] == BlocksPerGroup - 1; --i) {
        table.pop_back();
        blocks_.SetBlockCount(static_cast<uint32_t>(BlocksPerGroup * table.size() + 1));
        const uint32_t first = static_cast<uint32_t>(BlocksPerGroup * i + 2);
        for (uint32_t b = first; b < first + BlocksPerGroup - 1; ++b) {
            const int index = free.IndexOf(static_cast<int32_t>(b));
            if (index >= 0) free.Delete(index);
        }
    }

    if (free.Count() == 0) {
        header_.SetValue(HeaderValue::FirstFreeBlock, 0);
    } else {
        header_.SetValue(HeaderValue::FirstFreeBlock, static_cast<uint32_t>(free.Items(0)));
        for (int i = 0; i + 1 < free.Count(); ++i)
            SetNextBlock(static_cast<uint32_t>(free.Items(i)), static_cast<uint32_t>(free.Items(i + 1)));
        SetNextBlock(static_cast<uint32_t>(free.Items(free.Count() - 1)), 0);
    }

    // The rebuilt list reaches the disk before anything is cut: a cut that fails then leaves a
    // consistent table behind (the bytes end up the same, table blocks are never cut here).
    FlushTable();

    // Cut free blocks off the end. When the stream ends inside a block that holds data, nothing is
    // cut: the rounded-down block count would otherwise cut that used block.
    const int64_t size = blocks_.Size();
    const bool endsInsideUsedBlock = size % BlockSize != 0 && free.IndexOf(static_cast<int32_t>(size / BlockSize)) < 0;
    if (!endsInsideUsedBlock) {
        uint32_t count = blocks_.BlockCount();
        for (int i = free.Count() - 1; i >= 0; --i) {
            if (static_cast<uint32_t>(free.Items(i)) + 1 == count) {
                blocks_.SetBlockCount(count - 1);
                --count;
            }
        }
    }
    FlushTable();
}

}  // namespace vbm::storage

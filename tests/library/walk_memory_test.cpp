// What a walk holds while it goes down a deep library of long names. Names may be 32,767
// characters long and walks go 512 levels deep, so whatever is kept once per level beyond the
// folder's own name (a path from the root, say) grows with depth squared times the name length:
// gigabytes for a library of a few megabytes. The bytes held are measured by counting every
// allocation of this test program, never by time.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "library/tree_listing.h"
#include "library/walk.h"
#include "platform/memory_stream.h"
#include "tests/support/heap_counter.h"

using namespace vbm::library;
using vbm::platform::MemoryStream;
using vbm::storage::CreateStorage;
using vbm::storage::Storage;
using vbm::test_support::HeapCounter;

namespace {

// The most bytes held at once while work runs, beyond those held when it began.
template <typename Work>
int64_t MostBytesHeldBy(Work work) {
    const HeapCounter counter;
    work();
    return counter.PeakHeld();
}

// A chain of folders, each holding the next, with names of nameLength characters.
class Chain {
public:
    Chain(int levels, size_t nameLength) : storage_(CreateStorage()) {
        storage_->Initialize(data_);
        for (int level = 0; level < levels; ++level)
            deepest_ += "/" + std::string(nameLength, static_cast<char>('a' + level % 26));
        storage_->CreateFolder(deepest_);
    }
    ~Chain() { storage_->Close(); }
    Storage& Library() { return *storage_; }
    // What the names come to: every folder's name once.
    int64_t NameBytes() const { return static_cast<int64_t>(deepest_.size()); }

private:
    MemoryStream data_;
    std::shared_ptr<Storage> storage_;
    std::string deepest_;
};

// 100 levels of 4,000-character names: about 400 KB of names, while the paths from the root to
// each level come to 20 MB.
constexpr int kLevels = 100;
constexpr size_t kNameLength = 4000;

// The walk holds the path of the folder it is in and the entries of the folders on the way down,
// never a path per level. Its visitor here keeps nothing.
TEST(WalkMemory, ADeepWalkHoldsOnePathNotOnePerLevel) {
    if (!HeapCounter::Available()) GTEST_SKIP() << "the allocator cannot tell the size of a block";
    Chain chain(kLevels, kNameLength);
    struct Deepest : WalkVisitor {
        bool Visit(const WalkEntry& entry) override {
            deepest = std::max(deepest, entry.depth);
            return true;
        }
        void Damage(const WalkDamage&) override { ++damaged; }
        int deepest = 0;
        int damaged = 0;
    } visitor;
    const int64_t held = MostBytesHeldBy([&] { Walk(chain.Library(), "/", visitor); });
    EXPECT_EQ(visitor.deepest, kLevels);
    EXPECT_EQ(visitor.damaged, 0);
    // The names as records for messages, the folders' entries on the way down, the path walked and
    // the one visited, and what the engine holds while it lists: a few times the names, far from
    // the paths of all levels.
    EXPECT_LT(held, 10 * chain.NameBytes());
}

// Listing the chain as ls and tree do holds one shown path, not one per level. Its rows are given
// away as they come.
TEST(WalkMemory, ADeepTreeListingHoldsOnePathNotOnePerLevel) {
    if (!HeapCounter::Available()) GTEST_SKIP() << "the allocator cannot tell the size of a block";
    Chain chain(kLevels, kNameLength);
    int deepest = 0;
    const int64_t held = MostBytesHeldBy([&] {
        ListTree(chain.Library(), "/", true, [&](const TreeRow& row) { deepest = std::max(deepest, row.depth); });
    });
    EXPECT_EQ(deepest, kLevels);
    EXPECT_LT(held, 10 * chain.NameBytes());
}

}  // namespace

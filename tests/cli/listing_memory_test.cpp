// What `vbm ls -R` holds while it lists a deep library of long names: the rows it prints, never a
// path from the root for every row (depth squared times the name length). Counted through every
// allocation of this test program, never timed.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "cli/vbm_cli.h"
#include "storage/storage.h"
#include "tests/support/heap_counter.h"
#include "tests/support/temp_dir.h"

namespace {

using vbm::test_support::HeapCounter;
using vbm::test_support::TempDir;

TEST(ListingMemory, LsOfADeepLibraryHoldsItsNamesNotAPathPerRow) {
    if (!HeapCounter::Available()) GTEST_SKIP() << "the allocator cannot tell the size of a block";
    // 100 levels of 4,000-character names: about 400 KB of names, while the paths of all rows
    // come to 20 MB.
    TempDir dir;
    const std::string library = dir / "deep.vbm";
    std::string deepest;
    for (int level = 0; level < 100; ++level) deepest += "/" + std::string(4000, static_cast<char>('a' + level % 26));
    {
        auto storage = vbm::storage::CreateStorage();
        storage->Initialize(library, vbm::platform::OpenMode::Create);
        storage->CreateFolder(deepest);
        storage->Close();
    }
    std::unique_ptr<FILE, int (*)(FILE*)> out(std::tmpfile(), std::fclose), err(std::tmpfile(), std::fclose);
    vbm::cli::CliStreams io;
    io.out = out.get();
    io.err = err.get();
    const HeapCounter counter;
    const int exit = vbm::cli::RunVbm({library, "ls", "-R"}, io);
    const int64_t held = counter.PeakHeld();
    EXPECT_EQ(exit, vbm::cli::kExitOk);
    // Every folder's path printed on a line of its own: the one at depth d is d names with their "/".
    EXPECT_EQ(std::ftell(out.get()), 4001L * (100 * 101 / 2) + 100);
    // The names a few times over (the rows, the walk, the library's folders as read, their names
    // stored in UTF-16): far from the paths of all rows.
    EXPECT_LT(held, 20 * static_cast<int64_t>(deepest.size()));
}

}  // namespace

// What the SIGINT/SIGTERM handler removes, called directly: a compaction's image goes only while
// this process holds it and no compaction stands committed in the log.

#include "cli/signal_cleanup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

using vbm::cli::RemovedOnSignal;
using vbm::cli::RemoveFilesLeftBySignal;
using vbm::test_support::TempDir;
using vbm::test_support::WriteHostFile;

TEST(SignalCleanup, ACompactionImageGoesOnlyWhileThisProcessHoldsItUncommitted) {
    const std::string committedLog(600, 'x');  // more than the header: a frame stands in the log
    const struct {
        const char* what;
        bool heldHere;
        const std::string* log;  // nullptr: no log
        bool removed;
    } cases[] = {
        {"this compaction's image, no log yet", true, nullptr, true},
        {"an image another process builds under the name", false, nullptr, false},
        {"this compaction's image, its frame committed", true, &committedLog, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string image = dir / "lib.vbm-compact";
        const std::string log = dir / "lib.vbm-log";
        WriteHostFile(image, "image");
        if (c.log) WriteHostFile(log, *c.log);
        const int held = c.heldHere ? ::open(image.c_str(), O_RDONLY | O_CLOEXEC) : -1;
        {
            const RemovedOnSignal registered = RemovedOnSignal::CompactionImage(image, log);
            RemoveFilesLeftBySignal();
        }
        if (held >= 0) ::close(held);
        EXPECT_EQ(!std::filesystem::exists(image), c.removed);
    }
}

}  // namespace

// Crash simulation: a mixed run of transactions (with checkpoints, a compaction and the close-time
// tidying) is recorded call by call on a simulated file system. Then the disk is rebuilt as a killed
// process leaves it after every prefix of those calls, and as a power cut leaves it (writes after a
// file's last sync kept or lost per 512-byte sector, entries kept or lost unless their folder was
// synced). At every point the library, as recovered, checks clean and is byte for byte the library of
// the crash-free run before or after the interrupted transaction (after a power cut at normal
// durability: after an earlier one, never before the last one that was synced). Recovery itself is
// interrupted at every call too.

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <random>

#include "library/integrity_check.h"
#include "platform/exceptions.h"
#include "storage/storage.h"
#include "storage/write_ahead_log.h"
#include "tests/support/simulated_file_system.h"

using namespace vbm;
using namespace vbm::storage;
using platform::OpenMode;
using test_support::SimulatedFileSystem;

namespace {

const std::string Library = "/home/snippets.vbm";
using Bytes = std::vector<uint8_t>;

void Put(Storage& s, const std::string& path, size_t size, char fill) {
    Transaction t(s);
    auto f = s.OpenFile(path, OpenMode::Create);
    const std::string content(size, fill);
    f->WriteBuffer(content.data(), static_cast<int64_t>(content.size()));
    f->SetSize(static_cast<int64_t>(content.size()));
    f.reset();
    t.Commit();
}

struct Step {
    std::string name;
    std::function<void(std::shared_ptr<Storage>&, StorageOptions&)> run;
};

std::vector<Step> Workload() {
    auto open = [](OpenMode mode) {
        return [mode](std::shared_ptr<Storage>& s, StorageOptions& options) {
            s = CreateStorage(options);
            s->Initialize(Library, mode);
        };
    };
    auto on = [](std::function<void(Storage&)> f) {
        return [f](std::shared_ptr<Storage>& s, StorageOptions&) { f(*s); };
    };
    auto close = [](std::shared_ptr<Storage>& s, StorageOptions&) {
        s->Close();
        s.reset();
    };
    return {
        {"create", open(OpenMode::Create)},
        {"mkdir", on([](Storage& s) { s.CreateFolder("/a/b"); })},
        {"put", on([](Storage& s) { Put(s, "/a/x", 3000, 'x'); })},
        {"put in a sub-folder", on([](Storage& s) { Put(s, "/a/b/y", 5000, 'y'); })},
        {"put past the checkpoint threshold", on([](Storage& s) { Put(s, "/big", 20000, 'B'); })},
        {"rewrite shorter", on([](Storage& s) { Put(s, "/a/x", 1500, 'X'); })},
        {"append",
         on([](Storage& s) {
             Transaction t(s);
             auto f = s.OpenFile("/a/b/y", OpenMode::ReadWrite);
             f->Seek(0, platform::SeekOrigin::End);
             f->WriteBuffer(std::string(2500, 'a').data(), 2500);
             f.reset();
             t.Commit();
         })},
        {"attribute", on([](Storage& s) { s.GetFileInfo("/a/x")->SetAttribute("lang", "pascal"); })},
        {"root attribute", on([](Storage& s) { s.GetFileInfo("/")->SetAttribute("owner", "me"); })},
        {"delete a file", on([](Storage& s) { s.Delete("/a/b/y"); })},
        {"move", on([](Storage& s) { s.Move("/a/x", "/c/x2"); })},
        {"delete a folder", on([](Storage& s) { s.Delete("/a"); })},
        {"close", close},
        {"reopen", open(OpenMode::ReadWriteExclusive)},
        {"put after reopening", on([](Storage& s) { Put(s, "/d/z", 7000, 'z'); })},
        {"delete before compacting", on([](Storage& s) { s.Delete("/big"); })},
        {"compact", on([](Storage& s) { s.Compact(); })},
        {"put after compacting", on([](Storage& s) { Put(s, "/e", 100, 'e'); })},
        {"close again", close},
    };
}

// The library as a reader finds it on that disk: the file read through its log. No file: empty.
Bytes Recovered(SimulatedFileSystem& fs) {
    if (!fs.Has(Library)) return {};
    StorageOptions options;
    options.fileSystem = &fs;
    auto view = OpenLibraryView(Library, options);
    platform::Stream& stream = view->Bytes();
    Bytes bytes(static_cast<size_t>(stream.Size()));
    stream.SetPosition(0);
    stream.ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    return bytes;
}

// What a writer's open leaves: recovery replays, checkpoints and removes the log.
Bytes RecoverAsWriter(SimulatedFileSystem& fs) {
    StorageOptions options;
    options.fileSystem = &fs;
    auto file = LoggedFile::Open(Library, OpenMode::ReadWriteExclusive, options);
    file->Close();
    EXPECT_FALSE(fs.Has(LogPathFor(Library))) << "recovery left the log";
    return fs.Contents(Library);
}

std::string CheckVerdict(const Bytes& bytes) {
    if (bytes.empty()) return "";
    const auto report = library::CheckLibrary(std::span<const uint8_t>(bytes.data(), bytes.size()));
    if (report.verdict == library::LibraryCheckReport::Verdict::Clean) return "";
    return report.problems.empty() ? report.summary : report.problems.front();
}

struct Recording {
    std::unique_ptr<SimulatedFileSystem> fs;
    std::vector<size_t> ends;  // calls recorded when each step had ended (ends[0] = 0: nothing yet)
    std::vector<Bytes> images;  // the library after each step (images[0]: before the first)
    std::vector<std::string> names;
};

Recording Record(Durability durability) {
    Recording run;
    run.fs = std::make_unique<SimulatedFileSystem>();
    run.fs->StartRecording();
    StorageOptions options;
    options.durability = durability;
    options.checkpointBytes = 16000;
    options.fileSystem = run.fs.get();
    std::shared_ptr<Storage> storage;
    run.ends.push_back(0);
    run.images.push_back({});
    run.names.push_back("nothing yet");
    for (const Step& step : Workload()) {
        step.run(storage, options);
        run.ends.push_back(run.fs->Operations().size());
        run.images.push_back(Recovered(*run.fs->AfterKill(run.fs->Operations().size())));
        run.names.push_back(step.name);
    }
    return run;
}

// Index of the step the call at `calls` (counted from 1) belongs to.
size_t StepOf(const Recording& run, size_t calls) {
    size_t step = 1;
    while (step + 1 < run.ends.size() && run.ends[step] < calls) ++step;
    return step;
}

int ImageIndex(const Recording& run, const Bytes& bytes, size_t from, size_t to) {
    for (size_t i = to + 1; i-- > from;)
        if (run.images[i] == bytes) return static_cast<int>(i);
    return -1;
}

class CrashTest : public ::testing::TestWithParam<Durability> {};

TEST_P(CrashTest, KilledAtEveryCallTheLibraryIsBeforeOrAfterTheInterruptedTransaction) {
    const Recording run = Record(GetParam());
    const size_t total = run.fs->Operations().size();
    size_t recoveriesInterrupted = 0;
    for (size_t calls = 0; calls <= total; ++calls) {
        const size_t step = StepOf(run, calls);
        auto disk = run.fs->AfterKill(calls);
        const Bytes seen = Recovered(*disk);
        const int at = ImageIndex(run, seen, step - 1, step);
        ASSERT_GE(at, 0) << "killed after call " << calls << " of " << total << ", during \"" << run.names[step]
                         << "\": the library is neither before nor after it";
        ASSERT_EQ(CheckVerdict(seen), "") << "killed after call " << calls;
        if (seen.empty()) continue;

        // Recovery, killed after each of its own calls, and finished by the next open.
        auto recovering = run.fs->AfterKill(calls);
        recovering->StartRecording();
        ASSERT_EQ(RecoverAsWriter(*recovering), seen) << "killed after call " << calls;
        for (size_t again = 0; again < recovering->Operations().size(); ++again) {
            auto twice = recovering->AfterKill(again);
            ASSERT_EQ(Recovered(*twice), seen) << "recovery after call " << calls << " killed after its call " << again;
            ASSERT_EQ(RecoverAsWriter(*twice), seen);
            ++recoveriesInterrupted;
        }
    }
    std::cout << "crash simulation (killed): " << total + 1 << " points, " << recoveriesInterrupted
              << " points inside recovery, all before or after the interrupted transaction\n";
}

TEST_P(CrashTest, PowerCutAtEveryCallLeavesACommittedStateNeverOlderThanTheLastSync) {
    const Recording run = Record(GetParam());
    const auto& ops = run.fs->Operations();
    std::mt19937_64 random(20261215);
    size_t points = 0, dropped = 0;
    for (size_t calls = 0; calls <= ops.size(); ++calls) {
        if (!run.fs->HasUnsyncedChanges(calls)) continue;
        const size_t step = StepOf(run, calls);
        // The last step whose changes a sync of the log made durable: nothing older may come back.
        // (A checkpoint syncs the bytes written straight into the library before it syncs the log;
        // that sync alone makes no transaction durable.)
        size_t floor = 0;
        for (size_t i = 0; i < calls; ++i)
            if (ops[i].kind == SimulatedFileSystem::Operation::Kind::Sync && ops[i].path == LogPathFor(Library))
                floor = std::max(floor, StepOf(run, i + 1) - 1);
        if (GetParam() == Durability::Full) floor = std::max(floor, step - 1);
        for (int trial = 0; trial < 16; ++trial) {
            auto disk = run.fs->AfterPowerCut(calls, random);
            const Bytes seen = Recovered(*disk);
            const int at = ImageIndex(run, seen, floor, step);
            ASSERT_GE(at, 0) << "power cut after call " << calls << " (trial " << trial << "), during \""
                             << run.names[step] << "\": not a state from step " << floor << " to " << step;
            ASSERT_EQ(CheckVerdict(seen), "") << "power cut after call " << calls;
            if (!seen.empty()) {
                ASSERT_EQ(RecoverAsWriter(*disk), seen) << "power cut after call " << calls;
            }
            if (static_cast<size_t>(at) + 1 < step) ++dropped;
            ++points;
        }
    }
    std::cout << "crash simulation (power cut): " << points << " points, " << dropped
              << " lost transactions that were never synced, none damaged\n";
}

INSTANTIATE_TEST_SUITE_P(Durability, CrashTest, ::testing::Values(Durability::Normal, Durability::Full),
                         [](const auto& info) { return info.param == Durability::Full ? "Full" : "Normal"; });

// A write that fails (the bytes a transaction puts straight into the library, or its append to
// the log) leaves the library as before that transaction; the storage goes on from there, the next
// transaction commits, and a crash after it keeps the second and not the first.
TEST(CrashTest, AFailedWriteIsForgottenAndTheNextTransactionStands) {
    for (const int failing : {1, 2}) {
        SCOPED_TRACE(failing == 1 ? "the library write fails" : "the log append fails");
        SimulatedFileSystem fs;
        StorageOptions options;
        options.fileSystem = &fs;
        auto s = CreateStorage(options);
        s->Initialize(Library, OpenMode::Create);
        Put(*s, "/kept", 100, 'k');
        // The transaction writes its new blocks into the library, then appends to the log: one of
        // the two is cut short.
        fs.FailWrite(failing, SimulatedFileSystem::FaultMode::ShortWrite);
        try {
            Put(*s, "/lost", 3000, 'l');
            FAIL() << "the failed write was not reported";
        } catch (const StorageError& e) {
            EXPECT_EQ(e.Kind(), StorageErrorKind::Io) << e.what();
        }
        ASSERT_TRUE(fs.Failed());
        fs.FailCall(0, SimulatedFileSystem::FaultMode::Once);
        EXPECT_FALSE(s->FileExists("/lost")) << "the failed transaction is not in the storage";
        Put(*s, "/after", 200, 'a');
        fs.StartRecording();
        auto crashed = fs.AfterKill(0);
        s.reset();  // the process is gone: nothing more reaches the disk it left

        auto reopened = CreateStorage({Durability::Normal, 4 << 20, crashed.get()});
        reopened->Initialize(Library, OpenMode::ReadWriteExclusive);
        EXPECT_TRUE(reopened->FileExists("/kept"));
        EXPECT_TRUE(reopened->FileExists("/after"));
        EXPECT_FALSE(reopened->FileExists("/lost"));
        reopened->Close();
        EXPECT_EQ(CheckVerdict(crashed->Contents(Library)), "");
    }
}


std::string Content(Storage& s, const std::string& path) {
    auto f = s.OpenFile(path, OpenMode::Read);
    std::string content(static_cast<size_t>(f->Size()), '\0');
    f->ReadBuffer(content.data(), f->Size());
    return content;
}

// An operation that fails on any call (a sync of the log included) and leaves the storage usable
// goes on with the next one. That next transaction, which writes past the library's end, comes back
// whole or not at all after a power cut, and the library opens: the failure leaves no log whose
// header may be missing, and no mark in it that would let recovery trust bytes that never arrived.
TEST(CrashTest, AfterAFailedOperationLaterTransactionsComeBackWholeOrAbsent) {
    SimulatedFileSystem base;
    {
        StorageOptions options;
        options.fileSystem = &base;
        auto s = CreateStorage(options);
        s->Initialize(Library, OpenMode::Create);
        Put(*s, "/kept", 3000, 'k');
        Put(*s, "/dropped", 30000, 'd');
        s->Delete("/dropped");
        s->Close();
    }
    base.StartRecording();  // each run starts from a copy of this disk
    const struct {
        const char* name;
        std::function<void(Storage&)> run;
    } failing[] = {
        {"a put that starts the log", [](Storage& s) { Put(s, "/first", 2000, 'f'); }},
        {"a compaction", [](Storage& s) { s.Compact(); }},
        {"a checkpoint",
         [](Storage& s) {
             Put(s, "/first", 2000, 'f');
             s.Checkpoint();
         }},
    };
    for (const auto& operation : failing) {
        SCOPED_TRACE(operation.name);
        for (uint64_t n = 1;; ++n) {
            ASSERT_LT(n, 1000u) << "the operation never completes";
            auto fs = base.AfterKill(0);
            fs->StartRecording();
            StorageOptions options;
            options.fileSystem = fs.get();
            auto s = CreateStorage(options);
            s->Initialize(Library, OpenMode::ReadWriteExclusive);
            fs->FailCall(n, SimulatedFileSystem::FaultMode::Once);
            bool succeeded = true;
            try {
                operation.run(*s);
            } catch (const std::exception&) {
                succeeded = false;
            }
            const bool failed = fs->Failed();
            fs->FailCall(0, SimulatedFileSystem::FaultMode::Once);
            if (!failed) break;
            if (succeeded) continue;
            try {
                Put(*s, "/new", 60000, 'n');
            } catch (const StorageError&) {
                continue;  // e.g. a copy-back that failed: nothing is written until the next open
            }
            for (int trial = 0; trial < 32; ++trial) {
                std::mt19937_64 random(trial);
                auto disk = fs->AfterPowerCut(fs->Operations().size(), random);
                StorageOptions recovered;
                recovered.fileSystem = disk.get();
                auto r = CreateStorage(recovered);
                r->Initialize(Library, OpenMode::ReadWriteExclusive);
                EXPECT_EQ(Content(*r, "/kept"), std::string(3000, 'k')) << "call " << n << ", trial " << trial;
                if (r->FileExists("/new")) {
                    EXPECT_EQ(Content(*r, "/new"), std::string(60000, 'n')) << "call " << n << ", trial " << trial;
                }
                r->Close();
                EXPECT_EQ(CheckVerdict(disk->Contents(Library)), "") << "call " << n << ", trial " << trial;
            }
        }
    }
}

}  // namespace

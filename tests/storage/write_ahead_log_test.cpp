// The write-ahead log beside a library file: what reaches which file when, how an open recovers,
// what a reader sees, and which logs are refused.

#include "storage/write_ahead_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "platform/file_stream.h"
#include "storage/storage.h"
#include "tests/support/counting_file_system.h"
#include "tests/support/forwarding_file_system.h"
#include "tests/support/simulated_file_system.h"

using namespace vbm;
using namespace vbm::storage;
using platform::OpenMode;
using test_support::SimulatedFileSystem;
using Kind = SimulatedFileSystem::Operation::Kind;

namespace {

const std::string Library = "/data/snippets.vbm";
const std::string Log = Library + "-log";

class LogTest : public ::testing::Test {
protected:
    SimulatedFileSystem fs;

    StorageOptions Options(Durability durability = Durability::Normal, int64_t checkpointBytes = 4 << 20) {
        StorageOptions options;
        options.durability = durability;
        options.checkpointBytes = checkpointBytes;
        options.fileSystem = &fs;
        return options;
    }
    std::shared_ptr<Storage> Open(OpenMode mode, const StorageOptions& options) {
        auto s = CreateStorage(options);
        s->Initialize(Library, mode);
        return s;
    }
    std::shared_ptr<Storage> Open(OpenMode mode) { return Open(mode, Options()); }
    static void Put(Storage& s, const std::string& path, const std::string& content) {
        Transaction t(s);
        auto f = s.OpenFile(path, OpenMode::Create);
        f->WriteBuffer(content.data(), static_cast<int64_t>(content.size()));
        f->SetSize(static_cast<int64_t>(content.size()));
        f.reset();
        t.Commit();
    }
    static std::string Get(Storage& s, const std::string& path) {
        auto f = s.OpenFile(path, OpenMode::Read);
        std::string content(static_cast<size_t>(f->Size()), '\0');
        f->ReadBuffer(content.data(), static_cast<int64_t>(content.size()));
        return content;
    }
    // A library with one snippet, closed: no log.
    void MakeLibrary() {
        auto s = Open(OpenMode::Create);
        Put(*s, "/a", "first");
        s->Close();
    }
    // The library left with a pending log, as a killed writer leaves it.
    std::unique_ptr<SimulatedFileSystem> KilledWithPendingLog(Durability durability = Durability::Normal) {
        MakeLibrary();
        auto s = Open(OpenMode::ReadWriteExclusive, Options(durability));
        Put(*s, "/b", "second");
        fs.StartRecording();
        return fs.AfterKill(0);
    }
};

TEST_F(LogTest, CommitsGoToTheLogAndReachTheLibraryAtTheClose) {
    MakeLibrary();
    const auto before = fs.Contents(Library);
    auto s = Open(OpenMode::ReadWriteExclusive, Options(Durability::Full));
    Put(*s, "/b", std::string(5000, 'b'));
    EXPECT_EQ(fs.Contents(Library), before) << "the library file is written only at checkpoints";
    EXPECT_TRUE(fs.Has(Log));
    EXPECT_EQ(s->LogState().state, LogStatus::State::Pending);
    EXPECT_EQ(s->LogState().transactions, 1u);
    EXPECT_EQ(Get(*s, "/b"), std::string(5000, 'b')) << "reads go through the log";
    s->Close();
    EXPECT_FALSE(fs.Has(Log));
    EXPECT_NE(fs.Contents(Library), before);
    auto again = Open(OpenMode::Read);
    EXPECT_EQ(Get(*again, "/b"), std::string(5000, 'b'));
}

TEST_F(LogTest, AtTheNormalLevelBytesBeyondTheLibrarysEndGoStraightIntoIt) {
    MakeLibrary();
    const auto before = fs.Contents(Library);
    auto s = Open(OpenMode::ReadWriteExclusive);
    Put(*s, "/b", std::string(5000, 'b'));
    const auto library = fs.Contents(Library);
    EXPECT_EQ(std::vector<uint8_t>(library.begin(), library.begin() + static_cast<std::ptrdiff_t>(before.size())),
              before)
        << "what the library held is written only at checkpoints";
    EXPECT_GE(library.size(), before.size() + 5000);
    EXPECT_LT(fs.Contents(Log).size(), 2000u) << "the log holds where the new bytes went, not the bytes";
    EXPECT_EQ(Get(*s, "/b"), std::string(5000, 'b'));
    Put(*s, "/b", std::string(3000, 'c'));  // over those bytes again: through the log
    EXPECT_EQ(Get(*s, "/b"), std::string(3000, 'c'));
    s->Close();
    auto again = Open(OpenMode::Read);
    EXPECT_EQ(Get(*again, "/b"), std::string(3000, 'c'));
}

TEST_F(LogTest, ATransactionWhoseDirectBytesDidNotArriveIsNotReplayed) {
    MakeLibrary();
    auto s = Open(OpenMode::ReadWriteExclusive);
    Put(*s, "/b", "second");
    const size_t end = fs.Contents(Library).size();
    Put(*s, "/c", std::string(3000, 'c'));
    Put(*s, "/d", "fourth");
    fs.StartRecording();
    auto disk = fs.AfterKill(0);
    // /c's bytes lost on their way (as a power cut may lose them) and the file grown besides.
    auto bytes = disk->Contents(Library);
    ASSERT_GT(bytes.size(), end + 3000);
    for (size_t i = end; i < end + 3000; ++i) bytes[i] = 0;
    bytes.resize(bytes.size() + 4096, 0x5A);
    disk->SetContents(Library, bytes);
    StorageOptions options;
    options.fileSystem = disk.get();
    auto reader = CreateStorage(options);
    reader->Initialize(Library, OpenMode::Read);
    EXPECT_EQ(Get(*reader, "/b"), "second");
    EXPECT_FALSE(reader->FileExists("/c"));
    EXPECT_FALSE(reader->FileExists("/d")) << "nothing after the transaction that did not arrive";
    reader->Close();
    auto writer = CreateStorage(options);
    writer->Initialize(Library, OpenMode::ReadWriteExclusive);
    EXPECT_EQ(Get(*writer, "/b"), "second");
    EXPECT_EQ(writer->ListFiles("/"), (std::vector<std::string>{"a", "b"}));
    writer->Close();
    EXPECT_LT(disk->Contents(Library).size(), end + 3000) << "recovery cut off what no transaction holds";
}

TEST_F(LogTest, AFailedCheckpointWhereverItFailsLosesNoLaterCommit) {
    // The window checkpoints quietly when idle, vbm when the log grows; whatever call of the
    // checkpoint fails, a change committed after it is in the library after a crash.
    for (const Durability durability : {Durability::Normal, Durability::Full}) {
        for (uint64_t failing = 1;; ++failing) {
            SimulatedFileSystem files;
            StorageOptions options = Options(durability);
            options.fileSystem = &files;
            auto s = CreateStorage(options);
            s->Initialize(Library, OpenMode::Create);
            Put(*s, "/a", "first");
            s->Close();
            s = CreateStorage(options);
            s->Initialize(Library, OpenMode::ReadWriteExclusive);
            Put(*s, "/b", "second");
            files.FailCall(failing, SimulatedFileSystem::FaultMode::Once);
            try {
                s->Checkpoint();
            } catch (const platform::Exception&) {
            }
            if (!files.Failed()) break;
            files.FailCall(0, SimulatedFileSystem::FaultMode::Once);
            Put(*s, "/c", "third");
            files.StartRecording();
            auto disk = files.AfterKill(0);
            StorageOptions after;
            after.fileSystem = disk.get();
            auto reopened = CreateStorage(after);
            reopened->Initialize(Library, OpenMode::ReadWriteExclusive);
            EXPECT_EQ(reopened->ListFiles("/"), (std::vector<std::string>{"a", "b", "c"}))
                << "failed call " << failing << ", durability " << static_cast<int>(durability);
            reopened->Close();
            s->Close();
        }
    }
}

TEST_F(LogTest, TheThresholdStartsACheckpointAndResetsTheLog) {
    MakeLibrary();
    const size_t before = fs.Contents(Library).size();
    auto s = Open(OpenMode::ReadWriteExclusive, Options(Durability::Full, 8000));
    Put(*s, "/small", "x");
    EXPECT_EQ(s->LogState().state, LogStatus::State::Pending);
    EXPECT_EQ(fs.Contents(Library).size(), before);
    Put(*s, "/big", std::string(9000, 'B'));
    EXPECT_EQ(s->LogState().state, LogStatus::State::Empty);
    EXPECT_EQ(s->LogState().bytes, LogHeaderSize) << "the log starts over after its header";
    EXPECT_GT(fs.Contents(Library).size(), before + 9000) << "the library file holds both now";
    s->Close();
}

TEST_F(LogTest, ASessionThatChangesNothingWritesNothing) {
    MakeLibrary();
    fs.StartRecording();
    auto s = Open(OpenMode::ReadWriteExclusive, Options(Durability::Full));
    EXPECT_EQ(s->ListFiles("/"), std::vector<std::string>{"a"});
    s->Close();  // the tidying of a tidy library changes nothing either
    for (const auto& op : fs.Operations())
        EXPECT_TRUE(op.kind != Kind::Write && op.kind != Kind::Create && op.kind != Kind::Sync)
            << "a call changed the disk: " << static_cast<int>(op.kind) << " " << op.path;
}

TEST_F(LogTest, AFolderChangeCommitsWithoutReadingTheLibraryBack) {
    {
        auto s = Open(OpenMode::Create);
        s->CreateFolder("/from");
        s->CreateFolder("/to");
        for (int i = 0; i < 40; ++i) Put(*s, "/from/snippet " + std::to_string(i), "text");
        s->Close();
    }
    test_support::CountingFileSystem counting(fs);
    StorageOptions options = Options();
    options.fileSystem = &counting;
    auto s = Open(OpenMode::ReadWriteExclusive, options);
    Put(*s, "/to/first", "x");  // the log is begun
    counting.Reset();
    // Records shift behind each of these: the folders' new records are what the commits hand over.
    s->Move("/from/snippet 0", "/to/snippet 0");
    s->Move("/from/snippet 5", "/from/a longer name for snippet 5");
    EXPECT_EQ(counting.Total().reads, 0);
    EXPECT_GT(counting.Total().writes, 0);
    s->Delete("/from/snippet 9");
    s->Close();
    auto again = Open(OpenMode::Read);
    EXPECT_EQ(Get(*again, "/to/snippet 0"), "text");
    EXPECT_EQ(Get(*again, "/from/a longer name for snippet 5"), "text");
    EXPECT_EQ(again->ListFiles("/from").size(), 38u);
}

TEST_F(LogTest, FullDurabilitySyncsTheLogAtEveryCommitNormalDoesNot) {
    for (const Durability durability : {Durability::Normal, Durability::Full}) {
        MakeLibrary();
        auto s = Open(OpenMode::ReadWriteExclusive, Options(durability));
        Put(*s, "/warm", "creates the log");
        fs.StartRecording();
        for (int i = 0; i < 5; ++i) Put(*s, "/f" + std::to_string(i), "content");
        int syncs = 0;
        for (const auto& op : fs.Operations()) syncs += op.kind == Kind::Sync;
        EXPECT_EQ(syncs, durability == Durability::Full ? 5 : 0);
        s->Close();
    }
}

TEST_F(LogTest, AtTheFullLevelCommitsOverwriteZerosWrittenAheadAndAKillStillRecoversThemAll) {
    for (const Durability durability : {Durability::Normal, Durability::Full}) {
        MakeLibrary();
        auto s = Open(OpenMode::ReadWriteExclusive, Options(durability));
        Put(*s, "/warm", "creates the log");
        const size_t length = fs.Contents(Log).size();
        if (durability == Durability::Normal) {
            EXPECT_LT(length, 4096u) << "nothing is written ahead where commits do not sync";
            s->Close();
            continue;
        }
        EXPECT_EQ(length, static_cast<size_t>(LogReserveBytes));
        fs.StartRecording();
        for (int i = 0; i < 5; ++i) Put(*s, "/f" + std::to_string(i), std::string(2000, char('a' + i)));
        for (const auto& op : fs.Operations()) {
            ASSERT_NE(op.kind, Kind::Truncate);
            if (op.kind == Kind::Write) {
                EXPECT_LE(op.offset + static_cast<int64_t>(op.bytes.size()), LogReserveBytes);
            }
        }
        EXPECT_EQ(fs.Contents(Log).size(), length) << "the commits overwrote what was written ahead";
        // 70 KB more passes the reserve: the append reserves the next one.
        Put(*s, "/big", std::string(70000, 'x'));
        EXPECT_EQ(fs.Contents(Log).size() % LogReserveBytes, 0u);
        EXPECT_GT(fs.Contents(Log).size(), length);

        // Killed here, the zeros behind the last commit end the replay and nothing else.
        fs.StartRecording();
        auto disk = fs.AfterKill(0);
        StorageOptions options;
        options.fileSystem = disk.get();
        auto recovered = CreateStorage(options);
        recovered->Initialize(Library, OpenMode::ReadWriteExclusive);
        for (int i = 0; i < 5; ++i) EXPECT_EQ(Get(*recovered, "/f" + std::to_string(i)), std::string(2000, char('a' + i)));
        EXPECT_EQ(Get(*recovered, "/big"), std::string(70000, 'x'));
        EXPECT_FALSE(disk->Has(Log));
        recovered->Close();
        s->Close();
    }
}

TEST_F(LogTest, AtTheNormalLevelWrittenPagesAreHandedToTheDiskBeforeAnySync) {
    for (const Durability durability : {Durability::Normal, Durability::Full}) {
        MakeLibrary();
        test_support::CountingFileSystem counting(fs);
        StorageOptions options = Options(durability, 64 << 20);
        options.fileSystem = &counting;
        auto s = Open(OpenMode::ReadWriteExclusive, options);
        for (int i = 0; i < 48; ++i) Put(*s, "/big " + std::to_string(i), std::string(64 << 10, char('a' + i % 26)));
        const auto& total = counting.Total();
        if (durability == Durability::Normal) {
            // 3 MiB went straight into the library: all but its last pages were handed on as they
            // were written, in whole pages.
            EXPECT_GE(total.writebackBytes, 2 << 20);
            EXPECT_LE(total.writebackBytes, total.bytesWritten);
            EXPECT_EQ(total.writebackBytes % 4096, 0);
        } else {
            EXPECT_EQ(total.writebacks, 0) << "every commit is synced";
        }
        s->Close();
        EXPECT_EQ(Get(*Open(OpenMode::Read), "/big 47"), std::string(64 << 10, char('a' + 47 % 26)));
    }
}

TEST_F(LogTest, AReaderSeesPendingTransactionsAndWritesNothing) {
    auto disk = KilledWithPendingLog();
    const auto library = disk->Contents(Library);
    const auto log = disk->Contents(Log);
    disk->StartRecording();
    StorageOptions options;
    options.fileSystem = disk.get();
    auto s = CreateStorage(options);
    s->Initialize(Library, OpenMode::Read);
    EXPECT_EQ(Get(*s, "/b"), "second");
    EXPECT_EQ(s->LogState().state, LogStatus::State::Pending);
    EXPECT_TRUE(s->IsStorageFile(Library));
    s->Close();
    EXPECT_TRUE(disk->Operations().empty()) << "a reader made a change";
    EXPECT_EQ(disk->Contents(Library), library);
    EXPECT_EQ(disk->Contents(Log), log);
}

TEST_F(LogTest, AWriterRecoversBeforeReadingAndRemovesTheLog) {
    auto disk = KilledWithPendingLog();
    StorageOptions options;
    options.fileSystem = disk.get();
    auto s = CreateStorage(options);
    s->Initialize(Library, OpenMode::ReadWriteExclusive);
    EXPECT_FALSE(disk->Has(Log));
    EXPECT_EQ(Get(*s, "/b"), "second");
    s->Close();
}

TEST_F(LogTest, ALibraryWhoseCreationIsOnlyInTheLogIsALibrary) {
    auto s = Open(OpenMode::Create, Options(Durability::Full));
    fs.StartRecording();
    auto disk = fs.AfterKill(0);
    EXPECT_TRUE(disk->Contents(Library).empty());
    StorageOptions options;
    options.fileSystem = disk.get();
    EXPECT_TRUE(CreateStorage(options)->IsStorageFile(Library));
    s->Close();
}

TEST_F(LogTest, ALogThatDoesNotBelongIsRefusedAndLeftAlone) {
    struct Case {
        const char* what;
        std::function<void(SimulatedFileSystem&)> change;
    } cases[] = {
        {"the library replaced by another",
         [](SimulatedFileSystem& disk) {
             auto bytes = disk.Contents(Library);
             bytes[1008] ^= 0x01;  // another free-list head: another library
             disk.SetContents(Library, bytes);
         }},
        {"the library grown by another program",
         [](SimulatedFileSystem& disk) {
             auto bytes = disk.Contents(Library);
             bytes.resize(bytes.size() + 1024, 0);
             disk.SetContents(Library, bytes);
         }},
        {"a log whose header is damaged",
         [](SimulatedFileSystem& disk) {
             auto bytes = disk.Contents(Log);
             bytes[20] ^= 0xFF;
             disk.SetContents(Log, bytes);
         }},
    };
    // Written at the full level: the log says the library never grows beyond the recorded size.
    for (const auto& c : cases) {
        auto disk = KilledWithPendingLog(Durability::Full);
        c.change(*disk);
        const auto library = disk->Contents(Library);
        const auto log = disk->Contents(Log);
        StorageOptions options;
        options.fileSystem = disk.get();
        for (const OpenMode mode : {OpenMode::ReadWriteExclusive, OpenMode::Read}) {
            try {
                CreateStorage(options)->Initialize(Library, mode);
                ADD_FAILURE() << c.what << ": opened";
            } catch (const StorageError& e) {
                EXPECT_EQ(e.Kind(), StorageErrorKind::LogMismatch) << c.what;
                EXPECT_NE(std::string(e.what()).find(Log), std::string::npos) << c.what << ": " << e.what();
                EXPECT_NE(std::string(e.what()).find("vbm LIBRARY log discard"), std::string::npos);
            }
        }
        EXPECT_EQ(disk->Contents(Library), library) << c.what;
        EXPECT_EQ(disk->Contents(Log), log) << c.what;
    }
}

TEST_F(LogTest, ALogWithoutHeaderOrFrameIsRemovedACreateDiscardsAStaleOne) {
    MakeLibrary();
    fs.SetContents(Log, std::vector<uint8_t>(100, 0));  // made, but its header never reached the disk
    auto s = Open(OpenMode::ReadWriteExclusive);
    EXPECT_FALSE(fs.Has(Log));
    s->Close();

    auto pending = KilledWithPendingLog();
    StorageOptions options;
    options.fileSystem = pending.get();
    auto created = CreateStorage(options);
    created->Initialize(Library, OpenMode::Create);
    EXPECT_TRUE(created->ListFiles("/").empty()) << "a create starts from nothing, the old log included";
    created->Close();
    EXPECT_FALSE(pending->Has(Log));
}

TEST_F(LogTest, ALayoutThatCannotBeWrittenFailsAndLeavesNoFileTheCreateMade) {
    // A full disk or a failing one: writes fail from some write on (once, from then on, or after
    // placing part of their bytes). Laying out a new library then raises, never crashes nor lays it
    // out again behind the caller's back, and leaves no file it made; a file that was there keeps
    // its bytes.
    const std::vector<uint8_t> text = {'n', 'o', 't', 'e', 's'};
    struct Case {
        const char* name;
        std::optional<std::vector<uint8_t>> existing;  // none: no file of that name yet
        OpenMode mode;
    };
    const Case cases[] = {
        {"a new file", std::nullopt, OpenMode::Create},
        {"an empty file, created over", std::vector<uint8_t>{}, OpenMode::Create},
        {"an empty file, opened for writing", std::vector<uint8_t>{}, OpenMode::ReadWriteExclusive},
        {"a file of other content, created over", text, OpenMode::Create},
    };
    using Fault = SimulatedFileSystem::FaultMode;
    for (const Case& c : cases) {
        for (const Fault fault : {Fault::Once, Fault::FromThenOn, Fault::ShortWrite}) {
            for (uint64_t failing = 1;; ++failing) {
                ASSERT_LT(failing, 1000u) << c.name << ": never gets through";
                const std::string where = std::string(c.name) + ", fault " + std::to_string(static_cast<int>(fault)) +
                                          " at write " + std::to_string(failing);
                SimulatedFileSystem files;
                if (c.existing) files.SetContents(Library, *c.existing);
                StorageOptions options = Options();
                options.fileSystem = &files;
                files.FailWrite(failing, fault);
                auto s = CreateStorage(options);
                bool opened = true;
                try {
                    s->Initialize(Library, c.mode);
                } catch (const platform::Exception& e) {
                    opened = false;
                    EXPECT_FALSE(std::string(e.what()).empty()) << where;
                }
                try {
                    s->Close();
                } catch (const platform::Exception&) {
                }
                s.reset();
                const bool tripped = files.Failed();
                files.FailCall(0, Fault::Once);
                if (!tripped) break;
                if (opened) continue;  // laid out: the library stands, in its file or its log
                if (c.existing)
                    EXPECT_EQ(files.Contents(Library), *c.existing) << where;
                else
                    EXPECT_FALSE(files.Has(Library)) << where << ": the new, empty file was left";
                EXPECT_FALSE(files.Has(Log)) << where;
            }
        }
    }
}

// A disk that refuses one kind of change once told to: a full disk refuses writes, a failing one
// syncs too, a read-only mount any change of an entry.
enum class Refused { Nothing, LibraryWrite, LibrarySync, LogWrite, LogSync, LogTruncation, LogRemoval, FolderSync };

class RefusingFile final : public test_support::ForwardingFile {
public:
    RefusingFile(std::unique_ptr<platform::File> inner, const Refused& refused, Refused write, Refused sync,
                 Refused truncation)
        : ForwardingFile(std::move(inner)), refused_(refused), write_(write), sync_(sync), truncation_(truncation) {}
    void WriteAt(std::span<const platform::ByteSpan> pieces, int64_t offset) override {
        if (refused_ == write_) throw platform::WriteError();
        inner_->WriteAt(pieces, offset);
    }
    using platform::File::WriteAt;
    void Sync() override {
        if (refused_ == sync_) throw platform::WriteError();
        inner_->Sync();
    }
    void Truncate(int64_t size) override {
        if (refused_ == truncation_) throw platform::WriteError();
        inner_->Truncate(size);
    }

private:
    const Refused& refused_;
    const Refused write_, sync_, truncation_;
};

class RefusingDisk final : public test_support::ForwardingFileSystem {
public:
    using ForwardingFileSystem::ForwardingFileSystem;
    Refused refused = Refused::Nothing;

    std::unique_ptr<platform::File> Open(const std::string& path, const platform::FileOpenRequest& request) override {
        auto file = inner_.Open(path, request);
        if (path == Library)
            return std::make_unique<RefusingFile>(std::move(file), refused, Refused::LibraryWrite, Refused::LibrarySync,
                                                  Refused::Nothing);
        if (path == Log)
            return std::make_unique<RefusingFile>(std::move(file), refused, Refused::LogWrite, Refused::LogSync,
                                                  Refused::LogTruncation);
        return file;
    }
    void Remove(const std::string& path) override {
        if (refused == Refused::LogRemoval && path == Log)
            throw platform::Exception("Cannot remove \"" + path + "\". Read-only file system");
        inner_.Remove(path);
    }
    void SyncDirectory(const std::string& directory) override {
        if (refused == Refused::FolderSync) throw platform::WriteError();
        inner_.SyncDirectory(directory);
    }
};

TEST_F(LogTest, AnOpenWhoseCopyOfCommittedChangesIsRefusedFailsAsAWriteFailureAndALaterOpenFinishesIt) {
    // A disk that refuses to take the committed changes into the library (full, failing, mounted
    // read-only) leaves the library and its log as they were: the open says the write failed, and an
    // open on a disk that takes them finishes the copy.
    struct Case {
        const char* name;
        Refused refused;
        bool compaction;  // the log holds a compaction whose image is to be copied in
        const char* error;
    } const cases[] = {
        {"the changes written into the library", Refused::LibraryWrite, false, "Stream write error"},
        {"the library's sync", Refused::LibrarySync, false, "Stream write error"},
        {"the log's header saying the library is being written", Refused::LogWrite, false, "Stream write error"},
        {"the log's sync", Refused::LogSync, false, "Stream write error"},
        {"the cut of the log's torn tail", Refused::LogTruncation, false, "Stream write error"},
        {"the log's removal", Refused::LogRemoval, false, "Cannot remove"},
        {"the folder's sync after the removal", Refused::FolderSync, false, "Stream write error"},
        {"the compacted image copied into the library", Refused::LibraryWrite, true, "Stream write error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedFileSystem files;
        RefusingDisk disk(files);
        StorageOptions options = Options();
        options.fileSystem = &disk;
        auto s = CreateStorage(options);
        s->Initialize(Library, OpenMode::Create);
        Put(*s, "/a", "first");
        if (c.compaction) {
            Put(*s, "/b", "second");
            s->Close();
            s = CreateStorage(options);
            s->Initialize(Library, OpenMode::ReadWriteExclusive);
            disk.refused = Refused::LibraryWrite;
            EXPECT_THROW(s->Compact(), StorageError);
            disk.refused = Refused::Nothing;
            try {
                s->CloseWithoutTidying();
            } catch (const platform::Exception&) {
            }
        } else {
            s->Close();
            s = CreateStorage(options);
            s->Initialize(Library, OpenMode::ReadWriteExclusive);
            Put(*s, "/b", "second");
        }
        // Left as a killed writer leaves them, the log with a torn append at its end.
        files.StartRecording();
        auto left = files.AfterKill(0);
        s.reset();
        std::vector<uint8_t> log = left->Contents(Log);
        log.insert(log.end(), 100, 0x5A);
        left->SetContents(Log, log);

        RefusingDisk refusing(*left);
        refusing.refused = c.refused;
        StorageOptions refusingOptions = Options();
        refusingOptions.fileSystem = &refusing;
        try {
            CreateStorage(refusingOptions)->Initialize(Library, OpenMode::ReadWriteExclusive);
            ADD_FAILURE() << "opened";
        } catch (const StorageError& e) {
            EXPECT_EQ(e.Kind(), StorageErrorKind::Io) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "not a storage error: " << e.what();
        }

        StorageOptions working = Options();
        working.fileSystem = left.get();
        auto reopened = CreateStorage(working);
        ASSERT_NO_THROW(reopened->Initialize(Library, OpenMode::ReadWriteExclusive));
        EXPECT_EQ(reopened->Damage(), "");
        EXPECT_EQ(reopened->ListFiles("/"), (std::vector<std::string>{"a", "b"}));
        EXPECT_EQ(Get(*reopened, "/b"), "second");
        reopened->Close();
        EXPECT_FALSE(left->Has(Log));
    }
}

// A frame as the log format lays it out, chained from `chain`.
std::vector<uint8_t> Frame(uint32_t kind, uint64_t salt, uint64_t sequence, int64_t a, int64_t b,
                           const std::string& payload, uint32_t& chain) {
    std::vector<uint8_t> f(static_cast<size_t>(FrameHeadSize), 0);
    auto put = [&](size_t at, uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) f[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    put(0, kind, 4);
    put(4, payload.size(), 4);
    put(8, salt, 8);
    put(16, sequence, 8);
    put(24, static_cast<uint64_t>(a), 8);
    put(32, static_cast<uint64_t>(b), 8);
    chain = Crc32(f.data(), 44, chain);
    chain = Crc32(payload.data(), payload.size(), chain);
    put(44, chain, 4);
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

TEST_F(LogTest, ACompactionFrameNamingAnotherFileIsRefused) {
    // A log is a file like any other: the image it names must be this library's own, never a file
    // elsewhere that would be copied over the library.
    auto disk = KilledWithPendingLog();
    std::vector<uint8_t> log = disk->Contents(Log);
    log.resize(static_cast<size_t>(LogHeaderSize));
    uint64_t salt = 0;
    for (int i = 0; i < 8; ++i) salt |= static_cast<uint64_t>(log[16 + i]) << (8 * i);
    uint8_t saltBytes[8];
    for (int i = 0; i < 8; ++i) saltBytes[i] = static_cast<uint8_t>(salt >> (8 * i));
    uint32_t chain = Crc32(saltBytes, 8);
    disk->SetContents("/data/other.vbm", disk->Contents(Library));
    const std::string name = "../data/other.vbm";
    const auto compaction = Frame(3, salt, 1, 2050, 0, name, chain);
    const auto commit = Frame(2, salt, 2, 2050, 0, "", chain);
    log.insert(log.end(), compaction.begin(), compaction.end());
    log.insert(log.end(), commit.begin(), commit.end());
    disk->SetContents(Log, log);
    const auto library = disk->Contents(Library);
    StorageOptions options;
    options.fileSystem = disk.get();
    try {
        CreateStorage(options)->Initialize(Library, OpenMode::ReadWriteExclusive);
        FAIL() << "opened";
    } catch (const StorageError& e) {
        EXPECT_EQ(e.Kind(), StorageErrorKind::LogMismatch);
        EXPECT_NE(std::string(e.what()).find("not this library's"), std::string::npos) << e.what();
    }
    EXPECT_EQ(disk->Contents(Library), library);
}

// The file system of a test, with what another opener does run once, the moment a file of the given
// name has been created.
class OnCreation final : public test_support::ForwardingFileSystem {
public:
    OnCreation(platform::FileSystem& inner, std::string path) : ForwardingFileSystem(inner), path_(std::move(path)) {}
    std::function<void()> action;

    std::unique_ptr<platform::File> Open(const std::string& path, const platform::FileOpenRequest& request) override {
        auto file = inner_.Open(path, request);
        if (action && path == path_ && request.creation == platform::FileCreation::CreateNew)
            std::exchange(action, nullptr)();
        return file;
    }

private:
    std::string path_;
};

const std::string Image = Library + "-compact";
const std::string Moved = "/data/moved.vbm";

// A library moved away while its writer compacts it leaves the image under the old name. Whatever
// then stands under that name (a new library, a copy of the old one) never removes or replaces the
// image while the compaction holds it: its opener is refused, and the compaction ends with the
// library it had. The image has the library's permission bits, as the log has.
TEST_F(LogTest, AnImageWhoseCompactionIsStillAtWorkIsNeverTakenOver) {
    struct Case {
        const char* name;
        bool copyOpenedBefore;  // for writing, before the compaction began
        std::function<void(const StorageOptions& options, Storage* copy)> other;
    } const cases[] = {
        {"a new library under the old name", false,
         [](const StorageOptions& options, Storage*) { CreateStorage(options)->Initialize(Library, OpenMode::Create); }},
        {"the copy opened for writing", false,
         [](const StorageOptions& options, Storage*) {
             CreateStorage(options)->Initialize(Library, OpenMode::ReadWriteExclusive);
         }},
        {"the copy compacted", true, [](const StorageOptions&, Storage* copy) { copy->Compact(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedFileSystem disk;
        OnCreation hooked(disk, Image);
        StorageOptions direct, writerOptions;
        direct.fileSystem = &disk;
        writerOptions.fileSystem = &hooked;
        {
            auto made = CreateStorage(direct);
            made->Initialize(Library, OpenMode::Create);
            Put(*made, "/a", "first");
            made->Close();
        }
        auto writer = CreateStorage(writerOptions);
        writer->Initialize(Library, OpenMode::ReadWriteExclusive);
        disk.Rename(Library, Moved);
        disk.SetContents(Library, disk.Contents(Moved));
        std::shared_ptr<Storage> copy;
        if (c.copyOpenedBefore) {
            copy = CreateStorage(direct);
            copy->Initialize(Library, OpenMode::ReadWriteExclusive);
        }

        std::string error;
        bool imageStayed = false;
        uint32_t imagePermissions = 0;
        hooked.action = [&] {
            // Whoever may write the library may take its image once nobody holds it.
            imagePermissions = disk.PermissionsOf(Image);
            try {
                c.other(direct, copy.get());
            } catch (const std::exception& e) {
                error = e.what();
            }
            imageStayed = disk.Has(Image);
        };
        EXPECT_NO_THROW(writer->Compact());
        EXPECT_NE(error.find("in use by another opener"), std::string::npos) << error;
        EXPECT_TRUE(imageStayed);
        EXPECT_EQ(imagePermissions, disk.PermissionsOf(Moved));
        EXPECT_NO_THROW(writer->Close());
        if (copy) copy->Close();
        auto reopened = CreateStorage(direct);
        reopened->Initialize(Moved, OpenMode::Read);
        EXPECT_EQ(Get(*reopened, "/a"), "first");
    }
}

// The other way round: the writer of a library moved away, still at work, compacts while the library
// now under the old name has its compaction at work. The image that compaction copies in from stays
// its own, so that a kill during the copy recovers the library from it.
TEST_F(LogTest, AWriterWhoseLibraryWasMovedAwayLeavesTheImageOfTheLibraryNowUnderItsNameAlone) {
    SimulatedFileSystem disk;
    OnCreation hooked(disk, Image);
    StorageOptions direct, currentOptions;
    direct.fileSystem = &disk;
    currentOptions.fileSystem = &hooked;
    {
        auto made = CreateStorage(direct);
        made->Initialize(Library, OpenMode::Create);
        Put(*made, "/a", "first");
        made->Close();
    }
    auto moved = CreateStorage(direct);
    moved->Initialize(Library, OpenMode::ReadWriteExclusive);
    disk.Rename(Library, Moved);
    auto current = CreateStorage(currentOptions);
    current->Initialize(Library, OpenMode::Create);
    Put(*current, "/b", "second");

    disk.StartRecording();
    std::string error;
    size_t afterOther = 0;
    hooked.action = [&] {
        try {
            moved->Compact();
        } catch (const std::exception& e) {
            error = e.what();
        }
        afterOther = disk.Operations().size();
    };
    current->Compact();
    EXPECT_NE(error.find("in use by another opener"), std::string::npos) << error;

    // Killed as the image is being copied in: the next open finishes the copy from the image.
    const auto& operations = disk.Operations();
    size_t copyIn = afterOther;
    while (copyIn < operations.size() &&
           !(operations[copyIn].kind == Kind::Write && operations[copyIn].path == Library))
        ++copyIn;
    ASSERT_LT(copyIn, operations.size());
    auto killed = disk.AfterKill(copyIn);
    StorageOptions afterKill;
    afterKill.fileSystem = killed.get();
    auto reopened = CreateStorage(afterKill);
    ASSERT_NO_THROW(reopened->Initialize(Library, OpenMode::ReadWriteExclusive));
    EXPECT_EQ(Get(*reopened, "/b"), "second");
    EXPECT_FALSE(killed->Has(Image));
    current->Close();
    moved->Close();
}

// On the host: the log is named after the library's resolved path and gets its permission bits.
TEST(HostLog, NamedAfterTheResolvedPathWithTheLibrarysPermissions) {
    const auto dir = std::filesystem::path(::testing::TempDir()) / "vbm-host-log";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "real");
    const std::string library = (dir / "real" / "lib.vbm").string();
    const std::string link = (dir / "link.vbm").string();
    {
        auto s = CreateStorage();
        s->Initialize(library, OpenMode::Create);
        s->Close();
    }
    ::chmod(library.c_str(), 0640);
    std::filesystem::create_symlink(library, link);
    auto s = CreateStorage();
    s->Initialize(link, OpenMode::ReadWriteExclusive);
    s->CreateFolder("/folder");
    struct stat st {};
    ASSERT_EQ(::stat((library + "-log").c_str(), &st), 0) << "the log lies beside the file the link names";
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_FALSE(std::filesystem::exists(link + "-log"));
    s->Close();
    EXPECT_FALSE(std::filesystem::exists(library + "-log"));
    std::filesystem::remove_all(dir);
}

// On the host: a library moved away while its writer has it open leaves that writer's log under the
// old name. Whatever then stands under that name (a new library, a copy of the old one) never takes
// the log over: its opener is refused while the writer holds the log, the writer's close finds its
// log where it left it, and everything it committed reaches its file.
TEST(HostLog, ALogWhoseWriterIsStillAtWorkIsNeverTakenOver) {
    const auto dir = std::filesystem::path(::testing::TempDir()) / "vbm-held-log";
    struct Case {
        const char* name;
        std::function<void(const std::string& library)> other;
    } const cases[] = {
        {"a new library under the old name",
         [](const std::string& library) { CreateStorage()->Initialize(library, OpenMode::Create); }},
        {"the copy opened for writing",
         [](const std::string& library) { CreateStorage()->Initialize(library, OpenMode::ReadWriteExclusive); }},
        {"the copy's log discarded", [](const std::string& library) { DiscardWriteAheadLog(library, true); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        const std::string library = (dir / "lib.vbm").string();
        const std::string moved = (dir / "moved.vbm").string();
        auto writer = CreateStorage();
        writer->Initialize(library, OpenMode::Create);
        writer->CreateFolder("/first");
        ASSERT_TRUE(std::filesystem::exists(library + "-log"));
        std::filesystem::rename(library, moved);
        // The file as the writer's log knows it: the log's header and frames fit it.
        std::filesystem::copy_file(moved, library);

        std::string error;
        try {
            c.other(library);
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_NE(error.find("in use by another opener"), std::string::npos) << error;
        EXPECT_TRUE(std::filesystem::exists(library + "-log"));

        writer->CreateFolder("/second");
        EXPECT_NO_THROW(writer->Close());
        auto reopened = CreateStorage();
        reopened->Initialize(moved, OpenMode::Read);
        EXPECT_EQ(reopened->ListFolders("/"), (std::vector<std::string>{"first", "second"}));
    }
    std::filesystem::remove_all(dir);
}

}  // namespace

// Fault injection: every public operation is run on a library whose file system fails its Nth call
// (once, from then on, or a write cut short after part of its bytes; all calls counted, or writes
// only), for every N until the operation gets through. Whatever the fault, nothing crashes or hangs,
// the operation raises a clear error or succeeds, the storage can be released, and the next open
// (recovering the write-ahead log) finds a library that passes the integrity check with everything
// earlier operations wrote intact, and the operation's own change there whenever it reported success.

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>

#include "library/integrity_check.h"
#include "platform/text.h"
#include "test_support.h"
#include "tests/support/simulated_file_system.h"

using namespace vbm::platform;
using namespace vbm::storage;
using namespace vbm::library;
using vbm::test_support::SimulatedFileSystem;

namespace {

// What the earlier, completed operations left: every file's content and every attribute.
struct Snapshot {
    std::map<std::string, std::string> files;
    std::map<std::string, std::string> attributes;
};

// Walks the tree depth first from path, which must end in "/": names from ListFiles and
// ListFolders are appended to it directly, and each folder is entered again with a trailing "/".
// The folder's own attributes are recorded too, so from "/" the root attribute lands under the key
// "/@owner" and a file's attribute under a key such as "/docs/readme@lang".
void Collect(Storage& s, const std::string& path, Snapshot& out) {
    const std::vector<std::string> folders = s.ListFolders(path);
    const std::vector<std::string> files = s.ListFiles(path);
    auto attributes = [&](const std::string& p) {
        if (auto info = s.GetFileInfo(p)) {
            for (const auto& n : info->AttributeNames()) out.attributes[p + "@" + n] = info->GetAttribute(n);
        }
    };
    attributes(path);
    for (const auto& f : files) {
        auto stream = s.OpenFile(path + f, OpenMode::Read);
        // The buffer is sized from the stream's reported Size and filled by a single read, so the
        // snapshot holds each file's full length as the library reports it.
        std::string content(static_cast<size_t>(stream->Size()), '\0');
        stream->ReadBuffer(content.data(), static_cast<int64_t>(content.size()));
        out.files[path + f] = content;
        attributes(path + f);
    }
    for (const auto& d : folders) Collect(s, path + d + "/", out);
}

const std::string Library = "/work/library.vbm";

// The library every operation starts from, on a file system of its own.
std::unique_ptr<SimulatedFileSystem> Baseline() {
    // Each baseline file is written in its own committed transaction, an attribute is set on a
    // file and on the root, and "/big" is deleted. Every later run therefore starts from a closed
    // library with free blocks inside it.
    auto fs = std::make_unique<SimulatedFileSystem>();
    StorageOptions options;
    options.fileSystem = fs.get();
    auto s = CreateStorage(options);
    s->Initialize(Library, OpenMode::Create);
    s->CreateFolder("/docs/old");
    auto put = [&](const std::string& path, const std::string& content) {
        Transaction t(*s);
        auto f = s->OpenFile(path, OpenMode::Create);
        f->WriteBuffer(content.data(), static_cast<int64_t>(content.size()));
        f.reset();
        t.Commit();
    };
    put("/docs/readme", std::string(3000, 'r'));
    put("/docs/old/notes", "notes");
    put("/big", std::string(40000, 'b'));
    put("/tail", "tail");
    s->GetFileInfo("/docs/readme")->SetAttribute("lang", "pascal");
    s->GetFileInfo("/")->SetAttribute("owner", "me");
    s->Delete("/big");  // free blocks inside the file
    s->Close();
    fs->StartRecording();  // each run starts from a copy of this disk
    return fs;
}

// SetPosition(0) and SetSize together make the file hold exactly content. Rewriting the 3000-byte
// "/docs/readme" with 1500 'R' leaves 1500 bytes, because SetSize cuts the rest of the old length.
void Put(Storage& s, const std::string& path, const std::string& content) {
    auto f = s.OpenFile(path, OpenMode::Create);
    f->SetPosition(0);
    f->WriteBuffer(content.data(), static_cast<int64_t>(content.size()));
    f->SetSize(static_cast<int64_t>(content.size()));
}

// name appears in failure messages and in the grouped report. run executes right after Initialize,
// on the same storage, with the fault already armed.
struct Operation {
    const char* name;
    std::function<void(Storage&)> run;
    // Paths the operation itself changes: their content is not held to the snapshot.
    std::vector<std::string> touches;
    // True when the operation's change is in the library (checked when it reported success).
    std::function<bool(const Snapshot&)> applied = [](const Snapshot&) { return true; };
};

// Only an exact match counts: the path must be present with exactly this content, so a shorter or
// longer file fails.
bool Has(const Snapshot& s, const std::string& path, const std::string& content) {
    auto it = s.files.find(path);
    return it != s.files.end() && it->second == content;
}

// Built once and reused for every fault mode and every N. Entries without applied keep the
// default, which always returns true, so for them only the untouched earlier content is held to
// the snapshot.
const std::vector<Operation>& Operations() {
    static const std::vector<Operation> operations = {
        {"open and close", [](Storage&) {}, {}},
        {"create folder", [](Storage& s) { s.CreateFolder("/new/deep"); }, {}},
        {"put new file",
         [](Storage& s) { Put(s, "/docs/new", std::string(5000, 'n')); },
         {"/docs/new"},
         [](const Snapshot& a) { return Has(a, "/docs/new", std::string(5000, 'n')); }},
        {"rewrite file",
         [](Storage& s) { Put(s, "/docs/readme", std::string(1500, 'R')); },
         {"/docs/readme"},
         [](const Snapshot& a) { return Has(a, "/docs/readme", std::string(1500, 'R')); }},
        {"append",
         [](Storage& s) {
             // Seeking to the end before writing makes this an append, so "/tail" would hold 2504
             // bytes. The result is not checked, because this entry has no applied.
             auto f = s.OpenFile("/tail", OpenMode::ReadWrite);
             f->Seek(0, SeekOrigin::End);
             f->WriteBuffer(std::string(2500, 'a').data(), 2500);
         },
         {"/tail"}},
        {"truncate",
         [](Storage& s) { s.OpenFile("/docs/readme", OpenMode::ReadWrite)->SetSize(10); },
         {"/docs/readme"}},
        {"delete file",
         [](Storage& s) { s.Delete("/docs/readme"); },
         {"/docs/readme"},
         [](const Snapshot& a) { return a.files.count("/docs/readme") == 0; }},
        {"delete folder", [](Storage& s) { s.Delete("/docs/old/"); }, {"/docs/old/notes"}},
        {"rename",
         [](Storage& s) { s.Move("/docs/readme", "/docs/a much longer name"); },
         {"/docs/readme", "/docs/a much longer name"},
         [](const Snapshot& a) { return Has(a, "/docs/a much longer name", std::string(3000, 'r')); }},
        {"move folder",
         [](Storage& s) { s.Move("/docs/old", "/archive/old"); },
         {"/docs/old/notes", "/archive/old/notes"}},
        {"set attribute",
         [](Storage& s) { s.GetFileInfo("/docs/readme")->SetAttribute("lang", "c++"); },
         {"/docs/readme@lang"}},
        {"root attribute", [](Storage& s) { s.GetFileInfo("/")->SetAttribute("colour", "red"); }, {"/@colour"}},
        {"compact", [](Storage& s) { s.Compact(); }, {}},
        {"group of two moves",
         [](Storage& s) {
             // Both moves share one transaction, so applied demands that "/TAIL" exists and
             // "/tail" is gone. "/tail.tmp" needs no touches entry, because it is not in the
             // snapshot taken before.
             Transaction t(s);
             s.Move("/tail", "/tail.tmp");
             s.Move("/tail.tmp", "/TAIL");
             t.Commit();
         },
         {"/tail", "/TAIL"},
         [](const Snapshot& a) { return Has(a, "/TAIL", "tail") && a.files.count("/tail") == 0; }},
    };
    return operations;
}

// A key counts as touched when it equals a listed path or starts with that path plus "@". Listing
// "/docs/readme" therefore also exempts the attribute key "/docs/readme@lang". rfind with position
// 0 is a starts-with test.
bool Touched(const Operation& op, const std::string& key) {
    for (const auto& t : op.touches)
        if (key == t || key.rfind(t + "@", 0) == 0) return true;
    return false;
}

// Refused means reopening threw a StorageError. Broken covers every other way the reopened library
// fails the checks below.
enum class Outcome { Consistent, Refused, Broken };

// Opens the library as the next session would (recovering its log) and judges it.
Outcome Judge(SimulatedFileSystem& fs, const Operation& op, bool succeeded, const Snapshot& before,
              std::string& why) {
    StorageOptions options;
    options.fileSystem = &fs;
    auto s = CreateStorage(options);
    try {
        // ReadWriteExclusive is the mode the runs use. A StorageError here is reported as Refused
        // rather than Broken.
        s->Initialize(Library, OpenMode::ReadWriteExclusive);
    } catch (const StorageError& e) {
        why = e.what();
        return Outcome::Refused;
    }
    Snapshot after;
    try {
        // A throw while walking or closing means the library opened but cannot be read back;
        // reading and closing share one try block.
        Collect(*s, "/", after);
        s->Close();
    } catch (const std::exception& e) {
        why = std::string("opened but unreadable: ") + e.what();
        return Outcome::Broken;
    }
    // Only earlier keys are checked, and a key must be both present and unchanged. Extra files or
    // attributes in after are caught only by applied.
    for (const auto& [key, content] : before.files)
        if (!Touched(op, key) && (!after.files.count(key) || after.files[key] != content)) {
            why = "earlier file changed or lost: " + key;
            return Outcome::Broken;
        }
    for (const auto& [key, value] : before.attributes)
        if (!Touched(op, key) && (!after.attributes.count(key) || after.attributes[key] != value)) {
            why = "earlier attribute changed or lost: " + key;
            return Outcome::Broken;
        }
    // applied is checked only when the operation reported success. A failed operation may leave
    // its change either in place or absent.
    if (succeeded && !op.applied(after)) {
        why = "reported success, but the change is not there";
        return Outcome::Broken;
    }
    // The integrity check reads the raw file bytes left after Judge's own Close. When the report
    // is not Clean, the first listed problem is preferred as the reason, with the summary used
    // when there is none.
    const std::vector<uint8_t> bytes = fs.Contents(Library);
    const LibraryCheckReport report = CheckLibrary(std::span<const uint8_t>(bytes.data(), bytes.size()));
    if (report.verdict != LibraryCheckReport::Verdict::Clean) {
        why = report.problems.empty() ? report.summary : report.problems.front();
        return Outcome::Broken;
    }
    // After Judge's clean Close, any log file still present counts as Broken.
    if (fs.Has(LogPathFor(Library))) {
        why = "the log stayed after a clean close";
        return Outcome::Broken;
    }
    return Outcome::Consistent;
}

// writesOnly picks FailWrite, which counts only writes, over FailCall, which counts every
// file-system call. mode says whether the Nth call fails once, fails along with every call after
// it, or places only part of its bytes.
struct Mode {
    const char* name;
    bool writesOnly;
    SimulatedFileSystem::FaultMode mode;
};

}  // namespace

TEST(FaultInjection, EveryInjectionPointEndsCleanly) {
    // TMPDIR points into a fresh, empty directory, so the emptiness check at the end can notice
    // any temporary file the library left behind.
    const std::filesystem::path tmp = std::filesystem::path(testing::TempDir()) / "fault-injection";
    std::filesystem::remove_all(tmp);
    std::filesystem::create_directories(tmp);
    setenv("TMPDIR", tmp.c_str(), 1);

    const auto baseline = Baseline();
    Snapshot before;
    {
        // AfterKill(0) gives a fresh copy of the disk as it stood when recording began, which is
        // the closed baseline. The snapshot is read from it in Read mode.
        auto fs = baseline->AfterKill(0);
        StorageOptions options;
        options.fileSystem = fs.get();
        auto s = CreateStorage(options);
        s->Initialize(Library, OpenMode::Read);
        Collect(*s, "/", before);
    }
    using Fault = SimulatedFileSystem::FaultMode;
    const Mode modes[] = {
        {"call fails once", false, Fault::Once},
        {"calls fail from then on", false, Fault::FromThenOn},
        {"write fails once", true, Fault::Once},
        {"writes fail from then on", true, Fault::FromThenOn},
        {"write places part, then fails", true, Fault::ShortWrite},
    };
    int points = 0, consistent = 0, refused = 0;
    std::map<std::string, int> brokenBy;
    for (const auto& op : Operations()) {
        for (const auto& mode : modes) {
            // N counts up from 1, and each value gets a fresh disk copy. The loop ends at the
            // first N whose fault never fires, meaning the operation finished in fewer calls.
            // 100000 marks an operation that never finishes.
            for (uint64_t n = 1;; ++n) {
                ASSERT_LT(n, 100000u) << op.name << ": never completes";
                auto fs = baseline->AfterKill(0);
                StorageOptions options;
                options.fileSystem = fs.get();
                auto s = CreateStorage(options);
                bool succeeded = true;
                // The fault is armed before Initialize, so opening the library and recovering its
                // log count toward N as well.
                if (mode.writesOnly) fs->FailWrite(n, mode.mode);
                else fs->FailCall(n, mode.mode);
                try {
                    s->Initialize(Library, OpenMode::ReadWriteExclusive);
                    op.run(*s);
                } catch (const std::exception& e) {
                    // Any exception from opening or from the operation counts as failure, and its
                    // message must not be empty.
                    succeeded = false;
                    EXPECT_FALSE(std::string(e.what()).empty());
                }
                bool closed = true;
                try {
                    // A failing Close is recorded, but it is only held against the run when no
                    // fault fired.
                    s->Close();
                } catch (const std::exception&) {
                    closed = false;
                }
                // The storage is destroyed while the fault is still armed, so calls made during
                // destruction are counted too.
                s.reset();
                const bool tripped = fs->Failed();
                // Passing 0 clears the fault, so that Judge reopens the library on a working file
                // system.
                fs->FailCall(0, Fault::Once);
                if (!tripped) {
                    // The untripped run is the last for this mode, and it must have run and closed
                    // with no error at all.
                    EXPECT_TRUE(succeeded && closed) << op.name << " failed without a fault";
                    break;
                }
                ++points;
                std::string why;
                // Refused counts in both refused and brokenBy; only Consistent counts as passing.
                switch (Judge(*fs, op, succeeded, before, why)) {
                    case Outcome::Consistent:
                        ++consistent;
                        break;
                    case Outcome::Refused:
                        ++refused;
                        ++brokenBy[std::string(op.name) + " / " + mode.name + ": refused: " + why];
                        break;
                    case Outcome::Broken:
                        // Setting VBM_FAULT_TRACE prints each Broken point with its N, which the
                        // grouped report below leaves out.
                        if (std::getenv("VBM_FAULT_TRACE"))
                            std::cout << op.name << " / " << mode.name << " n=" << n << ": " << why << "\n";
                        ++brokenBy[std::string(op.name) + " / " + mode.name + ": " + why];
                        break;
                }
            }
        }
    }
    EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "a temporary file was left behind";
    std::cout << "fault injection: " << points << " injection points, " << consistent
              << " left the library consistent with every committed transaction intact\n";
    // Every injection point must have ended Consistent. The grouped reasons are printed afterwards
    // so the failures can be read.
    EXPECT_EQ(consistent, points) << "some injection points left the library inconsistent or refused";
    for (const auto& [what, count] : brokenBy) std::cout << "  not consistent (" << count << "x): " << what << "\n";
    testing::Test::RecordProperty("injection_points", points);
    testing::Test::RecordProperty("consistent", consistent);
}

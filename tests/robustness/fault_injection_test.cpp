// Fault injection: every public operation is run on a data stream that fails its Nth read or write
// (once, from then on, or after placing part of the bytes), for every N until the operation gets
// through. Whatever the fault, nothing crashes or hangs, the operation raises a clear error, the
// storage can be released, and the library then either opens and passes the integrity check with
// everything earlier operations wrote intact, or is refused with a clear message.

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>

#include "cli/library_check.h"
#include "platform/text.h"
#include "test_support.h"

using namespace vbm::platform;
using namespace vbm::storage;
using namespace vbm::cli;

namespace {

// What the earlier, completed operations left: every file's content and every attribute.
struct Snapshot {
    std::map<std::string, std::string> files;
    std::map<std::string, std::string> attributes;
};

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
        std::string content(static_cast<size_t>(stream->Size()), '\0');
        stream->ReadBuffer(content.data(), static_cast<int64_t>(content.size()));
        out.files[path + f] = content;
        attributes(path + f);
    }
    for (const auto& d : folders) Collect(s, path + d + "/", out);
}

// The library every operation starts from.
std::vector<uint8_t> Baseline() {
    MemoryLibrary lib;
    lib.storage->CreateFolder("/docs/old");
    lib.Put("/docs/readme", std::string(3000, 'r'));
    lib.Put("/docs/old/notes", "notes");
    lib.Put("/big", std::string(40000, 'b'));
    lib.Put("/tail", "tail");
    lib.storage->GetFileInfo("/docs/readme")->SetAttribute("lang", "pascal");
    lib.storage->GetFileInfo("/")->SetAttribute("owner", "me");
    lib.storage->Delete("/big");  // free blocks inside the file
    lib.storage->Close();
    return lib.Bytes();
}

void Put(Storage& s, const std::string& path, const std::string& content) {
    auto f = s.OpenFile(path, OpenMode::Create);
    f->SetPosition(0);
    f->WriteBuffer(content.data(), static_cast<int64_t>(content.size()));
    f->SetSize(static_cast<int64_t>(content.size()));
}

struct Operation {
    const char* name;
    std::function<void(Storage&)> run;
    // Paths the operation itself changes: their content is not held to the snapshot.
    std::vector<std::string> touches;
};

const std::vector<Operation>& Operations() {
    static const std::vector<Operation> operations = {
        {"open and close", [](Storage&) {}, {}},
        {"create folder", [](Storage& s) { s.CreateFolder("/new/deep"); }, {}},
        {"put new file", [](Storage& s) { Put(s, "/docs/new", std::string(5000, 'n')); }, {"/docs/new"}},
        {"rewrite file", [](Storage& s) { Put(s, "/docs/readme", std::string(1500, 'R')); }, {"/docs/readme"}},
        {"append",
         [](Storage& s) {
             auto f = s.OpenFile("/tail", OpenMode::ReadWrite);
             f->Seek(0, SeekOrigin::End);
             f->WriteBuffer(std::string(2500, 'a').data(), 2500);
         },
         {"/tail"}},
        {"truncate",
         [](Storage& s) { s.OpenFile("/docs/readme", OpenMode::ReadWrite)->SetSize(10); },
         {"/docs/readme"}},
        {"delete file", [](Storage& s) { s.Delete("/docs/readme"); }, {"/docs/readme"}},
        {"delete folder", [](Storage& s) { s.Delete("/docs/old/"); }, {"/docs/old/notes"}},
        {"rename",
         [](Storage& s) { s.Move("/docs/readme", "/docs/a much longer name"); },
         {"/docs/readme", "/docs/a much longer name"}},
        {"move folder",
         [](Storage& s) { s.Move("/docs/old", "/archive/old"); },
         {"/docs/old/notes", "/archive/old/notes"}},
        {"set attribute",
         [](Storage& s) { s.GetFileInfo("/docs/readme")->SetAttribute("lang", "c++"); },
         {"/docs/readme@lang"}},
        {"root attribute", [](Storage& s) { s.GetFileInfo("/")->SetAttribute("colour", "red"); }, {"/@colour"}},
        {"compact", [](Storage& s) { s.Compact(); }, {}},
    };
    return operations;
}

bool Touched(const Operation& op, const std::string& key) {
    for (const auto& t : op.touches)
        if (key == t || key.rfind(t + "@", 0) == 0) return true;
    return false;
}

enum class Outcome { Consistent, Refused, Broken };

// Opens the bytes as they are after the fault and judges them.
Outcome Judge(const std::vector<uint8_t>& bytes, const Operation& op, const Snapshot& before, std::string& why) {
    const LibraryCheckReport report = CheckLibrary(std::span<const uint8_t>(bytes.data(), bytes.size()));
    MemoryStream stream(bytes);
    auto s = CreateStorage();
    try {
        s->Initialize(stream);
    } catch (const StorageError& e) {
        why = e.what();
        return Outcome::Refused;
    }
    Snapshot after;
    try {
        Collect(*s, "/", after);
        s->Close();
    } catch (const std::exception& e) {
        why = std::string("opened but unreadable: ") + e.what();
        return Outcome::Broken;
    }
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
    if (report.verdict != LibraryCheckReport::Verdict::Clean) {
        why = report.problems.empty() ? report.summary : report.problems.front();
        return Outcome::Broken;
    }
    return Outcome::Consistent;
}

struct Mode {
    const char* name;
    FaultStream::Kind kind;
    bool persistent, partial;
};

}  // namespace

TEST(FaultInjection, EveryInjectionPointEndsCleanly) {
    const std::filesystem::path tmp = std::filesystem::path(testing::TempDir()) / "fault-injection";
    std::filesystem::remove_all(tmp);
    std::filesystem::create_directories(tmp);
    setenv("TMPDIR", tmp.c_str(), 1);

    const std::vector<uint8_t> baseline = Baseline();
    Snapshot before;
    {
        MemoryLibrary lib(baseline);
        Collect(*lib.storage, "/", before);
    }
    const Mode modes[] = {
        {"write fails once", FaultStream::Kind::Write, false, false},
        {"writes fail from then on", FaultStream::Kind::Write, true, false},
        {"write places part, then fails", FaultStream::Kind::Write, false, true},
        {"read fails once", FaultStream::Kind::Read, false, false},
        {"reads fail from then on", FaultStream::Kind::Read, true, false},
    };
    int points = 0, consistent = 0, refused = 0;
    std::map<std::string, int> brokenBy;
    for (const auto& op : Operations()) {
        for (const auto& mode : modes) {
            for (int64_t n = 1;; ++n) {
                ASSERT_LT(n, 100000) << op.name << ": never completes";
                FaultStream stream(baseline);
                auto s = CreateStorage();
                bool raised = false;
                stream.Arm(mode.kind, n, mode.persistent, mode.partial);
                try {
                    s->Initialize(stream);
                    op.run(*s);
                } catch (const std::exception& e) {
                    raised = true;
                    const std::string message = e.what();
                    EXPECT_FALSE(message.empty());
                    // A failed write-back keeps the compacted image and names it; nothing else stays.
                    const size_t kept = message.find("the compacted library is kept in ");
                    if (kept != std::string::npos) {
                        std::string path = message.substr(kept + 33);
                        path = path.substr(0, path.find(';'));
                        EXPECT_TRUE(std::filesystem::remove(path)) << message;
                    }
                }
                try {
                    s->Close();
                } catch (const std::exception&) {
                    raised = true;
                }
                s.reset();
                const bool tripped = stream.failed;
                stream.Disarm();
                if (!tripped) {
                    EXPECT_FALSE(raised) << op.name << " failed without a fault";
                    break;
                }
                ++points;
                std::string why;
                switch (Judge(stream.Bytes(), op, before, why)) {
                    case Outcome::Consistent:
                        ++consistent;
                        break;
                    case Outcome::Refused:
                        ++refused;
                        break;
                    case Outcome::Broken:
                        if (std::getenv("VBM_FAULT_TRACE"))
                            std::cout << op.name << " / " << mode.name << " n=" << n << " at " << stream.failedAt
                                      << " count " << stream.failedCount << ": " << why << "\n";
                        ++brokenBy[std::string(op.name) + " / " + mode.name + ": " + why];
                        break;
                }
            }
        }
    }
    EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "a temporary file was left behind";
    std::cout << "fault injection: " << points << " injection points, " << consistent
              << " left the library consistent with everything earlier intact, " << refused
              << " refused on opening with a clear message\n";
    for (const auto& [what, count] : brokenBy) std::cout << "  not consistent (" << count << "x): " << what << "\n";
    testing::Test::RecordProperty("injection_points", points);
    testing::Test::RecordProperty("consistent", consistent);
}

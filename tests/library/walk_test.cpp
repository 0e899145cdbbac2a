// The walk over whole libraries: its order, and what it does with libraries whose records share
// chains, form cycles, clash in letter case or nest deeply. Work is measured by counting
// ListEntries calls and visits, never by time.

#include "library/walk.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>

#include "library/integrity_check.h"
#include "library/tree_listing.h"
#include "platform/memory_stream.h"
#include "storage/storage_impl.h"
#include "tests/support/counting_storage.h"
#include "tests/support/hostile_libraries.h"
#include "tests/support/image_storage.h"
#include "tests/support/library_image.h"

using namespace vbm::library;
using vbm::platform::MemoryStream;
using vbm::platform::OpenMode;
using vbm::storage::CreateStorage;
using vbm::storage::Storage;
using vbm::test_support::CountingStorage;
using vbm::test_support::ImageStorage;
using vbm::test_support::LibraryImage;

namespace {

// Records what the walk gives, one line per call: "+/path" a visit (a folder ends in "/"),
// "-/path" a folder left, "! kind /path | /other" a damage.
class Recorder : public WalkVisitor {
public:
    bool Visit(const WalkEntry& entry) override {
        calls.push_back("+" + entry.path + (entry.IsFolder() ? "/" : ""));
        depths.push_back(entry.depth);
        return !refuse.contains(entry.path);
    }
    void Leave(const WalkEntry& folder) override { calls.push_back("-" + folder.path + "/"); }
    void Damage(const WalkDamage& damage) override {
        static const char* const kKinds[] = {"shared", "cycle", "case", "name", "deep", "unreadable"};
        calls.push_back(std::string("! ") + kKinds[static_cast<int>(damage.kind)] + " " + damage.path +
                        (damage.otherPath.empty() ? "" : " | " + damage.otherPath));
        descriptions.push_back(damage.Describe());
    }

    std::vector<std::string> calls;
    std::vector<int> depths;
    std::vector<std::string> descriptions;
    std::set<std::string> refuse;  // folders whose content is not wanted
};

// A library in memory, opened through the engine, with a counting storage in front of it.
class Opened {
public:
    explicit Opened(const std::vector<uint8_t>& bytes) : data_(bytes), storage_(CreateStorage()), counting(*storage_) {
        storage_->Initialize(data_);
    }
    explicit Opened(const LibraryImage& image) : Opened(image.Bytes()) {}
    ~Opened() { storage_->Close(); }
    const std::vector<uint8_t>& Bytes() const { return data_.Bytes(); }

private:
    MemoryStream data_;
    std::shared_ptr<Storage> storage_;

public:
    CountingStorage counting;
};

void Put(Storage& storage, const std::string& path, const std::string& content) {
    auto s = storage.OpenFile(path, OpenMode::Create);
    s->WriteBuffer(content.data(), static_cast<int64_t>(content.size()));
}

using Calls = std::vector<std::string>;

TEST(Walk, FoldersFirstOrStoredOrderDepthFirst) {
    MemoryStream data;
    auto storage = CreateStorage();
    storage->Initialize(data);
    Put(*storage, "/zeta", "12345");
    storage->CreateFolder("/Beta/Inner");
    Put(*storage, "/alpha", "1");
    storage->CreateFolder("/Aardvark");
    Put(*storage, "/Beta/Inner/f", std::string(1500, 'x'));
    Put(*storage, "/Beta/g", "g");
    storage->GetFileInfo("/alpha")->SetAttribute("k", "v");  // attribute entries are not walked
    CountingStorage counting(*storage);

    Recorder foldersFirst;
    const WalkCounts counts = Walk(counting, "/", foldersFirst);
    EXPECT_EQ(foldersFirst.calls, (Calls{"+/Beta/", "+/Beta/Inner/", "+/Beta/Inner/f", "-/Beta/Inner/", "+/Beta/g",
                                         "-/Beta/", "+/Aardvark/", "-/Aardvark/", "+/zeta", "+/alpha"}));
    EXPECT_EQ(foldersFirst.depths, (std::vector<int>{1, 2, 3, 2, 1, 1, 1}));
    EXPECT_EQ(counts.listings, 4);  // /, /Beta, /Beta/Inner, /Aardvark
    EXPECT_EQ(counts.visited, 7);
    EXPECT_EQ(counts.damaged, 0);
    EXPECT_EQ(counting.listEntries, 4);
    EXPECT_EQ(counting.listFolders + counting.listFiles, 0);

    Recorder stored;
    WalkOptions options;
    options.foldersFirst = false;
    Walk(*storage, "/", stored, options);
    EXPECT_EQ(stored.calls, (Calls{"+/zeta", "+/Beta/", "+/Beta/Inner/", "+/Beta/Inner/f", "-/Beta/Inner/", "+/Beta/g",
                                   "-/Beta/", "+/alpha", "+/Aardvark/", "-/Aardvark/"}));

    // From a folder below the root, as typed (letter case and "\" included); one level only.
    Recorder below;
    EXPECT_EQ(Walk(*storage, "\\beta", below).listings, 2);
    EXPECT_EQ(below.calls, (Calls{"+\\beta/Inner/", "+\\beta/Inner/f", "-\\beta/Inner/", "+\\beta/g"}));
    Recorder flat;
    options = WalkOptions{};
    options.descend = false;
    counting.listEntries = 0;
    EXPECT_EQ(Walk(counting, "/", flat, options).listings, 1);
    EXPECT_EQ(flat.calls, (Calls{"+/Beta/", "+/Aardvark/", "+/zeta", "+/alpha"}));
    EXPECT_EQ(counting.listEntries, 1);

    // A folder the visitor does not want is neither listed nor left.
    Recorder refusing;
    refusing.refuse = {"/Beta"};
    EXPECT_EQ(Walk(*storage, "/", refusing).listings, 2);
    EXPECT_EQ(refusing.calls, (Calls{"+/Beta/", "+/Aardvark/", "-/Aardvark/", "+/zeta", "+/alpha"}));
    storage->Close();
}

// Each folder of a deep chain is looked up by name once per walk, from its parent's listing: a
// folder's path is never resolved from the root again, which would look up every folder above it
// (depth squared lookups, each comparing a name: 30,000-character names made that seconds).
TEST(Walk, EachFolderIsLookedUpOnceWhateverItsDepth) {
    const struct {
        int levels;
        const char* start;
        int64_t visited;  // the folders below the start and the file at the bottom
        int64_t lookups;  // the start folder's path resolved once, then one per folder below it
    } cases[] = {{1, "/", 2, 1}, {50, "/", 51, 50}, {200, "/", 201, 200}, {200, "/D/d", 199, 200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.levels) + " levels from " + c.start);
        MemoryStream data;
        auto storage = CreateStorage();
        storage->Initialize(data);
        std::string deepest;
        for (int i = 0; i < c.levels; ++i) deepest += "/d";
        storage->CreateFolder(deepest);
        Put(*storage, deepest + "/f", "x");
        const auto& engine = dynamic_cast<const vbm::storage::StorageImpl&>(*storage);
        const int64_t before = engine.FolderLookups();
        Recorder recorder;
        const WalkCounts counts = Walk(*storage, c.start, recorder);
        EXPECT_EQ(counts.damaged, 0);
        EXPECT_EQ(counts.visited, c.visited);
        EXPECT_EQ(engine.FolderLookups() - before, c.lookups);
        storage->Close();
    }
}

TEST(Walk, AMissingStartFolderIsAnErrorAndIsNotCreated) {
    MemoryStream data;
    auto storage = CreateStorage();
    storage->Initialize(data);
    Recorder recorder;
    EXPECT_THROW(Walk(*storage, "/missing", recorder), vbm::storage::StorageError);
    EXPECT_FALSE(storage->FolderExists("/missing"));
    storage->Close();
}

// Two folder records naming one chain: the content is walked once, through the first record.
TEST(Walk, RecordsSharingAChainAreReportedAndWalkedOnce) {
    LibraryImage image;
    const auto a = image.AddFolder(LibraryImage::kRoot, "a");
    image.AddFile(a, "x", "x");
    image.AddFolderLink(LibraryImage::kRoot, "b", a);
    const auto c = image.AddFolder(LibraryImage::kRoot, "c");
    image.AddFolderLink(c, "again", a);  // the same chain named from another folder
    Opened opened(image);
    Recorder recorder;
    const WalkCounts counts = Walk(opened.counting, "/", recorder);
    const std::string block = std::to_string(image.FirstBlock(a));
    EXPECT_EQ(recorder.calls,
              (Calls{"+/a/", "+/a/x", "-/a/", "! shared /b | /a", "+/c/", "! shared /c/again | /a", "-/c/"}));
    EXPECT_EQ(recorder.descriptions, (Calls{"/b: its chain (block " + block + ") is also that of /a",
                                            "/c/again: its chain (block " + block + ") is also that of /a"}));
    EXPECT_EQ(counts.listings, 3);  // /, /a, /c
    EXPECT_EQ(opened.counting.listEntries, 3);
}

// Without the check a folder whose two records name one sub-folder would be walked twice at every
// level: 2^40 visits for 40 levels. With it, each level's content is listed once.
TEST(Walk, SharedChainsNeverMultiplyTheWork) {
    LibraryImage image;
    auto level = LibraryImage::kRoot;
    constexpr int kLevels = 40;
    for (int i = 0; i < kLevels; ++i) {
        const auto next = image.AddFolder(level, "left");
        image.AddFolderLink(level, "right", next);
        level = next;
    }
    Opened opened(image);
    Recorder recorder;
    const WalkCounts counts = Walk(opened.counting, "/", recorder);
    EXPECT_EQ(counts.listings, kLevels + 1);
    EXPECT_EQ(counts.visited, kLevels);
    EXPECT_EQ(counts.damaged, kLevels);
    EXPECT_EQ(opened.counting.listEntries, kLevels + 1);
}

TEST(Walk, CyclesAreReportedNamingBothFolders) {
    LibraryImage image;
    const auto a = image.AddFolder(LibraryImage::kRoot, "a");
    const auto b = image.AddFolder(a, "b");
    image.AddFolderLink(b, "up", a);    // back to an ancestor
    image.AddFolderLink(b, "self", b);  // the folder itself
    image.AddFile(b, "f", "text");
    image.AddFolderLink(LibraryImage::kRoot, "top", LibraryImage::kRoot);  // the root, which no record names
    Opened opened(image);
    Recorder recorder;
    const WalkCounts counts = Walk(opened.counting, "/", recorder);
    // The record naming the root's chain (which no record names, so the walk cannot know it) lists
    // the root's entries once more, and each of them is then known: nothing is walked twice.
    EXPECT_EQ(recorder.calls, (Calls{"+/a/", "+/a/b/", "! cycle /a/b/up | /a", "! cycle /a/b/self | /a/b", "+/a/b/f",
                                     "-/a/b/", "-/a/", "+/top/", "! shared /top/a | /a", "! cycle /top/top | /top",
                                     "-/top/"}));
    EXPECT_EQ(recorder.descriptions.at(0), "/a/b/up: its chain (block " + std::to_string(image.FirstBlock(a)) +
                                               ") is that of /a, a folder on its own path");
    EXPECT_EQ(counts.listings, 4);  // /, /a, /a/b and /top
    EXPECT_EQ(counts.damaged, 4);
}

TEST(Walk, NamesThatDifferOnlyInLetterCaseAreNeverMerged) {
    LibraryImage image;
    image.AddFile(LibraryImage::kRoot, "Read me", "first");
    const auto docs = image.AddFolder(LibraryImage::kRoot, "Docs");
    image.AddFile(docs, "in docs", "1");
    image.AddFile(LibraryImage::kRoot, "READ ME", "second");
    const auto other = image.AddFolder(LibraryImage::kRoot, "DOCS");
    image.AddFile(other, "in DOCS", "2");
    image.AddFile(LibraryImage::kRoot, "docs", "a file of a folder's name");
    image.AddFile(LibraryImage::kRoot, "\xc3\x84rger", "A umlaut");  // letters outside ASCII fold too
    image.AddFile(LibraryImage::kRoot, "\xc3\xa4rger", "a umlaut");
    image.AddFile(LibraryImage::kRoot, "Read me", "the very same name");
    Opened opened(image);
    Recorder recorder;
    const WalkCounts counts = Walk(opened.counting, "/", recorder);
    EXPECT_EQ(recorder.calls, (Calls{"+/Docs/", "+/Docs/in docs", "-/Docs/", "! case /DOCS | /Docs", "+/Read me",
                                     "! case /READ ME | /Read me", "! case /docs | /Docs", "+/\xc3\x84rger",
                                     "! case /\xc3\xa4rger | /\xc3\x84rger", "! case /Read me | /Read me"}));
    EXPECT_EQ(recorder.descriptions.at(0), "/DOCS: /Docs in the same folder has the same name, letter case aside");
    EXPECT_EQ(counts.listings, 2);  // DOCS is never listed
}

TEST(Walk, FolderNamesNoPathCanHoldAreReportedWhenDescending) {
    LibraryImage image;
    image.AddFolder(LibraryImage::kRoot, "a\\b");
    image.AddFolder(LibraryImage::kRoot, "");
    image.AddFile(LibraryImage::kRoot, "c/d", "files are the visitor's to judge");
    Opened opened(image);
    Recorder recorder;
    Walk(opened.counting, "/", recorder);
    EXPECT_EQ(recorder.calls, (Calls{"! name /a\\b", "! name /", "+/c/d"}));
    EXPECT_EQ(recorder.descriptions, (Calls{"/a\\b: the name holds a path separator", "/: the name is empty"}));
    EXPECT_EQ(opened.counting.listEntries, 1);

    Recorder flat;
    WalkOptions options;
    options.descend = false;
    Walk(opened.counting, "/", flat, options);
    EXPECT_EQ(flat.calls, (Calls{"+/a\\b/", "+//", "+/c/d"}));
}

// 5000 nested folders, each holding a file. The walk keeps its own stack, so depth costs it memory
// in proportion, never the call stack; past the limit it stops, the same way for every caller.
// The listings come from the image's records: the engine resolves every path from the root, so a
// listing at depth d costs it about d^2 steps (the import and export tests walk to the limit
// through the engine).
TEST(Walk, DeepLibrariesAreWalkedToTheLimitWithoutRecursion) {
    constexpr int kLevels = 5000;
    LibraryImage image;
    auto level = LibraryImage::kRoot;
    for (int i = 0; i < kLevels; ++i) {
        image.AddFile(level, "f", "");
        level = image.AddFolder(level, "d");
    }
    const std::vector<uint8_t> bytes = image.Bytes();
    ASSERT_EQ(CheckLibrary(std::span<const uint8_t>(bytes)).verdict, LibraryCheckReport::Verdict::Clean);

    struct Counter : WalkVisitor {
        bool Visit(const WalkEntry& entry) override {
            deepest = std::max(deepest, entry.depth);
            return true;
        }
        void Damage(const WalkDamage& damage) override { damages.push_back(damage); }
        int deepest = 0;
        std::vector<WalkDamage> damages;
    };

    // By default: listed down to the folder 512 levels deep; the next folder is reported.
    ImageStorage records(image);
    Counter limited;
    WalkCounts counts = Walk(records, "/", limited);
    EXPECT_EQ(counts.listings, kMaxFolderDepth + 1);
    EXPECT_EQ(records.listEntries, kMaxFolderDepth + 1);
    EXPECT_EQ(counts.visited, 2 * kMaxFolderDepth + 1);  // per listed folder d and f; the last d is reported
    ASSERT_EQ(limited.damages.size(), 1u);
    EXPECT_EQ(limited.damages[0].kind, WalkDamageKind::TooDeep);
    EXPECT_EQ(limited.damages[0].path.size(), 2u * (kMaxFolderDepth + 1));  // "/d" 513 times
    EXPECT_EQ(limited.damages[0].reason, "folders are nested too deeply (more than 512 levels)");
    EXPECT_EQ(limited.deepest, kMaxFolderDepth + 1);  // the file of the deepest listed folder

    // With the limit raised, all of it.
    Counter whole;
    WalkOptions options;
    options.maxDepth = kLevels;
    records.listEntries = 0;
    counts = Walk(records, "/", whole, options);
    EXPECT_EQ(counts.listings, kLevels + 1);
    EXPECT_EQ(records.listEntries, kLevels + 1);
    EXPECT_EQ(counts.visited, 2 * kLevels);
    EXPECT_EQ(counts.damaged, 0);
    EXPECT_EQ(whole.deepest, kLevels);
}

// A folder of 20000 entries is listed once and each entry visited once; a name that clashes with one
// 20000 entries earlier is still found.
TEST(Walk, WideFoldersAreListedOnce) {
    LibraryImage image;
    for (int i = 0; i < 20000; ++i) image.AddFile(LibraryImage::kRoot, "file " + std::to_string(i), "");
    image.AddFile(LibraryImage::kRoot, "FILE 19999", "");
    ImageStorage records(image);
    Recorder recorder;
    const WalkCounts counts = Walk(records, "/", recorder);
    EXPECT_EQ(counts.listings, 1);
    EXPECT_EQ(counts.visited, 20000);
    EXPECT_EQ(recorder.calls.back(), "! case /FILE 19999 | /file 19999");
}

TEST(Walk, ListingsStopAtTheFirstDamageKeepingTheRowsBefore) {
    LibraryImage image;
    const auto a = image.AddFolder(LibraryImage::kRoot, "a");
    image.AddFile(a, "bell\a", "");
    image.AddFolderLink(LibraryImage::kRoot, "b", a);
    image.AddFile(LibraryImage::kRoot, "z", "zz");
    Opened opened(image);
    std::vector<std::string> rows;
    try {
        ListTree(opened.counting, "/", true, [&](const TreeRow& row) {
            rows.push_back(row.path + " " + std::to_string(row.depth) + " " + std::to_string(row.size));
        });
        ADD_FAILURE() << "no damage reported";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()).rfind("/b: its chain (block ", 0), 0u) << e.what();
    }
    EXPECT_EQ(rows, (Calls{"a/ 1 0", "a/bell\\x07 2 0"}));

    rows.clear();
    ListTree(opened.counting, "/a", false, [&](const TreeRow& row) { rows.push_back(row.name); });
    EXPECT_EQ(rows, (Calls{"bell\\x07"}));
}

}  // namespace

// In every hostile library, damaged or not, each folder reached through its parent's handle lists,
// or fails, as its path does: the same entries, or an error of the same kind (never a crash).
TEST(Walk, HandlesOnHostileLibrariesFailAsPathsDo) {
    using vbm::storage::EntryKind;
    using vbm::storage::EntryListing;
    using vbm::storage::FolderHandle;
    using vbm::storage::StorageError;
    using vbm::storage::StorageErrorKind;
    struct Outcome {
        std::vector<std::string> entries;
        std::optional<StorageErrorKind> error;
        bool operator==(const Outcome&) const = default;
    };
    const auto outcome = [](const std::function<std::vector<EntryListing>()>& list) {
        Outcome o;
        try {
            for (const EntryListing& e : list())
                o.entries.push_back(e.name + (e.kind == EntryKind::Folder ? "/" : "") + std::to_string(e.firstBlock) +
                                    ":" + std::to_string(e.size));
        } catch (const StorageError& e) {
            o.error = e.Kind();
        }
        return o;
    };
    for (const vbm::test_support::HostileLibrary& hostile : vbm::test_support::HostileLibraries(
             vbm::test_support::FuzzSeedSizes())) {
        SCOPED_TRACE(hostile.name);
        MemoryStream stream(hostile.Bytes());
        auto s = CreateStorage();
        try {
            s->Initialize(stream);
        } catch (const StorageError&) {
            continue;
        }
        struct Visit {
            std::unique_ptr<FolderHandle> handle;
            std::string path;
        };
        std::vector<Visit> stack;
        stack.push_back({s->OpenFolderHandle("/"), "/"});
        std::set<uint32_t> listed;  // each chain once: records sharing one are the damage itself
        int folders = 0;
        while (!stack.empty() && folders++ < 2000) {
            Visit v = std::move(stack.back());
            stack.pop_back();
            std::vector<EntryListing> entries;
            try {
                entries = v.handle->ListEntries();
            } catch (const StorageError&) {
            }
            for (const EntryListing& e : entries) {
                if (e.kind != EntryKind::Folder || e.name.empty() || e.name.find_first_of("/\\") != std::string::npos ||
                    !listed.insert(e.firstBlock).second)
                    continue;
                const std::string path = v.path + e.name + "/";
                std::unique_ptr<FolderHandle> sub;
                const Outcome byHandle = outcome([&] {
                    sub = v.handle->SubFolder(e.name);
                    return sub->ListEntries();
                });
                EXPECT_EQ(byHandle, outcome([&] { return s->ListEntries(path); })) << path;
                if (sub) stack.push_back({std::move(sub), path});
            }
        }
        stack.clear();
        s->Close();
    }
}

// Deleting a folder leaves exactly the bytes the format fixes: the records it writes back after each
// entry it loses, what stays behind in the blocks it gives up, the order of the free list, the
// parent's record and the header. The digests below were recorded from the engine that emptied a
// folder one entry at a time, writing its records back and cutting its chain after each; every way of
// deleting faster must leave the same library, byte for byte, as the file holds it right after the
// delete, after the close has tidied it, and as a reader recovers it from the log.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sha256.h"
#include "storage/storage.h"
#include "storage/write_ahead_log.h"
#include "tests/support/library_image.h"
#include "tests/support/simulated_file_system.h"
#include "test_support.h"

using vbm::test_support::LibraryImage;
using vbm::test_support::SimulatedFileSystem;

namespace {

const std::string Library = "/home/wide.vbm";
using Bytes = std::vector<uint8_t>;

// A small deterministic generator (the same on every platform).
class Random {
public:
    explicit Random(uint32_t seed) : state_(seed) {}
    uint32_t Below(uint32_t n) {
        state_ = state_ * 1664525u + 1013904223u;
        return (state_ >> 8) % n;
    }

private:
    uint32_t state_;
};

// Names of every form a folder holds: short and long, ASCII, Latin-1 letters, CJK, and letters
// outside the basic plane (two UTF-16 units each).
std::string NameFor(int i, Random& rnd) {
    const std::string n = std::to_string(i);
    switch (i % 6) {
        case 0: return "Snippet " + n;
        case 1: return "s" + n;
        case 2: return "Gr\xC3\xB6\xC3\x9F" "e " + n;
        case 3: return "\xE7\x89\x87\xE6\xAE\xB5 " + n;
        case 4: return "\xF0\x9F\x98\x80 " + n;
        default: return std::string(20 + rnd.Below(300), 'n') + n;
    }
}

void Put(Storage& s, const std::string& path, size_t size) {
    auto f = s.OpenFile(path, OpenMode::Create);
    const std::string content(size, static_cast<char>('a' + size % 26));
    f->WriteBuffer(content.data(), static_cast<int64_t>(content.size()));
    f->SetSize(static_cast<int64_t>(content.size()));
}

// count snippets in folder, names from `first` on; every attributesEvery-th one carries attributes.
void Files(Storage& s, const std::string& folder, int first, int count, uint32_t seed, int attributesEvery = 0) {
    Random rnd(seed);
    for (int i = first; i < first + count; ++i) {
        const std::string path = folder + "/" + NameFor(i, rnd);
        Put(s, path, rnd.Below(10) < 8 ? rnd.Below(200) : rnd.Below(3000));
        if (attributesEvery != 0 && i % attributesEvery == 0)
            s.GetFileInfo(path)->SetAttribute("lang", "pascal " + std::to_string(i));
    }
}

struct Shape {
    const char* name;
    std::function<void(Storage&)> build;  // on a new library, or on the image
    std::function<Bytes()> image;         // the library to start from (none: a new one)
    std::string path;                     // what is deleted
    bool outer;                           // inside a transaction with writes before and after it
    const char* digest;
};

void DeleteIn(Storage& s, const Shape& shape) {
    if (!shape.outer) {
        s.Delete(shape.path);
        return;
    }
    s.BeginTransaction();
    Put(s, "/Before/written first", 5000);
    s.Delete(shape.path);
    Put(s, "/After/written last", 9000);  // takes blocks the delete freed
    s.CommitTransaction();
}

void Add(Sha256& digest, const Bytes& bytes) {
    const uint64_t size = bytes.size();
    digest.Update(&size, sizeof size);
    digest.Update(bytes.data(), bytes.size());
}

// The library right after the delete and after the close, in memory; then through a library file and
// its log, as a reader recovers it after the process was killed right after the delete.
std::string DigestAfterDelete(const Shape& shape) {
    Sha256 digest;
    {
        MemoryLibrary lib(shape.image ? shape.image() : Bytes{});
        shape.build(*lib.storage);
        DeleteIn(*lib.storage, shape);
        Add(digest, lib.Bytes());
        lib.Reopen();
        EXPECT_EQ(lib.storage->Damage(), "") << shape.name;
        if (shape.path == "/")
            EXPECT_TRUE(lib.storage->IsFolderEmpty("/")) << shape.name;
        else
            EXPECT_FALSE(lib.storage->FolderExists(shape.path)) << shape.name;
        lib.storage->Close();
        Add(digest, lib.Bytes());
    }
    SimulatedFileSystem fs;
    StorageOptions options;
    options.fileSystem = &fs;
    if (shape.image) fs.SetContents(Library, shape.image());
    auto storage = CreateStorage(options);
    storage->Initialize(Library, shape.image ? OpenMode::ReadWriteExclusive : OpenMode::Create);
    shape.build(*storage);
    fs.StartRecording();
    DeleteIn(*storage, shape);
    auto killed = fs.AfterKill(fs.Operations().size());
    storage.reset();
    options.fileSystem = killed.get();
    auto view = OpenLibraryView(Library, options);
    Stream& recovered = view->Bytes();
    Bytes bytes(static_cast<size_t>(recovered.Size()));
    recovered.SetPosition(0);
    recovered.ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    Add(digest, bytes);
    return digest.HexDigest();
}

// 8-bit names (the older form, written back as UTF-16 at the folder's first change, which makes it
// grow), attribute entries before the files they belong to, a sub-folder, and a parent in 8-bit form.
Bytes EightBitImage() {
    LibraryImage image;
    using Form = LibraryImage::NameForm;
    for (int i = 0; i < 40; ++i) image.AddFile(LibraryImage::kRoot, "Root caf\xE9 " + std::to_string(i), "r", Form::EightBit);
    const auto d = image.AddFolder(LibraryImage::kRoot, "D", Form::EightBit);
    for (int i = 0; i < 300; ++i) {
        const Form form = i % 4 == 0 ? Form::Utf16 : Form::EightBit;
        const std::string accented = form == Form::Utf16 ? "Caf\xC3\xA9 " : "Caf\xE9 ";
        const std::string name = (i % 3 == 0 ? accented : "Plain ") + std::to_string(i);
        // Attribute entries are UTF-16: they name files whose names read the same in both forms.
        const bool attributes = i % 3 != 0 || form == Form::Utf16;
        if (attributes && i % 10 == 0) image.AddAttributes(d, name, {{"lang", "pascal"}});
        image.AddFile(d, name, std::string(static_cast<size_t>(i * 7 % 1500), 'x'), form);
        if (attributes && i % 10 == 5) image.AddAttributes(d, name, {{"lang", "c"}});
        if (i == 150) {
            const auto sub = image.AddFolder(d, "Sub", Form::EightBit);
            for (int k = 0; k < 60; ++k) image.AddFile(sub, "Sub caf\xE9 " + std::to_string(k), "s", Form::EightBit);
        }
    }
    for (int i = 0; i < 40; ++i) image.AddFile(LibraryImage::kRoot, "Tail " + std::to_string(i), "t", Form::EightBit);
    return image.Bytes();
}

// UTF-16 names, every other file's attribute entry standing before it.
Bytes AttributesFirstImage() {
    LibraryImage image;
    const auto d = image.AddFolder(LibraryImage::kRoot, "D");
    for (int i = 0; i < 500; ++i) {
        const std::string name = "File " + std::to_string(i);
        if (i % 2 == 0) image.AddAttributes(d, name, {{"k", std::to_string(i)}});
        image.AddFile(d, name, std::string(static_cast<size_t>(i % 5 * 300), 'y'));
    }
    image.AddFile(LibraryImage::kRoot, "After", "a");
    return image.Bytes();
}

// A folder of sub-folders of every kind among plain files: records in 8-bit form (written back as
// UTF-16 at their folder's first change), attribute entries before and after the folders they belong
// to, empty folders, a folder whose record claims no content, one whose content runs past its
// terminator, and folders nested three deep with files before and after their own sub-folders.
LibraryImage::Folder SubFoldersFolder(LibraryImage& image) {
    using Form = LibraryImage::NameForm;
    const auto d = image.AddFolder(LibraryImage::kRoot, "D", Form::EightBit);
    for (int i = 0; i < 60; ++i) {
        const std::string name = "Sub " + std::to_string(i);
        const Form form = i % 4 == 3 ? Form::Utf16 : Form::EightBit;
        switch (i % 5) {
            case 0: {
                if (i % 10 == 0) image.AddAttributes(d, name, {{"kind", "before"}});
                const auto sub = image.AddFolder(d, name, form);
                for (int k = 0; k < i % 7 + 2; ++k)
                    image.AddFile(sub, "Caf\xE9 " + std::to_string(k), std::string(static_cast<size_t>(k * 300), 's'),
                                  Form::EightBit);
                const auto inner = image.AddFolder(sub, "Inner", Form::EightBit);
                for (int k = 0; k < 5; ++k) image.AddFile(inner, "Inner " + std::to_string(k), "i", Form::EightBit);
                const auto deepest = image.AddFolder(inner, "Deepest", Form::EightBit);
                image.AddFile(deepest, "Deep", "d", Form::EightBit);
                image.AddFile(sub, "After inner", "a");
                if (i % 10 == 5) image.AddAttributes(d, name, {{"kind", "after"}});
                break;
            }
            case 1: image.AddFolder(d, name, form); break;
            case 2: image.AddFile(d, name, std::string(static_cast<size_t>(i * 37), 'f'), form); break;
            case 3: image.ClaimFolderSize(image.AddFolder(d, name, form), i % 2 == 0 ? 0 : 8); break;
            default: {
                const auto sub = image.AddFolder(d, name, form);
                for (int k = 0; k < 3; ++k) image.AddFile(sub, "File " + std::to_string(k), "x");
                break;
            }
        }
    }
    return d;
}

Bytes SubFoldersImage() {
    LibraryImage image;
    SubFoldersFolder(image);
    for (int i = 0; i < 30; ++i) image.AddFile(LibraryImage::kRoot, "Tail " + std::to_string(i), "t");
    return image.Bytes();
}

// count sub-folders of folder, each holding files snippets (none: empty).
void SubFolders(Storage& s, const std::string& folder, int count, int files, uint32_t seed) {
    Random rnd(seed);
    for (int i = 0; i < count; ++i) {
        const std::string sub = folder + "/Sub " + NameFor(i, rnd);
        if (files == 0)
            s.CreateFolder(sub);
        else
            Files(s, sub, 0, files, seed + static_cast<uint32_t>(i), 3);
    }
}

}  // namespace

TEST(FolderDelete, LeavesTheBytesOfTheDeleteThatRemovedOneEntryAtATime) {
    const auto none = [](Storage&) {};
    const Shape shapes[] = {
        {"an empty folder", [](Storage& s) { s.CreateFolder("/D"); Files(s, "/Keep", 0, 3, 1); }, nullptr, "/D", false,
         "f411fa65dad7a8c69c1ccdbe4dfa44683f0678547b26d761db73b590c8c4c4b7"},
        {"one snippet", [](Storage& s) { Files(s, "/D", 0, 1, 2); }, nullptr, "/D", false, "ab3a36a8a39c8886212cd1f9b4c5c360059e71fbae6cede49cd99bfd5f610aec"},
        {"a few snippets", [](Storage& s) { Files(s, "/D", 0, 6, 3); Files(s, "/Keep", 0, 2, 4); }, nullptr, "/D", false,
         "5e4710fc3f77e4cef48cf3540e0a344dcbaf9951e0217b3098be6363275da58f"},
        {"hundreds with attributes",
         [](Storage& s) {
             Files(s, "/D", 0, 300, 5, 7);
             s.GetFileInfo("/D")->SetAttribute("owner", "me");
             Files(s, "/Keep", 0, 5, 6);
         },
         nullptr, "/D", false, "82e286b7d8615bebf457c289be2565a8cd5dd7a76b67d59c1967ee0518c10986"},
        {"thousands over many blocks", [](Storage& s) { Files(s, "/D", 0, 3000, 7); }, nullptr, "/D", false, "9aac77ef9c3c74ce1562ee9f870734e7784946be7d35cec9bc042cb807cd5a2b"},
        {"nested folders",
         [](Storage& s) {
             Files(s, "/D", 0, 10, 8);
             Files(s, "/D/Sub A", 0, 50, 9, 4);
             Files(s, "/D/Sub A/Deep", 0, 20, 10);
             Files(s, "/D", 10, 10, 11);
             s.CreateFolder("/D/Empty");
             Files(s, "/D/Sub C", 0, 400, 12, 5);
             s.GetFileInfo("/D/Sub C")->SetAttribute("kind", "sub");
             Files(s, "/D", 20, 20, 13, 3);
             Files(s, "/Keep", 0, 4, 14);
         },
         nullptr, "/D", false, "0f26efe012e67e57584d92c473ffd9c00254aa731eef09febd882b037778d8a8"},
        {"a free list that is not empty",
         [](Storage& s) {
             Files(s, "/Other", 0, 200, 15);
             Files(s, "/D", 0, 800, 16, 9);
             Put(s, "/Big", 40000);
             for (const auto& name : s.ListFiles("/Other"))
                 if (name.size() % 2 == 0) s.Delete("/Other/" + name);
             s.Delete("/Big");
         },
         nullptr, "/D", false, "306a240a962a5da92416d2b215f1a56f3a38930bb7d5e763a3959c515e0cb4c9"},
        {"inside an outer transaction", [](Storage& s) { Files(s, "/D", 0, 500, 17, 11); Files(s, "/Keep", 0, 10, 18); },
         nullptr, "/D", true, "7c8b5d0352a0a86feb814d81b7d301c570c33e36972536681bee5c32edf3338b"},
        {"the root's entries", [](Storage& s) { Files(s, "", 0, 400, 19, 6); Files(s, "/F", 0, 30, 20); }, nullptr, "/",
         false, "d05d2acf58931fd2d2691eea1f3973b006b8aff4eb061dc59b1653e8079608f4"},
        {"a deep folder by its folder form, beside siblings",
         [](Storage& s) {
             Files(s, "/P/Q", 0, 200, 21);
             Files(s, "/P/Q/D", 0, 700, 22, 13);
             Files(s, "/P", 0, 50, 23);
         },
         nullptr, "/P/Q/D/", false, "8811a66b92acd640f63df24ae1cec4fdf96c2bae837692b91b7abc513a9e38b4"},
        {"names of up to 32767 units",
         [](Storage& s) {
             Random rnd(24);
             for (int i = 0; i < 60; ++i) {
                 const std::string name = i % 3 == 0 ? std::string("x").append(std::to_string(i))
                                                     : std::string(1000 + rnd.Below(4000), 'L') + std::to_string(i);
                 Put(s, "/D/" + name, rnd.Below(2000));
                 if (i == 30) Put(s, "/D/" + std::string(32767, 'M'), 10);
             }
         },
         nullptr, "/D", false, "3b6bc5acbc3d2e15b595618191ca084d46ad429edc66907461bcf25a24aba9d5"},
        {"8-bit names", none, EightBitImage, "/D", false, "3d76372c0d5c0e9af87509945cfe4c9890a8acc9a620f10e1a4587071a5c337a"},
        {"8-bit names inside an outer transaction", none, EightBitImage, "/D", true, "a87d875f8b341b71e0312b065a984020371909ac1431e5c83656f6f8fb3b6d52"},
        {"attribute entries before their files", none, AttributesFirstImage, "/D", false, "80bc8c69aba7a49181c69b2fa1ec19ade9cc62a93f7148787a9e31c53d20c2ed"},
    };
    for (const Shape& shape : shapes) EXPECT_EQ(DigestAfterDelete(shape), shape.digest) << shape.name;
}

TEST(FolderDelete, SubFoldersLeaveTheBytesOfTheDeleteThatRemovedOneEntryAtATime) {
    const auto none = [](Storage&) {};
    const Shape shapes[] = {
        {"empty sub-folders", [](Storage& s) { SubFolders(s, "/D", 300, 0, 30); Files(s, "/Keep", 0, 3, 31); }, nullptr,
         "/D", false, "134a163adc3936e265aa92f781814f95731db9e2c38aab5ee9148458aa870cec"},
        {"sub-folders of snippets", [](Storage& s) { SubFolders(s, "/D", 100, 8, 32); }, nullptr, "/D", false, "377acfde62586d4fa6833baad2846ddf076b7b5893cd992c9f38b35f3a9a438d"},
        {"sub-folders among files in every order",
         [](Storage& s) {
             Files(s, "/D", 0, 10, 33);
             Files(s, "/D/A", 0, 20, 34, 3);
             Files(s, "/D", 10, 5, 35, 2);
             s.CreateFolder("/D/Empty");
             s.CreateFolder("/D/B/Empty inside");
             Files(s, "/D/B", 0, 30, 36);
             Files(s, "/D/B/C", 0, 40, 37, 5);
             Files(s, "/D/B", 30, 10, 38);
             s.GetFileInfo("/D/B")->SetAttribute("kind", "folder");
             Files(s, "/D", 15, 20, 39, 4);
             SubFolders(s, "/D", 20, 2, 40);
             s.GetFileInfo("/D/Empty")->SetAttribute("kind", "empty");
             Files(s, "/D", 35, 3, 41);
             s.CreateFolder("/D/Last empty");
             Files(s, "/Keep", 0, 4, 42);
         },
         nullptr, "/D", false, "e2fe9527c67eb7c9a126b45578bc546c87640d961ae5464a6c8269f85734fe05"},
        {"folders nested deep",
         [](Storage& s) {
             std::string path = "/D";
             for (int level = 0; level < 6; ++level) {
                 Files(s, path, 0, 4, 43 + static_cast<uint32_t>(level));
                 s.CreateFolder(path + "/Empty " + std::to_string(level));
                 SubFolders(s, path, 3, 2, 50 + static_cast<uint32_t>(level));
                 Files(s, path + "/Next", 0, 2, 60 + static_cast<uint32_t>(level));
                 Files(s, path, 4, 3, 70 + static_cast<uint32_t>(level));
                 path += "/Next";
             }
         },
         nullptr, "/D", false, "26cd60431b9cb1b9e5aa943e58e62ab34e6ee52b510c47d89f778705c742733d"},
        {"thousands of empty sub-folders over many blocks", [](Storage& s) { SubFolders(s, "/D", 2500, 0, 80); },
         nullptr, "/D", false, "e0189f475500102bcbb25bf529a0bbb1738e411101afcc542f114b9d5d66615d"},
        {"sub-folders and a free list that is not empty",
         [](Storage& s) {
             Files(s, "/Other", 0, 150, 81);
             SubFolders(s, "/D", 60, 4, 82);
             Put(s, "/Big", 30000);
             for (const auto& name : s.ListFiles("/Other"))
                 if (name.size() % 2 == 1) s.Delete("/Other/" + name);
             s.Delete("/Big");
         },
         nullptr, "/D", false, "14a51516da2caed440f2bea15de9e79041c7b5dd2e47bfe5e3f35fbd8dd78853"},
        {"sub-folders inside an outer transaction",
         [](Storage& s) { SubFolders(s, "/D", 80, 3, 83); Files(s, "/D", 0, 40, 84); Files(s, "/Keep", 0, 5, 85); },
         nullptr, "/D", true, "5495667053e528e728fcd719763d5bfeeaa24ad0099e724cbc627615ee989261"},
        {"the root's sub-folders",
         [](Storage& s) { Files(s, "", 0, 30, 86); SubFolders(s, "", 40, 3, 87); Files(s, "", 30, 20, 88); }, nullptr,
         "/", false, "3733cc7b248e7145d7fabd5c3b792a26ce98f23e51d03a08425eb0e5605dd7e5"},
        {"a deep folder of sub-folders, beside siblings",
         [](Storage& s) {
             SubFolders(s, "/P/Q", 30, 2, 89);
             SubFolders(s, "/P/Q/D", 50, 3, 90);
             Files(s, "/P/Q/D", 0, 30, 91);
             Files(s, "/P", 0, 20, 92);
         },
         nullptr, "/P/Q/D/", false, "3b1e36fcbc74fd6d0375e2f2a00da7170df1844a5dc6b2e6a9becc80a76e4205"},
        {"8-bit sub-folders, claimed sizes", none, SubFoldersImage, "/D", false, "9b3012840bbe6d4d161bbd7bcff44cb783887868377072f0b77f68a8512f92da"},
        {"8-bit sub-folders inside an outer transaction", none, SubFoldersImage, "/D", true, "15bed5c15aa2a481ad2ca863bc60d3571a8cb0f32b84088bdc6b72bc4a0f869c"},
    };
    for (const Shape& shape : shapes) EXPECT_EQ(DigestAfterDelete(shape), shape.digest) << shape.name;
}

TEST(FolderDelete, AFolderThatCannotBeReadStopsTheDeleteWhereTheOneEntryAtATimeDeleteStopped) {
    // What was deleted before the read error is committed, every folder on the way written back as
    // far as it was emptied; deleting again goes on from there. The library after the error, after the
    // second delete and after the close has the bytes the one-by-one delete left.
    struct Case {
        const char* parent;
        const char* unreadable;
        const char* digest;
    };
    const Case cases[] = {
        {"/D", "Sub 30", "bdc6496199f3eda12ec859034e73e2a60a8019278bbf5334ca47b514527deefc"},
        {"/D/Sub 45", "Inner", "e3440aaede0af3e2efe4a79aeebfd6e1cf562695004e52e7b7435ee1392abc97"},
        {"/D/Sub 10/Inner", "Deepest", "50016ac4cec2b4838e66f59a58dfa60d90877ccf5b72b479175fd42cf7f67244"},
    };
    for (const Case& c : cases) {
        uint32_t block = 0;
        {
            MemoryLibrary lib(SubFoldersImage());
            for (const auto& entry : lib.storage->ListEntries(c.parent))
                if (entry.name == c.unreadable) block = entry.firstBlock;
        }
        ASSERT_NE(block, 0u) << c.unreadable;
        FaultStream stream(SubFoldersImage());
        auto storage = CreateStorage();
        storage->Initialize(stream);
        ASSERT_EQ(storage->Damage(), "");
        const int64_t from = int64_t{block} * 1024;
        stream.failReadIf = [from](int64_t position, int64_t count) { return position < from + 1024 && position + count > from; };
        Sha256 digest;
        EXPECT_ANY_THROW(storage->Delete("/D")) << c.unreadable;
        EXPECT_TRUE(stream.failed) << c.unreadable;
        Add(digest, stream.Bytes());
        storage->Delete("/D");
        EXPECT_FALSE(storage->FolderExists("/D")) << c.unreadable;
        Add(digest, stream.Bytes());
        storage->Close();
        Add(digest, stream.Bytes());
        EXPECT_EQ(digest.HexDigest(), c.digest) << c.unreadable;
    }
}

/*
 * Builds the fixtures tests open as damaged or extreme libraries, each with a name, whether it is
 * damaged, the paths whose contents must still read back, one path to try, and an estimated block
 * count. Some are laid out record by record through LibraryImage; the rest start from one library
 * written by the storage engine into memory, then have a single word overwritten. WriteTo writes
 * either form to a file, and HostileLibraries gathers all of them in a fixed order.
 */
#include "tests/support/hostile_libraries.h"

#include <fstream>
#include <functional>
#include <stdexcept>
#include <string_view>

#include "library/little_endian.h"
#include "platform/memory_stream.h"
#include "storage/storage.h"

namespace vbm::test_support {

namespace {

using Root = LibraryImage;

constexpr uint32_t kGroupSpan = 257;

// Header, table blocks and the data blocks the chains use.
int64_t ImageBlocks(const LibraryImage& image, uint64_t length) {
    const int64_t used = image.UsedBlocks();
    // With a sparse length the groups cover the whole file: 1 GiB gives 1073741824 / 1024 / 257 =
    // 4080, plus one, 4081 groups; otherwise one group per 256 used blocks, so 10 used blocks give
    // 1 + 1 + 10 = 12.
    const int64_t groups = length > 0 ? static_cast<int64_t>(length / 1024 / kGroupSpan + 1) : used / 256 + 1;
    return 1 + groups + used;
}

HostileLibrary FromImage(std::string name, bool damaged, LibraryImage image, uint64_t length = 0) {
    HostileLibrary h;
    h.name = std::move(name);
    h.damaged = damaged;
    // The length is set before counting, and ImageBlocks gets the same length, so a sparse file is
    // sized by its length rather than by its few used blocks.
    if (length > 0) image.SetFileLength(length);
    h.blocks = ImageBlocks(image, length);
    h.image = std::move(image);
    return h;
}

// Pieces joined by appending (GCC 12 at -O3 warns wrongly about "literal" + std::string).
std::string Cat(std::initializer_list<std::string_view> pieces) {
    std::string s;
    for (const std::string_view piece : pieces) s.append(piece);
    return s;
}

std::string Repeat(const std::string& piece, int times) {
    std::string s;
    for (int i = 0; i < times; ++i) s += piece;
    return s;
}

// ---- shapes written byte by byte ------------------------------------------------------------------

const std::string kTop = "the top snippet\n";

HostileLibrary SharedSubFolders(int levels) {
    // Each level's two records name the one folder of the next level: 2^levels paths to the bottom.
    LibraryImage image;
    image.AddFile(Root::kRoot, "top", kTop);
    auto level = image.AddFolder(Root::kRoot, "s");
    for (int i = 0; i < levels; ++i) {
        const auto next = image.AddFolder(level, "a");
        image.AddFolderLink(level, "b", next);
        level = next;
    }
    image.AddFile(level, "f", "at the bottom");
    HostileLibrary h = FromImage("shared sub-folders", true, std::move(image));
    h.intact = {{"/top", kTop}};
    // With 3 levels this is "/s/a/a/a/f", the path through the a records among the 8 that reach f.
    h.someFile = Cat({"/s", Repeat("/a", levels), "/f"});
    return h;
}

// What claims a size its short chain cannot hold, in a sparse file of `length` bytes.
enum class Claimer { Root, Folder, File };

HostileLibrary OversizedClaim(Claimer who, uint64_t length) {
    constexpr uint32_t kClaim = 2000000000u;
    LibraryImage image;
    image.AddFile(Root::kRoot, "top", kTop);
    const auto folder = image.AddFolder(Root::kRoot, "folder");
    const auto file = image.AddFile(folder, "file", std::string(1500, 'f'));
    const char* what = "";
    switch (who) {
        case Claimer::Root:
            image.ClaimFolderSize(Root::kRoot, kClaim);
            what = "the root folder claims 2 GB in a sparse file";
            break;
        case Claimer::Folder:
            image.ClaimFolderSize(folder, kClaim);
            what = "a folder claims 2 GB in a sparse file";
            break;
        case Claimer::File:
            image.ClaimFileSize(file, kClaim);
            what = "a file claims 2 GB in a sparse file";
            break;
    }
    HostileLibrary h = FromImage(what, true, std::move(image), length);
    // When the root itself claims the size no path is listed as intact; otherwise "/top" must
    // still read.
    if (who != Claimer::Root) h.intact = {{"/top", kTop}};
    h.someFile = "/folder/file";
    return h;
}

HostileLibrary OneChainManyRecords(int records) {
    LibraryImage image;
    image.AddFile(Root::kRoot, "top", kTop);
    const auto many = image.AddFolder(Root::kRoot, "many");
    const auto one = image.AddFile(many, "one", std::string(3000, 'o'));
    // Starts at 1 because "one" is the first record: records = 4 gives "one" and "same 1" to "same
    // 3", all naming one chain, and someFile is "/many/same 3".
    for (int i = 1; i < records; ++i) image.AddFileLink(many, Cat({"same ", std::to_string(i)}), one);
    HostileLibrary h = FromImage("one folder whose records all name one chain", true, std::move(image));
    h.intact = {{"/top", kTop}};
    h.someFile = Cat({"/many/same ", std::to_string(records - 1)});
    return h;
}

HostileLibrary FolderCycles() {
    LibraryImage image;
    image.AddFile(Root::kRoot, "top", kTop);
    const auto a = image.AddFolder(Root::kRoot, "a");
    const auto b = image.AddFolder(a, "b");
    image.AddFile(b, "f", "in b");
    image.AddFolderLink(b, "back to a", a);
    image.AddFolderLink(a, "back to the root", Root::kRoot);
    HostileLibrary h = FromImage("folders naming their own ancestors", true, std::move(image));
    h.intact = {{"/top", kTop}};
    // The path passes through the "back to a" link twice before reaching f.
    h.someFile = "/a/back to a/b/back to a/b/f";
    return h;
}

HostileLibrary CaseVariants() {
    LibraryImage image;
    image.AddFile(Root::kRoot, "top", kTop);
    image.AddFile(Root::kRoot, "Note", "the first note");
    image.AddFile(Root::kRoot, "NOTE", "the second note");
    HostileLibrary h = FromImage("two names that differ only in letter case", true, std::move(image));
    h.intact = {{"/top", kTop}};
    h.someFile = "/NOTE";
    return h;
}

// ---- libraries made by the engine, one word changed -------------------------------------------------

size_t EntryOffset(uint32_t block) {
    // Block 2 gives group 0, entry 1 and offset 1024; block 259 gives group 1, entry 1 and offset
    // (257 + 1) × 1024 = 264192.
    const uint32_t group = (block - 1) / kGroupSpan, entry = (block - 1) % kGroupSpan;
    return (static_cast<size_t>(group) * kGroupSpan + 1) * 1024 + 4 * (entry - 1);
}

uint32_t Next(const std::vector<uint8_t>& bytes, uint32_t block) {
    return library::Le32(bytes.data() + EntryOffset(block));
}

void SetNext(std::vector<uint8_t>& bytes, uint32_t block, uint32_t next) {
    library::PutLe32(bytes.data() + EntryOffset(block), next);
}

void SetWord(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
    library::PutLe32(bytes.data() + at, value);
}

const std::map<std::string, std::string>& EngineContents() {
    static const std::map<std::string, std::string> contents = {
        {"/keep1", std::string(2700, '1')},
        {"/A/x", std::string(2000, 'x')},
        {"/B/y", std::string(2000, 'y')},
        {"/keep2", "keep two  "},
    };
    return contents;
}

// The library every patched fixture starts from, and the first block of each snippet's chain.
struct EngineLibrary {
    std::vector<uint8_t> bytes;
    std::map<std::string, uint32_t> first;
};

EngineLibrary MakeEngineLibrary() {
    platform::MemoryStream stream;
    EngineLibrary made;
    auto storage = storage::CreateStorage();
    storage->Initialize(stream);
    for (const auto& [path, content] : EngineContents()) {
        auto f = storage->OpenFile(path, platform::OpenMode::Create);
        f->WriteBuffer(content.data(), static_cast<int64_t>(content.size()));
    }
    // Keys are folder plus entry name, such as "/A/" + "x" = "/A/x", matching EngineContents, so
    // each snippet's first block can be looked up by its path.
    for (const char* folder : {"/", "/A/", "/B/"})
        for (const auto& e : storage->ListEntries(folder)) made.first[folder + e.name] = e.firstBlock;
    // The bytes are copied only after Close, so whatever Close writes is in the image.
    storage->Close();
    made.bytes = stream.Bytes();
    return made;
}

HostileLibrary Patched(const EngineLibrary& base, std::string name, const std::vector<std::string>& intact,
                       const std::function<void(std::vector<uint8_t>&)>& patch) {
    HostileLibrary h;
    h.name = std::move(name);
    h.damaged = true;
    h.bytes = base.bytes;
    patch(h.bytes);
    // at throws on a path not in EngineContents, so intact may only name the four snippets.
    for (const auto& path : intact) h.intact[path] = EngineContents().at(path);
    h.someFile = "/keep1";
    // A 6144-byte file, for example, gives 6144 / 1024 + 1 = 7.
    h.blocks = static_cast<int64_t>(h.bytes.size() / 1024 + 1);
    return h;
}

}  // namespace

void HostileLibrary::WriteTo(const std::string& fileName) const {
    // A fixture built through LibraryImage writes through it; bytes are used only when no image is
    // set.
    if (image) return image->WriteTo(fileName);
    std::ofstream out(fileName, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + fileName);
}

HostileLibrary DeepLibrary(int levels) {
    LibraryImage image;
    image.AddFile(Root::kRoot, "top", kTop);
    const auto bottom = image.AddNestedFolders(Root::kRoot, "d", levels);
    image.AddFile(bottom, "leaf", "at the bottom");
    HostileLibrary h = FromImage(Cat({"a valid library nested ", std::to_string(levels), " levels deep"}), false,
                                 std::move(image));
    h.someFile = Cat({Repeat("/d", levels), "/leaf"});
    h.intact = {{"/top", kTop}, {h.someFile, "at the bottom"}};
    return h;
}

HostileLibrary WideLibrary(int entries) {
    LibraryImage image;
    image.AddFile(Root::kRoot, "top", kTop);
    const auto wide = image.AddFolder(Root::kRoot, "wide");
    for (int i = 0; i < entries; ++i) image.AddFile(wide, Cat({"snippet ", std::to_string(i)}), Cat({"n", std::to_string(i)}));
    HostileLibrary h = FromImage(Cat({"a valid folder of ", std::to_string(entries), " entries"}), false, std::move(image));
    // entries = 3 makes "snippet 0" to "snippet 2" holding "n0" to "n2", and the last,
    // "/wide/snippet 2" with "n2", is the one checked.
    h.someFile = Cat({"/wide/snippet ", std::to_string(entries - 1)});
    h.intact = {{"/top", kTop}, {h.someFile, Cat({"n", std::to_string(entries - 1)})}};
    return h;
}

std::vector<HostileLibrary> HostileLibraries(const HostileSizes& sizes) {
    std::vector<HostileLibrary> all;
    all.push_back(DeepLibrary(sizes.deep));
    all.push_back(WideLibrary(sizes.wide));
    all.push_back(SharedSubFolders(sizes.sharedLevels));
    all.push_back(OversizedClaim(Claimer::Root, sizes.sparseLength));
    all.push_back(OversizedClaim(Claimer::Folder, sizes.sparseLength));
    all.push_back(OversizedClaim(Claimer::File, sizes.sparseLength));
    all.push_back(OneChainManyRecords(sizes.oneChain));
    all.push_back(FolderCycles());
    all.push_back(CaseVariants());

    // The engine library is built once here and copied by each Patched call; at throws if a
    // snippet has no listed entry.
    const EngineLibrary base = MakeEngineLibrary();
    const uint32_t keep1 = base.first.at("/keep1");
    const uint32_t x = base.first.at("/A/x"), y = base.first.at("/B/y");
    all.push_back(Patched(base, "the free-list head on a used block", {"/A/x", "/B/y", "/keep2"},
                          [&](auto& b) { SetWord(b, 1008, keep1); }));
    all.push_back(Patched(base, "the free-list head on the root folder's block", {"/A/x", "/B/y", "/keep2"},
                          [&](auto& b) { SetWord(b, 1008, 2); }));
    all.push_back(Patched(base, "two chains whose tails run together", {"/keep1", "/keep2"},
                          [&](auto& b) { SetNext(b, Next(b, x), Next(b, y)); }));
    all.push_back(Patched(base, "a free list running into a used chain", {"/A/x", "/B/y"}, [&](auto& b) {
        // Walks the free list from its head to the block whose next is 0, then links that block to
        // keep1's first block.
        uint32_t last = library::Le32(b.data() + 1008);
        while (Next(b, last) != 0) last = Next(b, last);
        SetNext(b, last, keep1);
    }));
    all.push_back(Patched(base, "a chain that loops", {"/A/x", "/B/y", "/keep2"},
                          [&](auto& b) { SetNext(b, Next(b, Next(b, keep1)), keep1); }));
    all.push_back(Patched(base, "a table entry outside the table", {"/A/x", "/keep2"},
                          [&](auto& b) { SetNext(b, keep1, 900000); }));
    return all;
}

}  // namespace vbm::test_support

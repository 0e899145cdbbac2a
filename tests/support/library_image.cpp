/*
 * Lays out a library image and serializes it. Plan gives every chain a run of consecutive
 * data-block ordinals and fills in the folder records. Emit turns that plan into the header, one
 * table block per group and the non-zero data. Bytes, WriteTo and String differ only in where
 * Emit's runs land. Plan is rebuilt from the recorded folders and files on every query, so the Add
 * and Claim calls may come in any order before output.
 */
#include "tests/support/library_image.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "library/little_endian.h"
#include "platform/text.h"

namespace vbm::test_support {

using library::PutLe16;
using library::PutLe32;

namespace {

// A group is one table block followed by kGroupBlocks data blocks, spanning kGroupSpan blocks:
// block 0 is the header, group g's table is block g*257+1 and its data starts at g*257+2.
// kMaxGroups caps how far a set file length can grow the table.
constexpr uint32_t kBlockSize = 1024;
constexpr uint32_t kGroupSpan = 257;
constexpr uint32_t kGroupBlocks = 256;
constexpr uint64_t kMaxGroups = 8160;

// Rounds up, and an empty content still takes one block: 0 -> 1, 1024 -> 1, 1025 -> 2.
uint32_t BlocksFor(uint64_t size) {
    return size == 0 ? 1 : static_cast<uint32_t>((size - 1) / kBlockSize + 1);
}

// The block of the k-th data block (from 0).
uint32_t BlockOf(uint32_t k) {
    // Skips the header and one table block per group: ordinal 0 -> block 2, 255 -> 257, 256 ->
    // 259, because block 258 is group 1's table.
    return (k / kGroupBlocks) * kGroupSpan + 2 + k % kGroupBlocks;
}

// A 16-bit length word plus the 8-bit characters or the UTF-16 units; lengths above 0x7FFF are
// refused because the word's top bit tells the two forms apart.
size_t EncodedNameSize(const std::string& name, LibraryImage::NameForm form) {
    if (form == LibraryImage::NameForm::EightBit) {
        if (name.size() > 0x7FFF) throw std::invalid_argument("name too long");
        return 2 + name.size();
    }
    const size_t units = platform::Utf16Length(name);
    if (units > 0x7FFF) throw std::invalid_argument("name too long");
    return 2 + 2 * units;
}

// Sets the length word's top bit only for the UTF-16 form, writes the units little-endian, and
// returns the byte after the name, where the record's three words go.
uint8_t* EncodeName(uint8_t* out, const std::string& name, LibraryImage::NameForm form) {
    if (form == LibraryImage::NameForm::EightBit) {
        PutLe16(out, static_cast<uint16_t>(name.size()));
        std::memcpy(out + 2, name.data(), name.size());
        return out + 2 + name.size();
    }
    const std::u16string units = platform::Utf8ToUtf16(name);
    PutLe16(out, static_cast<uint16_t>(units.size() | 0x8000));
    for (size_t i = 0; i < units.size(); ++i) PutLe16(out + 2 + 2 * i, static_cast<uint16_t>(units[i]));
    return out + 2 + 2 * units.size();
}

// Emit uses this to leave runs of zeros unwritten, which makes them holes in a file written by
// WriteTo.
bool AllZero(const uint8_t* p, size_t n) {
    return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

}  // namespace

// Index 0 is the root, kRoot, which no record names unless a link points at it.
LibraryImage::LibraryImage() : folders_(1) {}

LibraryImage::Folder LibraryImage::AddFolder(Folder parent, const std::string& name, NameForm form) {
    const auto folder = static_cast<Folder>(folders_.size());
    folders_.emplace_back();
    // Flags 1 marks a folder record; target is the new folder's index into folders_.
    folders_.at(parent).records.push_back({name, form, 1, folder});
    return folder;
}

LibraryImage::File LibraryImage::AddFile(Folder parent, const std::string& name, const std::string& content,
                                         NameForm form) {
    // No claim yet (-1); the record, flags 0, takes the file's index into files_.
    files_.push_back({content, -1});
    const auto file = static_cast<File>(files_.size() - 1);
    folders_.at(parent).records.push_back({name, form, 0, file});
    return file;
}

void LibraryImage::AddFolderLink(Folder parent, const std::string& name, Folder target) {
    // at() only checks that target exists; nothing stops target from being parent or an ancestor,
    // which is how cycles are made. Link records always use the UTF-16 name form.
    folders_.at(target);
    folders_.at(parent).records.push_back({name, NameForm::Utf16, 1, target});
}

void LibraryImage::AddFileLink(Folder parent, const std::string& name, File target) {
    // The new record names the same file index, so both records list one first block and one size.
    files_.at(target);
    folders_.at(parent).records.push_back({name, NameForm::Utf16, 0, target});
}

LibraryImage::File LibraryImage::AddAttributes(Folder parent, const std::string& name,
                                               const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string content;
    // Each text becomes a 32-bit little-endian count of UTF-16 units with the top bit set,
    // followed by the units low byte first; "ab" gives 02 00 00 80 61 00 62 00.
    const auto put = [&](const std::string& text) {
        const std::u16string units = platform::Utf8ToUtf16(text);
        uint8_t header[4];
        PutLe32(header, static_cast<uint32_t>(units.size()) | 0x80000000u);
        content.append(reinterpret_cast<const char*>(header), 4);
        for (const char16_t u : units) {
            content += static_cast<char>(u & 0xFF);
            content += static_cast<char>(u >> 8);
        }
    };
    for (const auto& [attribute, value] : pairs) {
        put(attribute);
        put(value);
    }
    // The empty text, a count word alone (0x80000000), ends the pairs.
    put("");
    files_.push_back({content, -1});
    const auto file = static_cast<File>(files_.size() - 1);
    // The root's attributes are reached through the header, not a record; a second call here
    // replaces the index, and the earlier content gets an ordinary chain of its own.
    if (parent == kRoot && name.empty())
        rootAttributes_ = file;
    else
        folders_.at(parent).records.push_back({name, NameForm::Utf16, 2, file});
    return file;
}

LibraryImage::Folder LibraryImage::AddNestedFolders(Folder parent, const std::string& name, int depth) {
    // Each level goes under the one before; a depth of 0 or less returns parent.
    for (int i = 0; i < depth; ++i) parent = AddFolder(parent, name);
    return parent;
}

void LibraryImage::ClaimFolderSize(Folder folder, uint32_t size) {
    // Stored widened to int64_t so that -1 can mean unset; the chain's length still follows the
    // real content.
    folders_.at(folder).claim = size;
}

void LibraryImage::ClaimFileSize(File file, uint32_t size) {
    files_.at(file).claim = size;
}

uint32_t LibraryImage::FolderSize(const Layout& l, Folder folder) const {
    // A folder's content length is known only after Plan sizes it, hence the Layout argument.
    const int64_t claim = folders_[folder].claim;
    return claim >= 0 ? static_cast<uint32_t>(claim) : static_cast<uint32_t>(l.contents[folder].size());
}

uint32_t LibraryImage::FileSize(File file) const {
    const int64_t claim = files_[file].claim;
    return claim >= 0 ? static_cast<uint32_t>(claim) : static_cast<uint32_t>(files_[file].content.size());
}

LibraryImage::Layout LibraryImage::Plan() const {
    Layout l;
    l.contents.resize(folders_.size());
    for (size_t f = 0; f < folders_.size(); ++f) {
        // Each record is its encoded name plus three 32-bit words (flags, first block, size), and
        // 2 extra bytes stay zero after the last record. One UTF-16 record named "ab" gives 2 + 6
        // + 12 = 20 bytes, one block.
        size_t size = 2;
        for (const Record& r : folders_[f].records) size += EncodedNameSize(r.name, r.form) + 12;
        l.contents[f].assign(size, 0);
    }
    l.folderFirst.resize(folders_.size());
    l.fileFirst.resize(files_.size());
    // Ordinals follow a fixed order: the root folder at 0 (block 2), then the root's attributes
    // (one empty block when there are none), then the other folders, then the files.
    l.folderFirst[0] = l.taken;
    l.taken += BlocksFor(l.contents[0].size());
    l.rootAttributes = l.taken;
    l.taken += rootAttributes_ >= 0 ? BlocksFor(files_[static_cast<size_t>(rootAttributes_)].content.size()) : 1;
    for (size_t f = 1; f < folders_.size(); ++f) {
        l.folderFirst[f] = l.taken;
        l.taken += BlocksFor(l.contents[f].size());
    }
    for (size_t i = 0; i < files_.size(); ++i) {
        // The root's attribute content already has its ordinal, so it gets no second chain.
        if (static_cast<int64_t>(i) == rootAttributes_) {
            l.fileFirst[i] = l.rootAttributes;
            continue;
        }
        l.fileFirst[i] = l.taken;
        l.taken += BlocksFor(files_[i].content.size());
    }
    // A second pass, because a record may name a folder or file whose ordinal comes later than its
    // parent's.
    for (size_t f = 0; f < folders_.size(); ++f) {
        uint8_t* p = l.contents[f].data();
        for (const Record& r : folders_[f].records) {
            p = EncodeName(p, r.name, r.form);
            const bool folder = r.flags == 1;
            PutLe32(p, r.flags);
            PutLe32(p + 4, BlockOf(folder ? l.folderFirst[r.target] : l.fileFirst[r.target]));
            // Claims take precedence; a folder's real size is its content length from the first
            // pass, which filling records does not change.
            PutLe32(p + 8, folder ? FolderSize(l, r.target) : FileSize(r.target));
            p += 12;
        }
    }
    return l;
}

// Each of these three calls runs a full Plan, so calling them in a loop over a large image repeats
// the whole layout.
uint32_t LibraryImage::FirstBlock(Folder folder) const {
    return BlockOf(Plan().folderFirst.at(folder));
}

uint32_t LibraryImage::FileFirstBlock(File file) const {
    return BlockOf(Plan().fileFirst.at(file));
}

uint32_t LibraryImage::UsedBlocks() const {
    return Plan().taken;
}

template <class Put>
uint64_t LibraryImage::Emit(const Put& put) const {
    const Layout l = Plan();
    // taken is at least 2 (the root folder and the root attributes), so this cannot wrap; length
    // ends at the last used data block, e.g. taken 2 -> block 3 -> 4096 bytes.
    const uint64_t neededGroups = (l.taken - 1) / kGroupBlocks + 1;
    uint64_t groups = neededGroups;
    uint64_t length = uint64_t(BlockOf(l.taken - 1) + 1) * kBlockSize;
    if (length_ > 0) {
        // Every group whose table block lies wholly inside the file.
        const uint64_t whole = length_ / kBlockSize;
        // Group g's table block, g*257+1, lies inside `whole` blocks when g <= (whole-2)/257. For
        // example, 48 KB gives 48 blocks and one group, and 16 MB gives 16384 blocks and 64
        // groups.
        const uint64_t inside = whole < 2 ? 0 : (whole - 2) / kGroupSpan + 1;
        groups = std::min<uint64_t>(std::max(groups, inside), kMaxGroups);
        length = std::max(length, length_);
    }
    // Every ordinal below dataBlocks has a table entry, and those from taken on form the free
    // list.
    const uint32_t dataBlocks = static_cast<uint32_t>(groups * kGroupBlocks);

    // The chains in allocation order: (first ordinal, content, content length).
    struct Chain {
        uint32_t first;
        const uint8_t* data;
        size_t size;
    };
    std::vector<Chain> chains;
    // This is the same order in which Plan hands out ordinals, so the chains stay sorted for the
    // forward walk below. A missing root attribute file is an empty chain with its one block.
    chains.push_back({l.folderFirst[0], l.contents[0].data(), l.contents[0].size()});
    if (rootAttributes_ >= 0) {
        const std::string& content = files_[static_cast<size_t>(rootAttributes_)].content;
        chains.push_back({l.rootAttributes, reinterpret_cast<const uint8_t*>(content.data()), content.size()});
    } else {
        chains.push_back({l.rootAttributes, nullptr, 0});
    }
    for (size_t f = 1; f < folders_.size(); ++f)
        chains.push_back({l.folderFirst[f], l.contents[f].data(), l.contents[f].size()});
    for (size_t i = 0; i < files_.size(); ++i)
        if (static_cast<int64_t>(i) != rootAttributes_)
            chains.push_back({l.fileFirst[i], reinterpret_cast<const uint8_t*>(files_[i].content.data()),
                          files_[i].content.size()});
    // Per used ordinal: whether it ends its chain.
    std::vector<bool> last(l.taken, false);
    // Marks each chain's final ordinal, which gets a 0 link in the table.
    for (const Chain& c : chains) last[c.first + BlocksFor(c.size) - 1] = true;

    std::vector<uint8_t> block(kBlockSize);
    std::memset(block.data(), 0, kBlockSize);
    static const char kSignature[] = "QzStructuredStorage file\r\n\x1a";
    std::memcpy(block.data(), kSignature, 28);
    std::memset(block.data() + 28, ' ', 996 - 28);
    uint8_t* h = block.data();
    // Header words from byte 996: the root attributes' first block and size, a word fixed at 1,
    // the free-list head, the root folder's first block, its size (claims honoured) and the
    // version.
    PutLe32(h + 996, BlockOf(l.rootAttributes));
    PutLe32(h + 1000, rootAttributes_ >= 0 ? FileSize(static_cast<File>(rootAttributes_)) : 0);
    PutLe32(h + 1004, 1);
    // The free-list head is the first ordinal no chain takes, or 0 when every table entry is used.
    PutLe32(h + 1008, l.taken < dataBlocks ? BlockOf(l.taken) : 0);
    PutLe32(h + 1012, BlockOf(l.folderFirst[0]));
    PutLe32(h + 1016, FolderSize(l, kRoot));
    PutLe32(h + 1020, version_);
    put(0, block.data(), kBlockSize);

    size_t chain = 0;
    for (uint32_t g = 0; g < groups; ++g) {
        // The table block: a chain's blocks link to the next ordinal, the free ones ascend.
        for (uint32_t k = 0; k < kGroupBlocks; ++k) {
            const uint32_t o = g * kGroupBlocks + k;
            uint32_t next;
            // Chains are consecutive, so each used block links to the next ordinal's block; free
            // entries ascend, and the last entry of the table ends the list with 0.
            if (o < l.taken)
                next = last[o] ? 0 : BlockOf(o + 1);
            else
                next = o + 1 < dataBlocks ? BlockOf(o + 1) : 0;
            PutLe32(block.data() + 4 * k, next);
        }
        // Writing group g's table before its data keeps the offsets handed to put rising.
        put(uint64_t(g * kGroupSpan + 1) * kBlockSize, block.data(), kBlockSize);
        // The data of the chains in this group.
        for (uint32_t k = 0; k < kGroupBlocks; ++k) {
            const uint32_t o = g * kGroupBlocks + k;
            if (o >= l.taken) break;
            while (o >= chains[chain].first + BlocksFor(chains[chain].size)) ++chain;
            const Chain& c = chains[chain];
            const size_t from = size_t(o - c.first) * kBlockSize;
            // Only an empty chain's block lies past its content, and it is left unwritten, like
            // all-zero runs.
            if (from >= c.size) continue;
            // A chain's last block may be short; the rest reads as zeros, from the buffer's
            // padding or the file's length.
            const size_t n = std::min<size_t>(kBlockSize, c.size - from);
            if (!AllZero(c.data + from, n)) put(uint64_t(BlockOf(o)) * kBlockSize, c.data + from, n);
        }
    }
    return length;
}

std::vector<uint8_t> LibraryImage::Bytes() const {
    std::vector<uint8_t> bytes;
    const uint64_t length = Emit([&](uint64_t offset, const uint8_t* data, size_t n) {
        // Grows the buffer zero-filled to each run's end; the final resize pads it to Emit's
        // length, such as a set file length beyond the last chain.
        if (bytes.size() < offset + n) bytes.resize(offset + n, 0);
        std::memcpy(bytes.data() + offset, data, n);
    });
    bytes.resize(length, 0);
    return bytes;
}

void LibraryImage::WriteTo(const std::string& fileName) const {
    // O_TRUNC empties an existing file, so blocks never written become holes instead of keeping
    // old bytes.
    const int fd = ::open(fileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + fileName + ": " + std::strerror(errno));
    std::string failure;
    const uint64_t length = Emit([&](uint64_t offset, const uint8_t* data, size_t n) {
        // After the first failed or short write, the remaining runs are skipped, and the error
        // text is kept for the exception thrown after close.
        if (!failure.empty()) return;
        if (::pwrite(fd, data, n, static_cast<off_t>(offset)) != static_cast<ssize_t>(n))
            failure = std::strerror(errno);
    });
    // Extends the file to its full length without writing, which keeps the zero tail sparse.
    if (failure.empty() && ::ftruncate(fd, static_cast<off_t>(length)) != 0) failure = std::strerror(errno);
    ::close(fd);
    if (!failure.empty()) throw std::runtime_error("cannot write " + fileName + ": " + failure);
}

std::vector<std::vector<LibraryImage::Listed>> LibraryImage::Listings() const {
    const Layout l = Plan();
    std::vector<std::vector<Listed>> listings(folders_.size());
    for (size_t f = 0; f < folders_.size(); ++f)
        for (const Record& r : folders_[f].records) {
            if (r.flags == 2) continue;  // attribute entries are not listed
            Listed e;
            // 8-bit names are converted to UTF-8 for the listing; block and size are the same
            // words Plan writes into the record.
            e.listing.name = r.form == NameForm::EightBit ? platform::EightBitToUtf8(r.name) : r.name;
            const bool folder = r.flags == 1;
            e.listing.kind = folder ? storage::EntryKind::Folder : storage::EntryKind::File;
            e.listing.firstBlock = BlockOf(folder ? l.folderFirst[r.target] : l.fileFirst[r.target]);
            e.listing.size = folder ? FolderSize(l, r.target) : FileSize(r.target);
            // Meaningful only for folder records; ImageStorage's Resolve follows it.
            e.folder = folder ? r.target : 0;
            listings[f].push_back(std::move(e));
        }
    return listings;
}

std::string LibraryImage::String() const {
    // Builds the whole image in memory, unlike WriteTo.
    const std::vector<uint8_t> bytes = Bytes();
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace vbm::test_support

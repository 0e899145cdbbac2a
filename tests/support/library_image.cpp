#include "tests/support/library_image.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "library/little_endian.h"
#include "platform/text.h"

namespace vbm::test_support {

using library::PutLe16;
using library::PutLe32;

namespace {

constexpr uint32_t kBlockSize = 1024;
constexpr uint32_t kGroupSpan = 257;
constexpr uint32_t kGroupBlocks = 256;

uint32_t BlocksFor(uint64_t size) {
    return size == 0 ? 1 : static_cast<uint32_t>((size - 1) / kBlockSize + 1);
}

// The block of the k-th data block (from 0).
uint32_t BlockOf(uint32_t k) {
    return (k / kGroupBlocks) * kGroupSpan + 2 + k % kGroupBlocks;
}

std::vector<uint8_t> EncodeName(const std::string& name, LibraryImage::NameForm form) {
    std::vector<uint8_t> out;
    if (form == LibraryImage::NameForm::EightBit) {
        if (name.size() > 0x7FFF) throw std::invalid_argument("name too long");
        out.resize(2 + name.size());
        PutLe16(out.data(), static_cast<uint16_t>(name.size()));
        std::memcpy(out.data() + 2, name.data(), name.size());
        return out;
    }
    const std::u16string units = platform::Utf8ToUtf16(name);
    if (units.size() > 0x7FFF) throw std::invalid_argument("name too long");
    out.resize(2 + 2 * units.size());
    PutLe16(out.data(), static_cast<uint16_t>(units.size() | 0x8000));
    for (size_t i = 0; i < units.size(); ++i) PutLe16(out.data() + 2 + 2 * i, static_cast<uint16_t>(units[i]));
    return out;
}

}  // namespace

LibraryImage::LibraryImage() : folders_(1) {}

LibraryImage::Folder LibraryImage::AddFolder(Folder parent, const std::string& name, NameForm form) {
    const auto folder = static_cast<Folder>(folders_.size());
    folders_.emplace_back();
    folders_.at(parent).records.push_back({name, form, 1, folder});
    return folder;
}

void LibraryImage::AddFile(Folder parent, const std::string& name, const std::string& content, NameForm form) {
    files_.push_back(content);
    folders_.at(parent).records.push_back({name, form, 0, static_cast<uint32_t>(files_.size() - 1)});
}

void LibraryImage::AddFolderLink(Folder parent, const std::string& name, Folder target) {
    folders_.at(target);
    folders_.at(parent).records.push_back({name, NameForm::Utf16, 1, target});
}

LibraryImage::Folder LibraryImage::AddNestedFolders(Folder parent, const std::string& name, int depth) {
    for (int i = 0; i < depth; ++i) parent = AddFolder(parent, name);
    return parent;
}

LibraryImage::Layout LibraryImage::Plan() const {
    Layout l;
    l.contents.resize(folders_.size());
    l.names.resize(folders_.size());
    for (size_t f = 0; f < folders_.size(); ++f) {
        size_t size = 2;
        for (const Record& r : folders_[f].records) {
            l.names[f].push_back(EncodeName(r.name, r.form));
            size += l.names[f].back().size() + 12;
        }
        l.contents[f].assign(size, 0);
    }
    l.folderFirst.resize(folders_.size());
    l.fileFirst.resize(files_.size());
    l.folderFirst[0] = l.taken;
    l.taken += BlocksFor(l.contents[0].size());
    l.rootAttributes = l.taken++;
    for (size_t f = 1; f < folders_.size(); ++f) {
        l.folderFirst[f] = l.taken;
        l.taken += BlocksFor(l.contents[f].size());
    }
    for (size_t i = 0; i < files_.size(); ++i) {
        l.fileFirst[i] = l.taken;
        l.taken += BlocksFor(files_[i].size());
    }
    return l;
}

uint32_t LibraryImage::FirstBlock(Folder folder) const {
    return BlockOf(Plan().folderFirst.at(folder));
}

std::vector<uint8_t> LibraryImage::Bytes() const {
    Layout l = Plan();
    for (size_t f = 0; f < folders_.size(); ++f) {
        uint8_t* p = l.contents[f].data();
        for (size_t i = 0; i < folders_[f].records.size(); ++i) {
            const Record& r = folders_[f].records[i];
            std::memcpy(p, l.names[f][i].data(), l.names[f][i].size());
            p += l.names[f][i].size();
            const bool folder = r.flags == 1;
            PutLe32(p, r.flags);
            PutLe32(p + 4, BlockOf(folder ? l.folderFirst[r.target] : l.fileFirst[r.target]));
            PutLe32(p + 8, static_cast<uint32_t>(folder ? l.contents[r.target].size() : files_[r.target].size()));
            p += 12;
        }
    }

    std::vector<uint8_t> bytes(size_t(BlockOf(l.taken - 1) + 1) * kBlockSize, 0);
    static const char kSignature[] = "QzStructuredStorage file\r\n\x1a";
    std::memcpy(bytes.data(), kSignature, 28);
    std::memset(bytes.data() + 28, ' ', 996 - 28);
    uint8_t* h = bytes.data();
    PutLe32(h + 996, BlockOf(l.rootAttributes));
    PutLe32(h + 1000, 0);
    PutLe32(h + 1004, 1);
    PutLe32(h + 1012, BlockOf(l.folderFirst[0]));
    PutLe32(h + 1016, static_cast<uint32_t>(l.contents[0].size()));
    PutLe32(h + 1020, version_);

    const auto setNext = [&](uint32_t block, uint32_t next) {
        const uint32_t group = (block - 1) / kGroupSpan, entry = (block - 1) % kGroupSpan;
        PutLe32(bytes.data() + (size_t(group) * kGroupSpan + 1) * kBlockSize + 4 * (entry - 1), next);
    };
    // A chain of consecutive data blocks from ordinal first, holding size bytes of data.
    const auto writeChain = [&](uint32_t first, const uint8_t* data, size_t size) {
        const uint32_t n = BlocksFor(size);
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t block = BlockOf(first + i);
            setNext(block, i + 1 < n ? BlockOf(first + i + 1) : 0);
            const size_t from = size_t(i) * kBlockSize;
            if (from < size)
                std::memcpy(bytes.data() + size_t(block) * kBlockSize, data + from,
                            std::min<size_t>(kBlockSize, size - from));
        }
    };
    for (size_t f = 0; f < folders_.size(); ++f)
        writeChain(l.folderFirst[f], l.contents[f].data(), l.contents[f].size());
    writeChain(l.rootAttributes, nullptr, 0);
    for (size_t i = 0; i < files_.size(); ++i)
        writeChain(l.fileFirst[i], reinterpret_cast<const uint8_t*>(files_[i].data()), files_[i].size());

    // The rest of the last group is free, ascending, beyond the end of the file.
    const uint32_t groupEnd = ((l.taken - 1) / kGroupBlocks + 1) * kGroupBlocks;
    PutLe32(h + 1008, l.taken < groupEnd ? BlockOf(l.taken) : 0);
    for (uint32_t k = l.taken; k < groupEnd; ++k) setNext(BlockOf(k), k + 1 < groupEnd ? BlockOf(k + 1) : 0);
    return bytes;
}

std::vector<std::vector<LibraryImage::Listed>> LibraryImage::Listings() const {
    const Layout l = Plan();
    std::vector<std::vector<Listed>> listings(folders_.size());
    for (size_t f = 0; f < folders_.size(); ++f)
        for (const Record& r : folders_[f].records) {
            Listed e;
            e.listing.name = r.form == NameForm::EightBit ? platform::EightBitToUtf8(r.name) : r.name;
            const bool folder = r.flags == 1;
            e.listing.kind = folder ? storage::EntryKind::Folder : storage::EntryKind::File;
            e.listing.firstBlock = BlockOf(folder ? l.folderFirst[r.target] : l.fileFirst[r.target]);
            e.listing.size = static_cast<uint32_t>(folder ? l.contents[r.target].size() : files_[r.target].size());
            e.folder = folder ? r.target : 0;
            listings[f].push_back(std::move(e));
        }
    return listings;
}

std::string LibraryImage::String() const {
    const std::vector<uint8_t> bytes = Bytes();
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace vbm::test_support

#pragma once
// Library files written byte by byte, without the engine, following docs/FORMAT.md: for structures
// the engine never makes (folder records that share a chain, cycles, names that differ only in
// letter case or that no path can hold, names in the older 8-bit form) and for large ones made in
// one pass (thousands of nested folders, wide folders).
//
// Layout of the image: the header, table blocks as the groups need them, the root folder from block
// 2, the root's empty attribute file after it, then the chains of the other folders in the order they
// were added, then those of the files; each chain a run of consecutive data blocks. The free list is
// the rest of the last group, ascending, beyond the end of the file. Without links and clashing names
// the image is a library the integrity check finds clean.

#include <cstdint>
#include <string>
#include <vector>

#include "storage/storage.h"

namespace vbm::test_support {

class LibraryImage {
public:
    using Folder = uint32_t;
    static constexpr Folder kRoot = 0;
    enum class NameForm { Utf16, EightBit };

    LibraryImage();

    Folder AddFolder(Folder parent, const std::string& name, NameForm form = NameForm::Utf16);
    void AddFile(Folder parent, const std::string& name, const std::string& content, NameForm form = NameForm::Utf16);
    // A folder record in parent that names target's chain: two records sharing one folder's content,
    // or a cycle when target is parent or one of its ancestors (the root included).
    void AddFolderLink(Folder parent, const std::string& name, Folder target);
    // A chain of nested folders named name, depth levels below parent; returns the deepest.
    Folder AddNestedFolders(Folder parent, const std::string& name, int depth);
    // The header's version word (0x02000000 unless set).
    void SetVersion(uint32_t version) { version_ = version; }

    std::vector<uint8_t> Bytes() const;
    std::string String() const;
    // First block of a folder's chain in the image (2 for the root).
    uint32_t FirstBlock(Folder folder) const;

    // Every folder's entries as the engine lists them once it reads Bytes(), each with the folder a
    // folder record names: for answering listings without the engine (image_storage.h).
    struct Listed {
        storage::EntryListing listing;
        Folder folder = 0;
    };
    std::vector<std::vector<Listed>> Listings() const;

private:
    struct Record {
        std::string name;
        NameForm form;
        uint32_t flags;   // 0 plain file, 1 folder
        uint32_t target;  // folders: index into folders_; files: index into files_
    };
    struct FolderData {
        std::vector<Record> records;
    };
    // Where everything goes: folder contents and the first data block (counted from 0 in
    // allocation order) of every chain.
    struct Layout {
        std::vector<std::vector<uint8_t>> contents;  // per folder, records not yet filled in
        std::vector<std::vector<std::vector<uint8_t>>> names;
        std::vector<uint32_t> folderFirst, fileFirst;  // data block ordinals
        uint32_t rootAttributes = 0;
        uint32_t taken = 0;  // data blocks in use
    };
    Layout Plan() const;

    std::vector<FolderData> folders_;
    std::vector<std::string> files_;
    uint32_t version_ = 0x02000000;
};

}  // namespace vbm::test_support

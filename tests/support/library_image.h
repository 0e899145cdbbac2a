#pragma once
// Library files written byte by byte, without the engine, following docs/FORMAT.md: for structures
// the engine never makes (folder records that share a chain, cycles, names that differ only in
// letter case or that no path can hold, names in the older 8-bit form, sizes a short chain cannot
// hold) and for large ones made in one pass (hundreds of thousands of nested folders, wide folders,
// a folder of a million records, a sparse 2 GB file).
//
// Layout of the image: the header, table blocks as the groups need them, the root folder from block
// 2, the root's empty attribute file after it, then the chains of the other folders in the order they
// were added, then those of the files; each chain a run of consecutive data blocks. The free list is
// the rest of the table, ascending: the rest of the last group beyond the end of the file, or, for an
// image given a length (SetFileLength), every data block no chain uses. Without links, claims and
// clashing names the image is a library the integrity check finds clean.

#include <cstdint>
#include <string>
#include <vector>

#include "storage/storage.h"

namespace vbm::test_support {

class LibraryImage {
public:
    using Folder = uint32_t;
    using File = uint32_t;
    static constexpr Folder kRoot = 0;
    enum class NameForm { Utf16, EightBit };

    LibraryImage();

    Folder AddFolder(Folder parent, const std::string& name, NameForm form = NameForm::Utf16);
    File AddFile(Folder parent, const std::string& name, const std::string& content, NameForm form = NameForm::Utf16);
    // A folder record in parent that names target's chain: two records sharing one folder's content,
    // or a cycle when target is parent or one of its ancestors (the root included).
    void AddFolderLink(Folder parent, const std::string& name, Folder target);
    // A file record in parent that names the chain of an earlier file.
    void AddFileLink(Folder parent, const std::string& name, File target);
    // The attributes of the entry `name` of parent (an attribute entry, flags 2, with its own chain)
    // or, for an empty name and the root, the root's own: (name, value) pairs in the UTF-16 form,
    // ended by the empty name. Returns the chain's content as a file, for ClaimFileSize.
    File AddAttributes(Folder parent, const std::string& name,
                       const std::vector<std::pair<std::string, std::string>>& pairs);
    // A chain of nested folders named name, depth levels below parent; returns the deepest.
    Folder AddNestedFolders(Folder parent, const std::string& name, int depth);
    // The size every record naming the folder (the header, for the root) or the file claims, instead
    // of the length of its content; its chain stays as long as the content needs.
    void ClaimFolderSize(Folder folder, uint32_t size);
    void ClaimFileSize(File file, uint32_t size);
    // The header's version word (0x02000000 unless set).
    void SetVersion(uint32_t version) { version_ = version; }
    // Makes the file this many bytes long, with the table grown to every group whose table block
    // lies wholly inside it; the data blocks no chain uses are free. Written by WriteTo, where the
    // blocks nothing was written to stay holes of a sparse file.
    void SetFileLength(uint64_t length) { length_ = length; }

    std::vector<uint8_t> Bytes() const;
    std::string String() const;
    // Writes the image to a file (replacing it) without holding it in memory whole: blocks that hold
    // nothing but zeros are not written, so a long image with little in it makes a sparse file.
    void WriteTo(const std::string& fileName) const;
    // First block of a folder's or a file's chain in the image (2 for the root).
    uint32_t FirstBlock(Folder folder) const;
    uint32_t FileFirstBlock(File file) const;
    // Data blocks the chains take (table blocks and the header aside).
    uint32_t UsedBlocks() const;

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
        uint32_t flags;   // 0 plain file, 1 folder, 2 attributes
        uint32_t target;  // folders: index into folders_; files and attributes: index into files_
    };
    struct FolderData {
        std::vector<Record> records;
        int64_t claim = -1;  // the size records claim, when set
    };
    struct FileData {
        std::string content;
        int64_t claim = -1;
    };
    // Where everything goes: folder contents and the first data block (counted from 0 in
    // allocation order) of every chain.
    struct Layout {
        std::vector<std::vector<uint8_t>> contents;  // per folder, records not yet filled in
        std::vector<uint32_t> folderFirst, fileFirst;  // data block ordinals
        uint32_t rootAttributes = 0;
        uint32_t taken = 0;  // data blocks in use
    };
    Layout Plan() const;
    uint32_t FolderSize(const Layout& l, Folder folder) const;
    uint32_t FileSize(File file) const;
    // Hands every non-zero run of the image to put(offset, bytes, count), in ascending order, and
    // returns the image's length.
    template <class Put>
    uint64_t Emit(const Put& put) const;

    std::vector<FolderData> folders_;
    std::vector<FileData> files_;
    int64_t rootAttributes_ = -1;  // index into files_ of the root's attribute content
    uint32_t version_ = 0x02000000;
    uint64_t length_ = 0;
};

}  // namespace vbm::test_support

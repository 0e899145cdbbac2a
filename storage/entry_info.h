#pragma once
// Attributes: named string values of a plain file, a folder or the root, kept in an attribute file.
//
//   where:  for an entry N of folder F, the entry of F named N with EntryFlags 2 (made on the first
//           SetAttribute); for the root, the chain RootAttributesBlock / RootAttributesSize.
//   form:   pairs (name string, value string) ended by an empty name string. One string is a 32-bit
//           header H then the characters: bit 31 set -> H & 0x7FFFFFFF UTF-16LE code units,
//           bit 31 clear -> H 8-bit characters. The writer always uses UTF-16, so the end marker is
//           00 00 00 80. Example: a = "xy" is 01 00 00 80 61 00 02 00 00 80 78 00 79 00 00 00 00 80.
//   rules:  names compare exactly; an empty value means absent (setting it removes the pair); pairs
//           keep their order, a changed one its place, a new one goes to the end.
//
// EntryInfoImpl is the accessor handed out by GetFileInfo. It holds its folder, never its
// storage: when the storage closes (or compacts) it is detached and every call then raises
// "Structured storage is already destroyed".

#include <memory>
#include <string>
#include <vector>

#include "storage/folder_ref.h"
#include "storage/storage.h"

namespace vbm::storage {

class StorageImpl;
class Folder;

class EntryInfoImpl : public EntryInfo {
public:
    EntryInfoImpl(StorageImpl* storage, Folder* folder, std::string fileName);
    ~EntryInfoImpl() override;

    std::string GetAttribute(const std::string& name) override;
    uint32_t GetFileSize() override;
    void SetAttribute(const std::string& name, const std::string& value) override;
    void SetFileSize(uint32_t size) override;
    std::vector<std::string> AttributeNames() override;
    std::vector<std::pair<std::string, std::string>> Attributes() override;

    // The storage is closing: give the folder back and forget the storage.
    void DetachStorage();

private:
    StorageImpl& AttachedStorage() const;
    void SetAttributeNow(const std::string& name, const std::string& value);

    std::string fileName_;
    FolderRef folder_;
    StorageImpl* storage_;
};

}  // namespace vbm::storage

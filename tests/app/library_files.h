#pragma once
// Library files for tests: a private temporary folder, and helpers that fill and read a library
// through the storage interface as another tool would.

#include <filesystem>
#include <map>
#include <string>

namespace vbm::storage {
class Storage;
}  // namespace vbm::storage

class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    std::string File(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// Writes a new library: keys ending with "/" are folders, the others files with the value as
// their bytes.
void WriteLibrary(const std::string& fileName, const std::map<std::string, std::string>& items);
// Every folder and file of a library, the same way.
std::map<std::string, std::string> ReadLibrary(const std::string& fileName);
std::map<std::string, std::string> ReadItems(vbm::storage::Storage& storage);
std::string ReadHostFile(const std::string& fileName);
void WriteHostFile(const std::string& fileName, const std::string& bytes);

// Makes a file that this process cannot open for writing, for as long as it lives: read-only
// permissions, or for a process that permissions do not stop (root) the immutable attribute.
class UnwritableFile {
public:
    explicit UnwritableFile(std::string fileName);
    ~UnwritableFile();
    UnwritableFile(const UnwritableFile&) = delete;
    UnwritableFile& operator=(const UnwritableFile&) = delete;
    // False when neither way works here (the test then has nothing to show).
    bool Made() const { return made_; }
    // The reason the system gives for refusing the open.
    std::string Reason() const { return reason_; }

private:
    std::string fileName_;
    bool made_ = false;
    bool immutable_ = false;
    std::string reason_;
};

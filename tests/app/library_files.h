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

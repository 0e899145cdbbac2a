#include "tests/app/library_files.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "storage/storage.h"

using namespace vbm::platform;
using namespace vbm::storage;

TempFolder::TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vbm-app-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary folder");
    path_ = pattern;
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void WriteLibrary(const std::string& fileName, const std::map<std::string, std::string>& items) {
    auto storage = CreateStorage();
    storage->Initialize(fileName, OpenMode::Create);
    for (const auto& [path, bytes] : items) {
        if (path.back() == '/') {
            storage->CreateFolder(path);
            continue;
        }
        auto stream = storage->OpenFile(path, OpenMode::Create);
        stream->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    }
    storage->Close();
}

namespace {
void ReadFolder(Storage& storage, const std::string& path, std::map<std::string, std::string>& out) {
    for (const auto& name : storage.ListFolders(path)) {
        out[path + name + "/"] = "";
        ReadFolder(storage, path + name + "/", out);
    }
    for (const auto& name : storage.ListFiles(path)) {
        auto stream = storage.OpenFile(path + name, OpenMode::ReadWrite);
        std::string bytes(static_cast<size_t>(stream->Size()), '\0');
        stream->ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
        out[path + name] = bytes;
    }
}
}  // namespace

std::map<std::string, std::string> ReadItems(Storage& storage) {
    std::map<std::string, std::string> items;
    ReadFolder(storage, "/", items);
    return items;
}

std::map<std::string, std::string> ReadLibrary(const std::string& fileName) {
    auto storage = CreateStorage();
    storage->Initialize(fileName, OpenMode::ReadWriteExclusive);
    std::map<std::string, std::string> items;
    ReadFolder(*storage, "/", items);
    storage->Close();
    return items;
}

std::string ReadHostFile(const std::string& fileName) {
    std::ifstream in(fileName, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void WriteHostFile(const std::string& fileName, const std::string& bytes) {
    std::ofstream(fileName, std::ios::binary) << bytes;
}

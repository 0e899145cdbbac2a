/*
 * Creates a uniquely named temporary folder for a test, deletes it with its contents on
 * destruction, and reads or writes whole host files as raw bytes.
 */
#include "tests/support/temp_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace vbm::test_support {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vbm-test-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so pattern becomes the new folder's path.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Errors are ignored so cleanup never throws from a destructor.
    std::filesystem::remove_all(path_, ignored);
}

std::string ReadHostFile(const std::string& fileName) {
    std::ifstream in(fileName, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + fileName);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteHostFile(const std::string& fileName, const std::string& bytes) {
    std::ofstream out(fileName, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Checked after the write, so a failure to open and a failure to write both throw.
    if (!out) throw std::runtime_error("cannot write " + fileName);
}

}  // namespace vbm::test_support

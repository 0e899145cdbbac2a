#pragma once
// A private temporary folder for one test, removed with everything in it afterwards.

#include <string>

namespace vbm::test_support {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string ReadHostFile(const std::string& fileName);
void WriteHostFile(const std::string& fileName, const std::string& bytes);

}  // namespace vbm::test_support

#pragma once
// Runs the real vbm binary in a child process and collects what it printed, and a temporary folder
// per test that is removed afterwards.

#include <cstdint>
#include <string>
#include <vector>

struct VbmResult {
    int status = -1;  // exit status; -1 when the process did not exit normally
    std::string out;
    std::string err;
};

// Runs vbm with args in the folder cwd, feeding input on standard input.
VbmResult RunVbmIn(const std::string& cwd, const std::vector<std::string>& args, const std::string& input = "");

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

std::string ReadBytes(const std::string& fileName);
void WriteBytes(const std::string& fileName, const std::string& bytes);
bool PathExists(const std::string& fileName);

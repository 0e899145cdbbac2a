#pragma once
// Runs the real vbm binary in a child process and collects what it printed; the temporary folder
// per test and the file helpers come from tests/support.

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

struct VbmResult {
    int status = -1;  // exit status; -1 when the process did not exit normally
    std::string out;
    std::string err;
};

// Runs vbm with args in the folder cwd, feeding input on standard input.
VbmResult RunVbmIn(const std::string& cwd, const std::vector<std::string>& args, const std::string& input = "");

using vbm::test_support::TempDir;
inline std::string ReadBytes(const std::string& fileName) {
    return vbm::test_support::ReadHostFile(fileName);
}
inline void WriteBytes(const std::string& fileName, const std::string& bytes) {
    vbm::test_support::WriteHostFile(fileName, bytes);
}
bool PathExists(const std::string& fileName);

#pragma once
// vbm: the command-line tool for libraries. `vbm LIBRARY COMMAND [ARG...]`, `vbm --help`,
// `vbm help COMMAND`. Results go to out, errors to err as "vbm: MESSAGE".
// Exit status: 0 done, 1 an error (the engine's message where there is one), 2 a usage error.
// Commands that only read open the library with OpenMode::Read and never change a byte of it;
// commands that change it open it with OpenMode::ReadWriteExclusive (read and write, no sharing), so
// a library held open elsewhere is refused rather than corrupted.

#include <cstdio>
#include <string>
#include <vector>

namespace vbm::cli {

struct CliStreams {
    FILE* in = stdin;
    FILE* out = stdout;
    FILE* err = stderr;
};

constexpr int kExitOk = 0;
constexpr int kExitError = 1;
constexpr int kExitUsage = 2;

// args holds the arguments after the program name.
int RunVbm(const std::vector<std::string>& args, const CliStreams& io);

}  // namespace vbm::cli

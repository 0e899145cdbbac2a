#pragma once
// vbm: the command-line tool for libraries. `vbm LIBRARY COMMAND [ARG...]`, `vbm --help`,
// `vbm help COMMAND`. Results go to out, errors to err as "vbm: MESSAGE".
// Exit status: 0 done, 1 an error (the engine's message where there is one), 2 a usage error.
// `vbm --sync=full LIBRARY COMMAND ...` makes every change durable when its command returns (the
// write-ahead log is synced at every commit); the default, --sync=normal, keeps every change atomic
// under a crash or a power cut, which may drop the most recent ones.
// Commands that only read open the library with OpenMode::Read and never change a byte of it;
// commands that change it open it with OpenMode::ReadWriteExclusive (read and write, no sharing), so
// a library held open elsewhere is refused rather than corrupted.

#include <cstdio>
#include <string>
#include <vector>

#include "storage/storage.h"

namespace vbm::cli {

// What one run of vbm works with: its streams, and how it opens libraries (the durability that
// --sync chooses; tests also give a file system of their own).
struct CliStreams {
    FILE* in = stdin;
    FILE* out = stdout;
    FILE* err = stderr;
    storage::StorageOptions storage;
};

constexpr int kExitOk = 0;
constexpr int kExitError = 1;
constexpr int kExitUsage = 2;

// args holds the arguments after the program name.
int RunVbm(const std::vector<std::string>& args, const CliStreams& io);

}  // namespace vbm::cli

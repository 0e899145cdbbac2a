#pragma once
// The search commands of vbm: `grep` (contents, with grep's options, output and exit statuses) and
// `find` (names against a shell pattern). Both open the library read-only and never change a byte
// of it. Exit status: 0 something matched, 1 nothing did, 2 an error (a usage error too).

#include <string>
#include <vector>

#include "cli/vbm_cli.h"

namespace vbm::cli {

int RunGrep(const std::string& library, const std::vector<std::string>& args, const CliStreams& io);
int RunFind(const std::string& library, const std::vector<std::string>& args, const CliStreams& io);

}  // namespace vbm::cli

#pragma once
// `vbm LIBRARY batch SCRIPT`: many operations on one open storage, exactly reproducible.
//
// The library is created (OpenMode::Create) when it does not exist, otherwise opened with
// OpenMode::ReadWriteExclusive.
// Script lines run in order; fields are separated by one TAB; empty lines and lines beginning with
// "#" are skipped (a trailing CR is dropped, so CRLF scripts run too):
//   mkdir P | put P F | append P F | truncate P N | rm P | mv S D | setattr P NAME VALUE |
//   compact | reopen
// Local files F are read relative to the working directory. A failing line prints
// "error<TAB>LINE<TAB>MESSAGE" to out (LINE counts every script line from 1) and the run goes on.
// Each line is one transaction: a crash leaves the library as before or after that line.
// Exit status: 0 no line failed, 1 some did (or closing failed), 2 the script could not be read or
// the library not opened.

#include <string>

#include "cli/vbm_cli.h"

namespace vbm::cli {

int RunBatch(const std::string& libraryFile, const std::string& scriptFile, const CliStreams& io);

}  // namespace vbm::cli

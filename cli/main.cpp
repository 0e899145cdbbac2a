/*
 * Entry point: prepares the heap and the SIGINT/SIGTERM cleanup, then passes every argument after
 * the program name (none when argc is 0) to RunVbm, whose status becomes the exit status.
 */
#include <string>
#include <vector>

#include "cli/signal_cleanup.h"
#include "cli/vbm_cli.h"
#include "platform/heap.h"

int main(int argc, char** argv) {
    vbm::platform::PrepareHeapForShortRun();
    vbm::cli::InstallSignalCleanup();
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return vbm::cli::RunVbm(args, vbm::cli::CliStreams{});
}

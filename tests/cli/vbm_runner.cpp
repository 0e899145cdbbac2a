/*
 * Starts the vbm binary at VBM_PATH as a child process in a given folder and waits for it. Its
 * standard input, output and error go through files in a temporary folder of its own. It returns
 * the exit status and both outputs. PathExists looks at the name itself, so a symbolic link counts
 * as existing even when its target is gone.
 */
#include "tests/cli/vbm_runner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

extern char** environ;

bool PathExists(const std::string& fileName) {
    std::error_code ec;
    return std::filesystem::symlink_status(fileName, ec).type() != std::filesystem::file_type::not_found;
}

VbmResult RunVbmIn(const std::string& cwd, const std::vector<std::string>& args, const std::string& input) {
    // Standard streams go through files, so a large output can never block the child.
    TempDir io;
    const std::string inName = io / "in", outName = io / "out", errName = io / "err";
    WriteBytes(inName, input);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input always comes from a file, so an empty input gives end of file at once.
    posix_spawn_file_actions_addopen(&actions, 0, inName.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

    std::vector<std::string> argStrings{VBM_PATH};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into argStrings, which must stay alive until the spawn.
    for (std::string& a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int rc = posix_spawn(&pid, VBM_PATH, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " VBM_PATH);
    int wstatus = 0;
    // waitpid is tried again when a signal interrupts it.
    while (::waitpid(pid, &wstatus, 0) < 0)
        if (errno != EINTR) throw std::runtime_error("waitpid failed");
    VbmResult result;
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    result.out = ReadBytes(outName);
    result.err = ReadBytes(errName);
    return result;
}

/*
 * Collects facts about the host for the benchmark report and supplies the process counters that
 * the timed phases read. ProcValue is a small reader for "key: value" lines in /proc, and it feeds
 * the memory total, the bytes-written count and the child's resident sizes. statfs and
 * /proc/mounts describe the file system under the work directory. SettleFileSystem flushes that
 * file system before a timed step. MeasurePeakInChild forks, runs the body in the child, and gets
 * the baseline, the peak and any error back through a pipe as one space-separated line, which the
 * parent parses once the child has closed its end.
 */
#include "bench/machine.h"

#include <fcntl.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

// The number after "key:" in a /proc file of "key: value" lines, or -1.
int64_t ProcValue(const char* file, const std::string& key) {
    // Comparing "key:" rather than "key" means a longer key that starts with the same letters
    // never matches. stoll skips the spaces and stops at the unit, so "VmRSS:   1234 kB" gives
    // 1234. A missing file or key gives -1.
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, key.size() + 1, key + ":") == 0) return std::stoll(line.substr(key.size() + 1));
    return -1;
}

std::string FileSystemName(const std::string& directory) {
    struct statfs s {};
    // When statfs fails, the report gets a word instead of an error.
    if (statfs(directory.c_str(), &s) != 0) return "unknown";
    switch (static_cast<unsigned long>(s.f_type)) {
    case 0xEF53: return "ext4";
    case 0x01021994: return "tmpfs";
    case 0x58465342: return "xfs";
    case 0x9123683E: return "btrfs";
    case 0x794C7630: return "overlayfs";
    default: {
        // A type not in the table is shown by its number in hex, so the report can still tell file
        // systems apart.
        char hex[32];
        std::snprintf(hex, sizeof hex, "type 0x%lx", static_cast<unsigned long>(s.f_type));
        return hex;
    }
    }
}

// The options of the mount that holds `directory` (the longest mount point that is a prefix of its
// resolved path), as /proc/mounts lists them.
std::string MountOptions(const std::string& directory) {
    char resolved[4096];
    // An unresolvable path gives "", which the header treats as unknown.
    if (!realpath(directory.c_str(), resolved)) return "";
    const std::string path = resolved;
    std::ifstream mounts("/proc/mounts");
    std::string device, point, type, options, best, bestOptions;
    std::string rest;
    // Only the first four fields are kept; getline drops the rest of each line.
    while (mounts >> device >> point >> type >> options && std::getline(mounts, rest)) {
        // The "point + /" test keeps "/mnt/a" from holding "/mnt/ab", while "/mnt/a/x" and
        // "/mnt/a" itself both match.
        const bool holds = point == "/" || path == point || path.compare(0, point.size() + 1, point + "/") == 0;
        // Because of ">=", a mount of equal length listed later replaces an earlier one.
        if (holds && point.size() >= best.size()) {
            best = point;
            bestOptions = options;
        }
    }
    return bestOptions;
}

}  // namespace

MachineInfo DescribeMachine(const std::string& workDirectory) {
    MachineInfo m;
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        // Only the first "model name" line is kept, and the text after ": " is taken.
        if (line.rfind("model name", 0) == 0 && m.cpu.empty()) m.cpu = line.substr(line.find(':') + 2);
    }
    if (m.cpu.empty()) m.cpu = "unknown";
    m.cores = std::thread::hardware_concurrency();
    struct utsname u {};
    if (uname(&u) == 0) m.kernel = std::string(u.sysname) + " " + u.release + " " + u.machine;
    m.compiler = std::string("g++ ") + __VERSION__;
    m.fileSystem = FileSystemName(workDirectory);
    m.mountOptions = MountOptions(workDirectory);
    const int64_t kb = ProcValue("/proc/meminfo", "MemTotal");
    // The value is in kB, so 16384000 kB gives 16000 MB. A missing value (-1) gives 0.
    m.memoryMb = kb > 0 ? static_cast<uint64_t>(kb) / 1024 : 0;
    return m;
}

int64_t ProcessBytesWritten() { return ProcValue("/proc/self/io", "wchar"); }

void SettleFileSystem(const std::string& directory) {
    const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + directory + ": " + std::strerror(errno));
    const int result = syncfs(fd);
    // errno is saved before close, which may overwrite it.
    const int error = errno;
    close(fd);
    if (result != 0) throw std::runtime_error("syncfs " + directory + ": " + std::strerror(error));
}

MemoryPeak MeasurePeakInChild(const std::function<void()>& body) {
    MemoryPeak result;
    int fds[2];
    if (pipe(fds) != 0) {
        result.error = "pipe failed";
        return result;
    }
    // Flushing first keeps stdio output that is still buffered from being written by both
    // processes.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        result.error = "fork failed";
        return result;
    }
    if (pid == 0) {
        close(fds[0]);
        // Resets the peak (VmHWM) to the current resident size.
        if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
            std::fputs("5", f);
            std::fclose(f);
        }
        MemoryPeak child;
        // The baseline is read after the peak reset, so it is what the child holds before the body
        // runs.
        child.baselineKb = ProcValue("/proc/self/status", "VmRSS");
        // A throwing body still reports its sizes; the message travels in the error field.
        try {
            body();
        } catch (const std::exception& e) {
            child.error = e.what();
        }
        child.peakKb = ProcValue("/proc/self/status", "VmHWM");
        std::ostringstream out;
        out << child.baselineKb << ' ' << child.peakKb << ' ' << child.error;
        const std::string text = out.str();
        // _exit leaves the parent's copied buffers and atexit handlers alone.
        if (write(fds[1], text.data(), text.size()) < 0) _exit(2);
        _exit(0);
    }
    // The parent must close its write end, or the read loop would never see end of file.
    close(fds[1]);
    std::string text;
    char buffer[512];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    // This reaps the child after its output is drained.
    waitpid(pid, &status, 0);
    std::istringstream in(text);
    in >> result.baselineKb >> result.peakKb;
    // The error is the rest of the line after the two numbers, with the separating space skipped.
    std::getline(in >> std::ws, result.error);
    // An empty pipe means the child died before writing, and this message covers that.
    if (text.empty()) result.error = "the child ended without a result";
    return result;
}

// vbm_shapes: time and peak memory of vbm's commands on deep, wide, shared, oversized and cross-
// linked libraries at full size (a valid library nested 10,000 deep, one folder of 200,000 entries,
// sub-folders shared at 24 levels, claims of 2 GB in a 2 GB sparse file, 1,000,000 records naming one
// chain, ...). Each command runs as its own process; its wall time and peak resident memory come
// from wait4. Prints a Markdown table.
//
//   vbm_shapes VBM WORKDIR [--quick]      (--quick: a tenth of the sizes)

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/hostile_libraries.h"

using vbm::test_support::HostileLibrary;

namespace {

struct Measured {
    int status = -1;
    double seconds = 0;
    long peakKb = 0;
};

// Runs the command through a fresh copy of this program (`--run`), which starts it and reports its
// wait4 figures: a child forked straight from here would count the shapes this process holds.
Measured Run(const std::string& self, const std::vector<std::string>& command, const std::string& input,
             const std::string& result) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int in = ::open(input.c_str(), O_RDONLY);
        const int null = ::open("/dev/null", O_WRONLY);
        if (in >= 0) ::dup2(in, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        std::vector<std::string> args{self, "--run", result};
        args.insert(args.end(), command.begin(), command.end());
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    Measured m;
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (FILE* f = std::fopen(result.c_str(), "r")) {
        if (std::fscanf(f, "%d %ld", &m.status, &m.peakKb) != 2) m.status = -1;
        std::fclose(f);
    }
    return m;
}

// --run RESULT COMMAND...: runs COMMAND and writes its exit status and peak memory (KB) to RESULT.
int RunAndReport(int argc, char** argv) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(300);  // a command still running after five minutes is ended (exit -14)
        ::execv(argv[3], argv + 3);
        ::_exit(127);
    }
    int status = 0;
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    FILE* f = std::fopen(argv[2], "w");
    std::fprintf(f, "%d %ld\n", WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status), usage.ru_maxrss);
    std::fclose(f);
    (void)argc;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 3 && std::string(argv[1]) == "--run") return RunAndReport(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: vbm_shapes VBM WORKDIR [--quick]\n");
        return 2;
    }
    const std::string vbm = argv[1], work = argv[2];
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const bool quick = argc > 3 && std::string(argv[3]) == "--quick";
    const int scale = quick ? 10 : 1;
    std::filesystem::create_directories(work);
    const std::string input = work + "/input";
    {
        FILE* f = std::fopen(input.c_str(), "wb");
        std::fputs("a new snippet\n", f);
        std::fclose(f);
    }

    vbm::test_support::HostileSizes sizes;
    sizes.deep = 10000 / scale;
    sizes.wide = 200000 / scale;
    sizes.sharedLevels = 24;
    sizes.oneChain = 1000000 / scale;
    sizes.sparseLength = (2000ull << 20) / scale;
    std::vector<HostileLibrary> shapes = vbm::test_support::HostileLibraries(sizes);
    shapes.insert(shapes.begin() + 1, vbm::test_support::DeepLibrary(200000 / scale));

    const std::vector<std::vector<std::string>> commands = {
        {"check"}, {"ls", "-R", "/"}, {"tree"},          {"info"},        {"cat", "{file}"},
        {"export", "{dir}"}, {"compact"}, {"salvage", "{new}"}, {"put", "/new", "-"}, {"rm", "{file}"},
    };
    std::printf("| library | file | command | exit | seconds | peak MB |\n|---|---:|---|---:|---:|---:|\n");
    int run = 0;
    for (const HostileLibrary& h : shapes) {
        const std::string lib = work + "/shape.vbm";
        for (const auto& command : commands) {
            h.WriteTo(lib);  // every command starts from the shape (compact and rm change a valid one)
            const auto fileBytes = std::filesystem::file_size(lib);
            std::vector<std::string> args{vbm, lib};
            // A path longer than one argument may be (128 KB) names the top snippet instead.
            const std::string file = h.someFile.size() < 100000 ? h.someFile : "/top";
            std::string shown;
            for (const std::string& a : command) {
                std::string arg = a;
                if (a == "{file}") arg = file, shown += file == "/top" ? " /top" : " FILE";
                else if (a == "{dir}") arg = work + "/export-" + std::to_string(++run), shown += " DIR";
                else if (a == "{new}") arg = work + "/salvaged-" + std::to_string(++run) + ".vbm", shown += " NEW";
                else shown += " " + a;
                args.push_back(arg);
            }
            const Measured m = Run(self, args, input, work + "/../result");
            std::printf("| %s | %.1f MB | %s | %d | %.2f | %.1f |\n", h.name.c_str(), fileBytes / 1048576.0,
                        shown.c_str() + 1, m.status, m.seconds, m.peakKb / 1024.0);
            std::fflush(stdout);
            for (const auto& entry : std::filesystem::directory_iterator(work))
                if (entry.path() != input) std::filesystem::remove_all(entry.path());
        }
    }
    return 0;
}

/*
 * Times a text search of one generated workload by whole separate processes. The library is built
 * and committed, then exported to plain files with vbm export. For each query, vbm grep on the
 * library is run against grep -rn on the export, and rg too when it is installed. Each tool gets
 * one warm-up run, then the median of the timed runs. Its output lines are normalised and compared
 * with the first tool's output. The table goes to search.md and standard output, and the whole
 * temporary folder is removed when the function returns or throws.
 */
#include "bench/search_phase.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "bench/workload.h"
#include "platform/open_mode.h"
#include "storage/storage.h"

extern char** environ;

namespace {

// One search: a table label, the pattern, whether it is matched as a fixed string, and whether
// letter case is ignored.
struct Query {
    const char* label;
    const char* pattern;
    bool literal;
    bool foldCase;
};

// A literal, a literal without letter case, and a regular expression with no literal every match
// needs (so no tool can skip text by looking for one first).
const Query kQueries[] = {
    {"literal", "FHandle", true, false},
    {"literal, -i", "buffernode", true, true},
    {"regex, no literal", "[0-9]{3}", false, false},
};

// A tool's table name and a function building its argument vector. Each builder receives both the
// library file and the export folder and uses only the one its tool reads.
struct Tool {
    std::string name;
    std::vector<std::string> (*command)(const Query&, const std::string& library, const std::string& dir);
};

// VBM_PATH is the program's path, followed by the library file and its grep subcommand. -F or -E
// selects a literal or a regular expression.
std::vector<std::string> VbmCommand(const Query& q, const std::string& library, const std::string&) {
    std::vector<std::string> c = {VBM_PATH, library, "grep", "-n", q.literal ? "-F" : "-E"};
    if (q.foldCase) c.push_back("-i");
    c.push_back(q.pattern);
    return c;
}
std::vector<std::string> GrepCommand(const Query& q, const std::string&, const std::string& dir) {
    std::vector<std::string> c = {"grep", "-rn", q.literal ? "-F" : "-E"};
    if (q.foldCase) c.push_back("-i");
    c.push_back(q.pattern);
    c.push_back(dir);
    return c;
}
// rg reads the pattern as a regular expression unless -F is given, so only the literal case adds a
// flag; -j2 sets two threads.
std::vector<std::string> RgCommand(const Query& q, const std::string&, const std::string& dir) {
    std::vector<std::string> c = {"rg", "-n", "-j2"};
    if (q.literal) c.push_back("-F");
    if (q.foldCase) c.push_back("-i");
    c.push_back(q.pattern);
    c.push_back(dir);
    return c;
}

// Runs a command as its own process with LC_ALL=C, standard output into a file; returns the
// seconds from the spawn to its end and its exit status.
double RunTimed(const std::vector<std::string>& command, const std::string& outFile, int& status) {
    // The child's environment holds only LC_ALL=C and PATH. PATH is copied from this process, or
    // is /usr/bin:/bin when unset.
    std::vector<std::string> env = {"LC_ALL=C", "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
    std::vector<char*> argv, envp;
    // argv and envp point into the strings of command and env, which stay alive until the child
    // has been waited for.
    for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output is truncated into outFile each run, and standard error goes to /dev/null.
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The clock starts before the spawn, so process start-up is part of each time.
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The file actions are destroyed before the throw, so a failed start releases them too.
    if (rc != 0) throw std::runtime_error("cannot start " + command[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A child killed by a signal reports status -1.
    status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return seconds;
}

std::string ReadFile(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// "PATH:LINE:TEXT" lines with the path's prefix and any CR at the end taken off, sorted.
std::vector<std::string> Normalised(const std::string& output, const std::string& prefix) {
    std::vector<std::string> lines;
    for (size_t i = 0; i < output.size();) {
        size_t end = output.find('\n', i);
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(i, end - i);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // rfind(prefix, 0) == 0 tests "starts with"; lines without the prefix are kept unchanged.
        if (line.rfind(prefix, 0) == 0) line.erase(0, prefix.size());
        lines.push_back(std::move(line));
        // Skipping past the newline means a trailing newline adds no empty last line: "a\nb\n"
        // gives {"a","b"}.
        i = end + 1;
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Creates the library fresh, writes every folder and then every snippet's text inside one
// transaction committed once, then closes it.
void BuildLibrary(const Workload& w, const std::string& file) {
    auto storage = vbm::storage::CreateStorage();
    storage->Initialize(file, vbm::platform::OpenMode::Create);
    {
        vbm::storage::Transaction t(*storage);
        for (const std::string& folder : w.folders) storage->CreateFolder(folder);
        for (size_t i = 0; i < w.files.size(); ++i) {
            auto s = storage->OpenFile(w.files[i], vbm::platform::OpenMode::Create);
            s->WriteBuffer(w.texts[i].data(), static_cast<int64_t>(w.texts[i].size()));
        }
        t.Commit();
    }
    storage->Close();
}

// Unlike the report's median, an empty input gives 0 here.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Asks the shell with command -v; an exit status of 0 means the program was found.
bool Installed(const char* program) {
    const std::string check = std::string("command -v ") + program + " >/dev/null 2>&1";
    return std::system(check.c_str()) == 0;
}

}  // namespace

int RunSearchPhase(const SearchPhaseOptions& options) {
    WorkloadShape shape;
    if (options.quick) {
        // The quick mode divides the snippet and folder counts by ten.
        shape.snippets /= 10;
        shape.folders /= 10;
    }
    const Workload workload = GenerateWorkload(shape);
    std::string base = options.work + "/vbm-search.XXXXXX";
    // mkdtemp replaces the XXXXXX in base in place, which is why base.data() is passed.
    if (!mkdtemp(base.data())) throw std::runtime_error("cannot create a folder in " + options.work);
    // The destructor removes the folder with every file in it on a normal return or an exception;
    // removal errors are ignored.
    struct Cleanup {
        std::string path;
        ~Cleanup() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } cleanup{base};

    const std::string library = base + "/search.vbm";
    const std::string dir = base + "/export";
    BuildLibrary(workload, library);
    int status = 0;
    // The export's own output goes to export.out; a non-zero exit stops the phase.
    RunTimed({VBM_PATH, library, "export", dir}, base + "/export.out", status);
    if (status != 0) throw std::runtime_error("vbm export failed");

    // vbm grep comes first, so its output becomes the reference and its median medians[0].
    std::vector<Tool> tools = {{"vbm grep -n", VbmCommand}, {"grep -rn", GrepCommand}};
    if (Installed("rg")) tools.push_back({"rg -n -j2", RgCommand});

    std::ostringstream report;
    const double mb = static_cast<double>(workload.contentBytes) / 1e6;
    report << "# Search\n\n"
           << "`vbm grep -n` on the library against `grep -rn` and `rg -n -j2` on the same snippets exported as files "
              "(`vbm export`): "
           << workload.files.size() << " snippets, " << workload.contentBytes
           << " bytes of text in CR LF lines; whole processes, hot cache, `LC_ALL=C`, median of " << options.runs
           << " runs after one warm-up. Outputs compared line for line (paths without their prefix, without CR, "
              "sorted).\n\n"
           << "| query | tool | ms | MB/s | lines | same lines | vbm / tool |\n|---|---|---:|---:|---:|---|---:|\n";
    bool allSame = true;
    for (const Query& q : kQueries) {
        std::vector<double> medians;
        std::vector<std::string> reference;
        for (const Tool& tool : tools) {
            const std::vector<std::string> command = tool.command(q, library, dir);
            const std::string outFile = base + "/out.txt";
            int st = 0;
            // The warm-up's time is thrown away.
            RunTimed(command, outFile, st);  // warm-up
            std::vector<double> times;
            for (size_t r = 0; r < options.runs; ++r) times.push_back(RunTimed(command, outFile, st));
            // Only the exit status of the last timed run is checked.
            if (st != 0) throw std::runtime_error(tool.name + " exited with " + std::to_string(st));
            // vbm's paths begin with "/" while the other tools' begin with the export folder and a
            // slash; each prefix is stripped so the line sets can be compared.
            const std::vector<std::string> lines = Normalised(ReadFile(outFile), tool.name[0] == 'v' ? "/" : dir + "/");
            // The first tool sets the reference and is therefore always "same".
            const bool same = reference.empty() || lines == reference;
            if (reference.empty()) reference = lines;
            allSame = allSame && same;
            const double median = Median(times);
            medians.push_back(median);
            char row[512];
            std::snprintf(row, sizeof row, "| %s `%s` | %s | %.1f | %.0f | %zu | %s | %s |\n", q.label, q.pattern,
                          tool.name.c_str(), median * 1000, mb / median, lines.size(), same ? "yes" : "NO",
                          medians.size() == 1 ? "" : std::to_string(medians[0] / median).substr(0, 4).c_str());
            report << row;
            // Each row is also echoed to standard error as progress.
            std::fprintf(stderr, "%s", row);
        }
    }
    report << "\nvbm / tool below 1 means vbm grep is faster. MB/s: snippet text bytes per second of the whole "
              "process.\n";
    if (!allSame) report << "\n**The outputs differ.**\n";
    // The output folder is created before search.md is written.
    std::filesystem::create_directories(options.out);
    std::ofstream(options.out + "/search.md") << report.str();
    std::cout << report.str();
    // Exits with 1 when any tool's lines differed from vbm's.
    return allSame ? 0 : 1;
}

// vbm_bench: measures the engine against SQLite and the plain file system at two durability levels,
// each against the peers at the matching setting, and writes the report, the chart's data and every
// sample into an output folder.
//
//   vbm_bench [--quick] [--out DIR] [--work DIR] [--runs N] [--ops N] [--fill-limit SECONDS]
//             [--full-snippets N]
//   vbm_bench --search [--quick] [--out DIR] [--work DIR] [--runs N]   (search_phase.h: only that phase)
//
// The normal level runs the whole generated library; the full level, where every operation waits
// for the disk, a smaller one of --full-snippets snippets (default: a tenth) with folders in the
// same proportion. --quick takes a tenth of the sizes and 3 runs. The stores live in a fresh folder
// below --work (default: $TMPDIR or /tmp) that is removed at the end.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <string>

#include "bench/machine.h"
#include "bench/phases.h"
#include "bench/report.h"
#include "bench/search_phase.h"
#include "bench/system.h"
#include "bench/workload.h"

namespace {

struct Options {
    bool quick = false;
    std::string out = "bench/results";
    std::string work;
    size_t runs = 0;
    size_t ops = 0;
    double fillLimit = 150;
    size_t fullSnippets = 0;
    bool search = false;
};

Options Parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
            return argv[++i];
        };
        if (a == "--quick") o.quick = true;
        else if (a == "--out") o.out = value();
        else if (a == "--work") o.work = value();
        else if (a == "--runs") o.runs = std::stoul(value());
        else if (a == "--ops") o.ops = std::stoul(value());
        else if (a == "--fill-limit") o.fillLimit = std::stod(value());
        else if (a == "--full-snippets") o.fullSnippets = std::stoul(value());
        else if (a == "--search") o.search = true;
        else throw std::runtime_error("unknown option " + a);
    }
    if (o.runs == 0) o.runs = o.quick ? 3 : 5;
    if (o.ops == 0) o.ops = o.quick ? 50 : 100;
    if (o.work.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        o.work = tmp && *tmp ? tmp : "/tmp";
    }
    return o;
}

// A fresh folder for the stores, removed however the run ends.
class WorkDirectory {
public:
    explicit WorkDirectory(const std::string& parent) {
        std::string pattern = parent + "/vbm-bench.XXXXXX";
        if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a folder in " + parent);
        path_ = pattern;
    }
    ~WorkDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    WorkDirectory(const WorkDirectory&) = delete;
    WorkDirectory& operator=(const WorkDirectory&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

void WriteFile(const std::string& name, const std::string& text) {
    std::ofstream out(name, std::ios::binary);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + name);
}

// One level: every system at it, taking turns phase by phase; each run starts with another system,
// so none always goes first.
void RunLevel(LevelResults& level, std::vector<std::unique_ptr<BenchSystem>>& systems, size_t runs,
              const std::string& workDirectory, const std::function<void(const std::string&)>& log) {
    std::vector<BenchSystem*> pointers;
    for (const auto& s : systems) {
        level.systems.push_back({s->Name(), s->Settings(), {}, {}});
        pointers.push_back(s.get());
    }
    for (size_t run = 0; run < runs; ++run) {
        const std::vector<TreeRun> results = RunTrees(pointers, *level.workload, workDirectory, run % systems.size());
        for (size_t i = 0; i < systems.size(); ++i) {
            const TreeRun& r = results[i];
            char line[512];
            int used = std::snprintf(line, sizeof line, "%s run %zu %s:", LevelName(level.level), run + 1,
                                     systems[i]->Name().c_str());
            for (size_t p = 0; p < kPhaseCount && used > 0 && static_cast<size_t>(used) < sizeof line; ++p)
                if (r.phases[p].seconds >= 0)
                    used += std::snprintf(line + used, sizeof line - static_cast<size_t>(used), " %s %.1f ms",
                                          kPhaseNames[p], r.phases[p].seconds * 1000);
            log(line);
            level.systems[i].runs.push_back(r);
        }
    }
}

int Run(const Options& options) {
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    const std::function<void(const std::string&)> log = [&](const std::string& line) {
        std::fprintf(stderr, "[%6.1f s] %s\n", elapsed(), line.c_str());
    };

    WorkloadShape shape;
    if (options.quick) {
        shape.snippets /= 10;
        shape.folders /= 10;
    }
    WorkloadShape fullShape = shape;
    fullShape.snippets = options.fullSnippets ? options.fullSnippets : shape.snippets / 10;
    fullShape.folders = std::max<size_t>(2, shape.folders * fullShape.snippets / shape.snippets);
    const size_t flatSizes[2] = {options.quick ? 100u : 1000u, shape.snippets};
    const Workload workload = GenerateWorkload(shape);
    const Workload fullWorkload = GenerateWorkload(fullShape);
    for (const Workload* w : {&workload, &fullWorkload})
        log(std::string(w == &workload ? "normal" : "full") + " workload: " + std::to_string(w->files.size()) +
            " snippets, " + std::to_string(w->folders.size()) + " folders, " + std::to_string(w->contentBytes) +
            " bytes");

    WorkDirectory work(options.work);
    BenchResults results;
    results.mode = options.quick ? "quick" : "full";
    results.machine = DescribeMachine(work.path());
    results.opsPerRound = options.ops;
    results.fillLimitSeconds = options.fillLimit;

    std::vector<std::unique_ptr<BenchSystem>> normal, full;
    for (Level level : {Level::Normal, Level::Full}) {
        auto& systems = level == Level::Normal ? normal : full;
        systems.push_back(MakeEngineSystem(work.path(), level));
        systems.push_back(MakeSqliteSystem(work.path(), level));
        systems.push_back(MakeFsSystem(work.path(), level));
    }
    results.levels[0].level = Level::Normal;
    results.levels[0].workload = &workload;
    results.levels[1].level = Level::Full;
    results.levels[1].workload = &fullWorkload;
    RunLevel(results.levels[0], normal, options.runs, work.path(), log);
    RunLevel(results.levels[1], full, options.runs, work.path(), log);

    // The flat folder at the normal level only: its per-operation costs are about the structures.
    auto& systems = normal;
    for (size_t k = 0; k < 2; ++k) {
        for (size_t i = 0; i < systems.size(); ++i) {
            const FlatResult f =
                MeasureFlat(*systems[i], workload, flatSizes[k], options.ops, options.runs,
                                                options.fillLimit, work.path());
            log("flat " + std::to_string(flatSizes[k]) + " " + systems[i]->Name() + ": filled " +
                std::to_string(f.reached) + " in " + std::to_string(f.fillSeconds) + " s" +
                (f.limited ? " (time limit)" : ""));
            results.levels[0].systems[i].flat[k] = f;
        }
    }
    results.memory = MeasurePeakInChild([&] {
        auto engine = MakeEngineSystem(work.path(), Level::Normal);
        RunTrees({engine.get()}, workload, work.path());
    });
    log("memory: peak " + std::to_string(results.memory.peakKb) + " kB, baseline " +
        std::to_string(results.memory.baselineKb) + " kB" +
        (results.memory.error.empty() ? "" : " error: " + results.memory.error));
    results.totalSeconds = elapsed();

    std::filesystem::create_directories(options.out);
    const std::string report = FormatReport(results);
    WriteFile(options.out + "/report.md", report);
    WriteFile(options.out + "/chart.dat", FormatChartData(results));
    WriteFile(options.out + "/samples.tsv", FormatSamples(results));
    std::cout << report;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Options options = Parse(argc, argv);
        if (options.search) return RunSearchPhase({options.quick, options.runs, options.work, options.out});
        return Run(options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vbm_bench: %s\n", e.what());
        return 1;
    }
}

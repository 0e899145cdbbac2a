#pragma once
// Turns the samples into the report (Markdown), the chart's data file and a file of every sample.

#include <array>
#include <string>
#include <vector>

#include "bench/machine.h"
#include "bench/phases.h"
#include "bench/workload.h"

struct SystemResults {
    std::string name;
    std::string settings;
    std::vector<TreeRun> runs;
    std::array<FlatResult, 2> flat;  // the small and the large flat folder (normal level only)
};

// One durability level: its workload and every system at the matching setting.
struct LevelResults {
    Level level = Level::Normal;
    const Workload* workload = nullptr;
    std::vector<SystemResults> systems;  // the engine first, then the peers
};

struct BenchResults {
    std::string mode;  // "quick" or "full"
    MachineInfo machine;
    size_t opsPerRound = 0;
    double fillLimitSeconds = 0;
    std::array<LevelResults, 2> levels;  // normal, full
    MemoryPeak memory;
    double totalSeconds = 0;
};

// The report; its last line is "worst ratio vs peers: R (PHASE vs PEER)", over both levels.
std::string FormatReport(const BenchResults& results);
// One line per phase: name and the median milliseconds of each system at each level ("?" where it
// has none), the normal level's systems first.
std::string FormatChartData(const BenchResults& results);
// Every sample of every run, tab-separated.
std::string FormatSamples(const BenchResults& results);

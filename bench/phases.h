#pragma once
// The measured phases. RunTrees drives systems through the whole tree workload, phase by phase;
// MeasureFlat gives the cost of single operations in one flat folder of a given size.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/system.h"
#include "bench/workload.h"

enum Phase : size_t { kCreate, kWalk, kRead, kSave, kRenameMove, kDelete, kCompact, kReopen, kPhaseCount };
extern const std::array<const char*, kPhaseCount> kPhaseNames;

struct PhaseSample {
    double seconds = -1;      // < 0: the system has no such phase
    WriteCounts written;      // what the system wrote and synced in the phase
    int64_t syscallBytes = 0; // handed to write(2) by this process, any file
};

struct TreeRun {
    std::array<PhaseSample, kPhaseCount> phases;
};

// Runs every phase once on a new store of each system and checks the result against the workload
// (outside the timed parts); raises when a system lost or changed anything. The systems take turns
// phase by phase, starting with systems[first], so a slow spell of the machine (a disk whose syncs
// grow slower for a while) falls on all of them alike. Each phase ends with the system's EndPhase
// inside its timing; the create phase ends with the close. The file system that holds
// `workDirectory` is settled (untimed) before each system's turn at a phase. One TreeRun per system,
// in the order of `systems`.
std::vector<TreeRun> RunTrees(const std::vector<BenchSystem*>& systems, const Workload& workload,
                              const std::string& workDirectory, size_t first = 0);

enum FlatOp : size_t { kOpCreate, kOpFind, kOpRead, kOpSave, kOpRename, kOpDelete, kFlatOpCount };
extern const std::array<const char*, kFlatOpCount> kFlatOpNames;

struct FlatResult {
    size_t target = 0;         // entries asked for
    size_t reached = 0;        // entries the fill made before its time limit
    double fillSeconds = 0;
    double tailMicrosPerCreate = 0;  // average over the last tenth of the fill (0: not reached)
    bool limited = false;      // the fill stopped at the time limit
    std::array<double, kFlatOpCount> microsPerOp{};  // median over the rounds
    std::array<std::vector<double>, kFlatOpCount> rounds;  // every round's microseconds per op
};

// Fills "/Flat/" with `size` files (stopping after `fillLimitSeconds`), then runs `rounds` rounds
// of `opsPerRound` operations of each kind at that size, keeping the size steady. The fill and
// every timed batch end with the system's EndPhase inside their timing.
FlatResult MeasureFlat(BenchSystem& system, const Workload& workload, size_t size, size_t opsPerRound,
                       size_t rounds, double fillLimitSeconds, const std::string& workDirectory);

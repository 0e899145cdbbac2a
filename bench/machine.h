#pragma once
// What the report says about the machine, and the process counters the phases read.

#include <cstdint>
#include <functional>
#include <string>

struct MachineInfo {
    std::string cpu;
    unsigned cores = 0;
    std::string kernel;
    std::string compiler;
    std::string fileSystem;  // of the directory the stores live in
    std::string mountOptions;  // of the mount that holds it ("" when unknown)
    uint64_t memoryMb = 0;
};

MachineInfo DescribeMachine(const std::string& workDirectory);

// Bytes this process has handed to write(2) and its kin so far (wchar of /proc/self/io): what
// the peers write, journal and temporary files included, whether or not it reaches the disk.
int64_t ProcessBytesWritten();

// Writes out everything dirty on the file system that holds `directory` (syncfs), so that what one
// run left behind (dirty pages, freed blocks the file system still has to discard) is not paid for
// inside the next run's timing. Raises when the sync fails.
void SettleFileSystem(const std::string& directory);

struct MemoryPeak {
    int64_t baselineKb = -1;  // resident before the body ran (the workload itself)
    int64_t peakKb = -1;      // highest resident size while it ran
    std::string error;        // empty when the body finished
};

// Runs `body` in a forked child whose peak resident size starts at what it holds when forked,
// so that the peak belongs to the body and not to what the parent did before.
MemoryPeak MeasurePeakInChild(const std::function<void()>& body);

/*
 * Drives BenchSystem stores through timed benchmark steps. RunTrees runs the whole tree workload
 * phase by phase across several systems, and MeasureFlat times single operations in one large
 * folder. Each timed batch ends with the system's EndPhase inside the clock. Timed also records
 * the system's own write counts and the process's write(2) byte delta. Results are checked against
 * the workload outside the timed parts, and a mismatch throws runtime_error naming the system.
 * Stores are discarded before and after, so every run starts from nothing.
 */
#include "bench/phases.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "bench/machine.h"
#include "bench/rng.h"

// These are indexed by the Phase and FlatOp enums, so their order must match the enums.
const std::array<const char*, kPhaseCount> kPhaseNames = {
    "create", "open+walk", "read", "save", "rename+move", "delete", "compact", "reopen"};
const std::array<const char*, kFlatOpCount> kFlatOpNames = {
    "create", "find", "read", "save", "rename", "delete"};

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Times one phase, the system's end of phase included, and records what it wrote and synced.
template <typename F>
PhaseSample Timed(BenchSystem& system, F&& body) {
    const WriteCounts written0 = system.Written();
    const int64_t sys0 = ProcessBytesWritten();
    const auto start = Clock::now();
    // The body returns false when the system lacks the phase; then EndPhase is skipped and seconds
    // stays -1. The write counts are still recorded.
    const bool ran = body();
    if (ran) system.EndPhase();
    PhaseSample s;
    s.seconds = ran ? Since(start) : -1;
    // This counts bytes written to any file by this process during the phase, EndPhase included.
    s.syscallBytes = ProcessBytesWritten() - sys0;
    s.written = system.Written() - written0;
    return s;
}

void Check(bool ok, const BenchSystem& system, const std::string& what) {
    if (!ok) throw std::runtime_error(system.Name() + ": " + what);
}

// paths is taken by value so the sort leaves the caller's copy alone; expected must already be
// sorted.
void CheckTree(const BenchSystem& system, std::vector<std::string> paths, const std::vector<std::string>& expected,
               const char* phase) {
    std::sort(paths.begin(), paths.end());
    Check(paths == expected, system, std::string("the tree after ") + phase + " is not what was written (" +
                                         std::to_string(paths.size()) + " paths, expected " +
                                         std::to_string(expected.size()) + ")");
}

}  // namespace

std::vector<TreeRun> RunTrees(const std::vector<BenchSystem*>& systems, const Workload& w,
                              const std::string& workDirectory, size_t first) {
    const size_t n = systems.size();
    std::vector<TreeRun> runs(n);
    // Every system in turn, starting with `first`.
    auto each = [&](auto&& body) {
        // With n = 3 and first = 1 the order is 1, 2, 0, but each result still lands at its
        // system's own index.
        for (size_t k = 0; k < n; ++k) body(runs[(first + k) % n].phases, *systems[(first + k) % n]);
    };
    // One phase for every system in turn, each on a settled file system; `check` runs after the
    // timing.
    auto phase = [&](Phase ph, auto&& body, auto&& check) {
        each([&](auto& p, BenchSystem& system) {
            // Settling happens before the clock starts, on each system's turn.
            SettleFileSystem(workDirectory);
            p[ph] = Timed(system, [&] { return body(system); });
            check(system);
        });
    };
    const auto none = [](BenchSystem&) {};

    each([](auto&, BenchSystem& system) { system.Discard(); });
    phase(kCreate, [&](BenchSystem& system) {
        system.CreateNew();
        for (const auto& folder : w.folders) system.CreateFolder(folder);
        for (size_t i = 0; i < w.files.size(); ++i) system.CreateFile(w.files[i], w.texts[i]);
        // Closing inside the create body puts the close in the create phase's time.
        system.Close();
        return true;
    }, none);

    // The expected tree after import is every folder plus every file, sorted the way CheckTree
    // sorts.
    std::vector<std::string> initial = w.folders;
    initial.insert(initial.end(), w.files.begin(), w.files.end());
    std::sort(initial.begin(), initial.end());
    std::vector<std::string> paths;
    phase(kWalk, [&](BenchSystem& system) {
        paths.clear();
        system.Open();
        system.ListTree(paths);
        return true;
    }, [&](BenchSystem& system) { CheckTree(system, paths, initial, "import"); });

    std::string text;
    uint64_t bytesRead = 0, mismatches = 0;
    phase(kRead, [&](BenchSystem& system) {
        // These totals are shared across turns, so each system starts them at zero.
        bytesRead = mismatches = 0;
        for (size_t i : w.readOrder) {
            system.ReadFile(w.files[i], text);
            bytesRead += text.size();
            // Only sizes are compared here; the exact contents are checked once after reopen.
            mismatches += text.size() != w.texts[i].size();
        }
        return true;
    }, [&](BenchSystem& system) {
        Check(bytesRead == w.contentBytes && mismatches == 0, system, "read back sizes differ from the import");
    });

    phase(kSave, [&](BenchSystem& system) {
        for (const auto& op : w.saves) system.SaveFile(op.path, *op.text);
        return true;
    }, none);
    phase(kRenameMove, [&](BenchSystem& system) {
        for (const auto& op : w.renames) system.Move(op.path, op.target);
        for (const auto& op : w.moves) system.Move(op.path, op.target);
        return true;
    }, none);
    phase(kDelete, [&](BenchSystem& system) {
        for (const auto& op : w.deletes) system.Delete(op.path);
        return true;
    }, none);
    // A system without compaction returns false, which records -1.
    phase(kCompact, [&](BenchSystem& system) { return system.Compact(); }, none);
    phase(kReopen, [&](BenchSystem& system) {
        paths.clear();
        // Closing and opening inside the timing makes the reopen cost part of the phase.
        system.Close();
        system.Open();
        system.ListTree(paths);
        return true;
    }, [&](BenchSystem& system) { CheckTree(system, paths, w.finalPaths, "reopen"); });

    each([&](auto&, BenchSystem& system) {
        // Every content after all phases, untimed: a fast wrong answer must not pass as a result.
        for (const auto& [path, expected] : w.finalFiles) {
            system.ReadFile(path, text);
            Check(text == *expected, system, "content of " + path + " differs after reopen");
        }
        system.Close();
        system.Discard();
    });
    return runs;
}

FlatResult MeasureFlat(BenchSystem& system, const Workload& w, size_t size, size_t opsPerRound, size_t rounds,
                       double fillLimitSeconds, const std::string& workDirectory) {
    FlatResult r;
    r.target = size;
    system.Discard();
    SettleFileSystem(workDirectory);
    system.CreateNew();
    system.CreateFolder("/Flat/");
    // The folder's own creation is ended before the clock starts.
    system.EndPhase();

    char name[64];
    auto path = [&](const char* prefix, size_t n) {
        // For example, prefix "Added" and n = 7 give "/Flat/Added 000007.pas".
        std::snprintf(name, sizeof name, "/Flat/%s %06zu.pas", prefix, n);
        return std::string(name);
    };
    const auto& texts = w.texts;
    std::vector<std::string> names;
    std::vector<size_t> sizes;  // current content size of names[i]
    // The workload's own names: unique, and of varied lengths as real names are (a name lookup
    // may well take another path for names of equal length).
    auto flatName = [&](size_t i) {
        // Past the workload's file count the names repeat with a suffix: with 1000 files, i = 1003
        // takes file 3's name plus " 1".
        const std::string& file = w.files[i % w.files.size()];
        std::string flat = "/Flat/";
        flat.append(file, file.rfind('/') + 1);
        if (i >= w.files.size()) flat.append(1, ' ').append(std::to_string(i / w.files.size()));
        return flat;
    };
    // For size 1000 the tail is creates 900 to 999; below 10 the tail is empty and
    // tailMicrosPerCreate stays 0.
    const size_t tailStart = size - size / 10;
    auto tail = Clock::now();
    const auto start = Clock::now();
    for (size_t i = 0; i < size; ++i) {
        if (i == tailStart) tail = Clock::now();
        names.push_back(flatName(i));
        sizes.push_back(texts[i % texts.size()].size());
        system.CreateFile(names.back(), texts[i % texts.size()]);
        // The clock is read once every 64 creates, so the fill may run up to 63 creates past the
        // limit.
        if (i % 64 == 63 && Since(start) > fillLimitSeconds) {
            r.limited = true;
            break;
        }
    }
    r.reached = names.size();
    // The tail is the creates alone; the whole fill includes the end of phase.
    if (r.reached > tailStart)
        r.tailMicrosPerCreate = Since(tail) * 1e6 / static_cast<double>(r.reached - tailStart);
    system.EndPhase();
    r.fillSeconds = Since(start);

    // New texts for the saves, sized like the workload's; a save always changes the length.
    Rng rng(w.shape.seed ^ size);
    std::vector<std::string> saveTexts;
    for (size_t i = 0; i < opsPerRound; ++i) saveTexts.push_back(GenerateText(rng.Next(), DrawSize(rng, w.shape)));

    std::array<std::vector<double>, kFlatOpCount> samples;
    std::string text;
    size_t serial = 0;
    auto timeOps = [&](FlatOp op, auto&& body) {
        const auto t = Clock::now();
        for (size_t k = 0; k < opsPerRound; ++k) body(k);
        system.EndPhase();
        // Each round adds one sample per kind: the batch's microseconds, EndPhase included,
        // divided by opsPerRound.
        samples[op].push_back(Since(t) * 1e6 / static_cast<double>(opsPerRound));
    };
    for (size_t round = 0; round < rounds; ++round) {
        timeOps(kOpCreate, [&](size_t k) {
            names.push_back(path("Added", serial++));
            // serial has already been advanced here, so the text index is the new serial plus k.
            sizes.push_back(texts[(serial + k) % texts.size()].size());
            system.CreateFile(names.back(), texts[(serial + k) % texts.size()]);
        });
        timeOps(kOpFind, [&](size_t) {
            Check(system.FileExists(names[rng.Below(names.size())]), system, "flat find");
        });
        timeOps(kOpRead, [&](size_t) {
            const size_t i = rng.Below(names.size());
            system.ReadFile(names[i], text);
            Check(text.size() == sizes[i], system, "flat read of " + names[i]);
        });
        timeOps(kOpSave, [&](size_t k) {
            const size_t i = rng.Below(names.size());
            const std::string_view t = saveTexts[k];
            // A new text of the current length loses its first character, so 500 against 500 saves
            // 499 and the size check stays meaningful.
            const std::string_view saved = t.size() == sizes[i] ? t.substr(1) : t;
            system.SaveFile(names[i], saved);
            sizes[i] = saved.size();
        });
        timeOps(kOpRename, [&](size_t) {
            std::string& target = names[rng.Below(names.size())];
            // "Renamed " goes in after "/Flat/" (6 characters); repeated renames grow the name, so
            // past 90 characters it becomes a fresh "Short" name.
            std::string renamed = target.substr(0, 6) + "Renamed " + target.substr(6);
            if (renamed.size() > 90) renamed = path("Short", serial++);
            system.Move(target, renamed);
            target = renamed;
        });
        timeOps(kOpDelete, [&](size_t) {
            const size_t i = rng.Below(names.size());
            system.Delete(names[i]);
            // Moving the last entry into the hole keeps names and sizes aligned. Each round
            // creates and deletes opsPerRound files, so the folder size holds steady.
            names[i] = names.back();
            names.pop_back();
            sizes[i] = sizes.back();
            sizes.pop_back();
        });
    }
    r.rounds = samples;
    for (size_t op = 0; op < kFlatOpCount; ++op) {
        auto& s = samples[op];
        std::sort(s.begin(), s.end());
        // This takes the median, the upper middle for an even count (4 samples give s[2]), and 0
        // when there were no rounds.
        r.microsPerOp[op] = s.empty() ? 0 : s[s.size() / 2];
    }
    system.Close();
    system.Discard();
    return r;
}

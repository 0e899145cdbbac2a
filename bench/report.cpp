/*
 * Builds the benchmark's Markdown report, a tab-separated chart data file and a dump of every raw
 * sample from one BenchResults. Nearly every figure is a median over the runs, taken by Median
 * through PhaseMedian, PairedRatio or CountMedian. A negative result means "unknown", and the
 * formatters print it as "n/a" or "?". The engine is always the first system of a level. The
 * report code also reads the second system as SQLite and the third as the file system peer, so
 * each level needs at least three systems. A single Worst record is carried through both
 * PhaseTable calls, so the report's last line gives the largest engine/peer ratio over both
 * levels.
 */
#include "bench/report.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <sstream>

#include "storage/write_ahead_log.h"

namespace {

// Formats one double with a printf format into a 64-byte buffer; longer output is truncated by
// snprintf.
std::string Fmt(const char* format, double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

// Inserts a comma wherever the number of digits still to come is a multiple of three. For 1234567
// (7 digits) a comma goes before index 1 (6 left) and index 4 (3 left), giving "1,234,567".
std::string Thousands(uint64_t n) {
    std::string digits = std::to_string(n), out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// Takes the vector by value so sorting leaves the caller's data alone. Returns -1 on empty input,
// which callers read as "unknown". Examples: {3,1,2} gives 2; {4,1,3,2} gives (2+3)/2 = 2.5.
double Median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Median seconds of one phase over the runs; < 0 when the system has no such phase.
double PhaseMedian(const SystemResults& s, Phase phase) {
    // Runs with a negative time for this phase are left out, so the median covers only the runs
    // that timed it.
    std::vector<double> v;
    for (const auto& run : s.runs)
        if (run.phases[phase].seconds >= 0) v.push_back(run.phases[phase].seconds);
    return Median(v);
}

// Median over the runs of one run's ratio a/b for a phase: the systems of a run took their turns at
// the phase one after the other, so a slow spell of the machine weighs on both sides of each ratio.
// < 0 when either side has no such phase.
double PairedRatio(const SystemResults& a, const SystemResults& b, Phase phase) {
    std::vector<double> v;
    // Pairs runs by index and stops at the shorter list.
    for (size_t i = 0; i < a.runs.size() && i < b.runs.size(); ++i) {
        const double x = a.runs[i].phases[phase].seconds, y = b.runs[i].phases[phase].seconds;
        // A peer time of zero is skipped as well as a negative one, which keeps the division
        // defined.
        if (x >= 0 && y > 0) v.push_back(x / y);
    }
    return Median(v);
}

// Median over the runs of a count of one phase (or, with kPhaseCount, of the whole run); < 0 when
// the system cannot tell it.
double CountMedian(const SystemResults& s, size_t phase, const std::function<int64_t(const PhaseSample&)>& count) {
    std::vector<double> v;
    for (const auto& run : s.runs) {
        int64_t total = 0;
        // With kPhaseCount the loop sums every phase 0..kPhaseCount-1 into one per-run total;
        // otherwise it visits only the given phase.
        for (size_t p = phase == kPhaseCount ? 0 : phase; p < (phase == kPhaseCount ? kPhaseCount : phase + 1); ++p) {
            const int64_t c = count(run.phases[p]);
            // A single negative count in any phase of any run makes the whole median -1, not just
            // that run.
            if (c < 0) return -1;
            total += c;
        }
        // One total per run; the median is then taken over these totals.
        v.push_back(static_cast<double>(total));
    }
    return Median(v);
}

// When the store byte count is negative (the system cannot split bytes by file), the total falls
// back to syscallBytes. Otherwise it is store + log + other.
int64_t TotalBytes(const PhaseSample& p) {
    return p.written.store < 0 ? p.syscallBytes : p.written.store + p.written.log + p.written.other;
}

// Precision shrinks as the value grows. For example 0.003456 s is "3.46", 0.04567 s is "45.7" and
// 0.1234 s is "123".
std::string Millis(double seconds) {
    if (seconds < 0) return "n/a";
    const double ms = seconds * 1000;
    return Fmt(ms < 10 ? "%.2f" : ms < 100 ? "%.1f" : "%.0f", ms);
}

// Same precision steps as Millis, but the input is already in microseconds and negatives are not
// mapped to "n/a".
std::string Micros(double us) { return Fmt(us < 10 ? "%.2f" : us < 100 ? "%.1f" : "%.0f", us); }

// A whole of zero or less prints "n/a" rather than dividing.
std::string Percent(double part, double whole) { return whole > 0 ? Fmt("%.0f %%", 100 * part / whole) : "n/a"; }

// The largest engine/peer ratio seen so far and where it occurred. The ratio -1 means none yet,
// which the final line of FormatReport tests for.
struct Worst {
    double ratio = -1;
    std::string phase, peer;
};

// The phases on which the engine is to stay ahead of SQLite at both levels.
constexpr Phase kTargetPhases[] = {kCreate, kRead, kSave, kRenameMove, kDelete, kReopen};

// One-line summary of a workload, using only sizes and counts from the Workload.
std::string DescribeWorkload(const Workload& w) {
    std::ostringstream o;
    o << Thousands(w.files.size()) << " snippets in " << w.folders.size() << " folders up to " << w.deepestLevel
      << " levels deep (largest folder " << w.largestFolder << " snippets), " << Thousands(w.contentBytes)
      << " bytes; saves " << w.saves.size() << ", renames " << w.renames.size() << ", moves " << w.moves.size()
      << ", deletes " << w.deletes.size();
    return o.str();
}

// Writes one table for a level. It has one column of median milliseconds per system, then one
// engine/peer ratio column per peer. It also updates the shared Worst record and ends with the
// verdict on the target phases.
void PhaseTable(std::ostringstream& o, const LevelResults& level, Worst& worst) {
    const auto& systems = level.systems;
    // The engine must come first in systems; every ratio column divides by the engine's paired
    // times.
    const SystemResults& engine = systems.front();
    o << "| phase |";
    for (const auto& s : systems) o << ' ' << s.name << " |";
    for (size_t i = 1; i < systems.size(); ++i) o << " engine/" << systems[i].name << " |";
    o << "\n|---|";
    // The phase column is left-aligned. The other 2n-1 columns (n systems plus n-1 ratios) are
    // right-aligned; with 3 systems that is 5 columns.
    for (size_t i = 0; i < 2 * systems.size() - 1; ++i) o << "---:|";
    o << "\n";
    for (size_t p = 0; p < kPhaseCount; ++p) {
        const auto phase = static_cast<Phase>(p);
        o << "| " << kPhaseNames[p] << " |";
        for (const auto& s : systems) o << ' ' << Millis(PhaseMedian(s, phase)) << " |";
        for (size_t i = 1; i < systems.size(); ++i) {
            const double ratio = PairedRatio(engine, systems[i], phase);
            if (ratio < 0) {
                o << " n/a |";
                continue;
            }
            o << ' ' << Fmt("%.2f", ratio) << " |";
            // Strictly greater, so on a tie the earliest phase and peer stay recorded.
            if (ratio > worst.ratio)
                worst = {ratio, std::string(kPhaseNames[p]) + " at " + LevelName(level.level), systems[i].name};
        }
        o << "\n";
    }
    // The targets: ahead of SQLite on the phases that matter to a user.
    std::string behind;
    for (Phase phase : kTargetPhases) {
        // systems[1] is read as SQLite. A ratio of 1 or more means the engine was no faster on
        // that phase. A negative (unknown) ratio is not counted as behind.
        const double ratio = PairedRatio(engine, systems[1], phase);
        if (ratio >= 1)
            behind += std::string(behind.empty() ? "" : ", ") + kPhaseNames[phase] + " (" + Fmt("%.2f", ratio) + ")";
    }
    o << "\nAhead of SQLite on create, read, save, rename+move, delete and reopen: "
      << (behind.empty() ? std::string("yes") : "no, behind on " + behind) << ".\n\n";
}

// "F + D": file syncs and directory syncs of one phase (median), or "N syncfs".
std::string SyncCell(const SystemResults& s, size_t phase) {
    // Each count is an independent median over the runs, so f, d and fs may come from different
    // runs.
    const double f = CountMedian(s, phase, [](const PhaseSample& p) { return p.written.fileSyncs; });
    const double d = CountMedian(s, phase, [](const PhaseSample& p) { return p.written.dirSyncs; });
    const double fs = CountMedian(s, phase, [](const PhaseSample& p) { return p.written.fsSyncs; });
    // Unknown file syncs make the whole cell "?".
    if (f < 0) return "?";
    std::string cell = Fmt("%.0f", f) + " + " + Fmt("%.0f", d);
    // A syncfs count is appended only when positive. For example f=3, d=1, fs=2 gives "3 + 1, 2
    // syncfs". With f=d=0 and fs=5 the per-file part is dropped and the cell is "5 syncfs".
    if (fs > 0) cell = (f + d > 0 ? cell + ", " : std::string()) + Fmt("%.0f", fs) + " syncfs";
    return cell;
}

}  // namespace

// Writes the report's sections in a fixed order: header, machine and workload, durability levels,
// sync counts, sync waits, phase tables, write amplification, the flat folder, memory, then the
// worst-ratio line.
std::string FormatReport(const BenchResults& r) {
    // levels[0] is read as the normal level and levels[1] as the full level; both workload
    // pointers must be set.
    const LevelResults& normal = r.levels[0];
    const LevelResults& full = r.levels[1];
    const Workload& w = *normal.workload;
    // The run count printed in the header is taken from the normal level's engine only.
    const size_t runs = normal.systems.front().runs.size();
    std::ostringstream o;

    o << "# Verbarium storage benchmark\n\n";
    o << "Mode: **" << r.mode << "**, " << runs << " runs per system and level (medians), whole run "
      << Fmt("%.0f", r.totalSeconds) << " s. Command: `bash scripts/bench.sh" << (r.mode == "quick" ? " --quick" : "")
      << "`.\n\n";
    o << "Machine: " << r.machine.cpu << ", " << r.machine.cores << " cores, " << Thousands(r.machine.memoryMb)
      << " MB RAM, " << r.machine.kernel << "; stores on " << r.machine.fileSystem
      << (r.machine.mountOptions.empty() ? std::string() : " (mounted " + r.machine.mountOptions + ")") << "; "
      << r.machine.compiler << ", Release build.\n\n";
    // The seed is printed in uppercase hex; the stream is switched back to decimal and lowercase
    // right after. Without that, every later integer in the report would also come out in hex.
    o << "Workload (seed 0x" << std::hex << std::uppercase << w.shape.seed << std::dec << std::nouppercase
      << "), sizes log-normal, median " << Fmt("%.0f", w.shape.medianSize) << " B, clipped to " << w.shape.minSize
      << " B .. " << w.shape.maxSize / 1024 << " KB, Pascal-like text:\n\n"
      << "- normal level: " << DescribeWorkload(w) << ";\n"
      << "- full level: " << DescribeWorkload(*full.workload)
      << " (a smaller library of the same shape: every operation there waits for the disk).\n\n";

    o << "## Durability levels: what each system syncs, and when\n\n";
    o << "Each level compares the engine with peers that promise the same thing after a crash.\n\n";
    o << "**normal** — a killed process loses nothing that was committed; a power cut may lose the latest "
         "operations but never damages the store. No system waits for the disk per operation.\n\n";
    for (const auto& s : normal.systems) o << "- **" << s.name << "**: " << s.settings << ".\n";
    o << "\n**full** — besides: an operation is on disk when its call returns. Each system syncs per "
         "operation.\n\n";
    for (const auto& s : full.systems) o << "- **" << s.name << "**: " << s.settings << ".\n";
    o << "\nEvery phase is timed with its syncs, the engine's checkpoints and, in the create phase, the close "
         "(the engine's last checkpoint and the removal of its log; SQLite's last checkpoint). The counts "
         "below are what each system actually asked of the host, counted between it and the host: the "
         "engine through its file system interface, SQLite through a VFS over its default one (SQLite's "
         "own directory sync after creating its WAL happens inside a file sync), the file system peer in "
         "its own calls.\n\n";

    o << "### Syncs per phase (median: file syncs + directory syncs)\n\n";
    o << "| phase |";
    // The column order is every normal-level system, then every full-level system; the rows below
    // must follow the same nested order.
    for (const auto* level : {&normal, &full})
        for (const auto& s : level->systems) o << ' ' << s.name << ", " << LevelName(level->level) << " |";
    o << "\n|---|";
    for (const auto* level : {&normal, &full})
        for (size_t i = 0; i < level->systems.size(); ++i) o << "---:|";
    o << "\n";
    // The bound is <= so there is one extra row, where p == kPhaseCount is passed to SyncCell and
    // CountMedian sums the whole run.
    for (size_t p = 0; p <= kPhaseCount; ++p) {
        o << "| " << (p == kPhaseCount ? "whole run" : kPhaseNames[p]) << " |";
        for (const auto* level : {&normal, &full})
            for (const auto& s : level->systems) o << ' ' << SyncCell(s, p) << " |";
        o << "\n";
    }
    o << "\n";

    o << "### Time spent waiting in those syncs (median milliseconds, and their share of the phase)\n\n";
    o << "| phase |";
    for (const auto* level : {&normal, &full})
        for (const auto& s : level->systems) o << ' ' << s.name << ", " << LevelName(level->level) << " |";
    o << "\n|---|";
    for (const auto* level : {&normal, &full})
        for (size_t i = 0; i < level->systems.size(); ++i) o << "---:|";
    o << "\n";
    for (size_t p = 0; p < kPhaseCount; ++p) {
        // The walk and read phases get no row in the sync-wait table.
        if (p == kWalk || p == kRead) continue;
        o << "| " << kPhaseNames[p] << " |";
        for (const auto* level : {&normal, &full})
            for (const auto& s : level->systems) {
                // syncNanos is treated like a count, so its whole-phase median is in nanoseconds
                // and is divided by 1e9 for Millis and Percent.
                const double wait = CountMedian(s, p, [](const PhaseSample& x) { return x.written.syncNanos; });
                const double t = PhaseMedian(s, static_cast<Phase>(p));
                if (wait < 0 || t < 0) {
                    o << " n/a |";
                    continue;
                }
                o << ' ' << Millis(wait / 1e9) << " (" << Percent(wait / 1e9, t) << ") |";
            }
        o << "\n";
    }
    o << "| mean per sync, whole run |";
    for (const auto* level : {&normal, &full})
        for (const auto& s : level->systems) {
            const double wait = CountMedian(s, kPhaseCount, [](const PhaseSample& x) { return x.written.syncNanos; });
            const double n = CountMedian(s, kPhaseCount, [](const PhaseSample& x) {
                // A negative fsSyncs means unknown, so it is clamped to 0 rather than lowering the
                // total sync count.
                return x.written.fileSyncs + x.written.dirSyncs + std::max<int64_t>(x.written.fsSyncs, 0);
            });
            // Nanoseconds / 1e6 gives milliseconds, divided by the median number of syncs. A
            // system with no syncs gets "n/a".
            o << ' ' << (wait >= 0 && n > 0 ? Fmt("%.2f", wait / 1e6 / n) + " ms" : std::string("n/a")) << " |";
        }
    o << "\n\nThe wait is timed around each sync call where it is counted (SQLite's: around `xSync`, and "
         "around a delete that syncs its directory). Where the waits make up most of a phase, the phase "
         "measures how many syncs each system makes and what one costs on this disk.\n\n";

    // Phases.
    Worst worst;
    o << "## Normal durability: phases (median milliseconds, " << Thousands(w.files.size()) << " snippets)\n\n";
    // The same Worst is passed to both calls, so the full level can replace a ratio found at the
    // normal level.
    PhaseTable(o, normal, worst);
    o << "## Full durability: phases (median milliseconds, " << Thousands(full.workload->files.size())
      << " snippets)\n\n";
    PhaseTable(o, full, worst);
    o << "create: a new store, the folders, then per snippet create + one write + set size (as an import "
         "does), then the close. open+walk: open the store and list every folder and file (the engine: "
         "ListFolders and ListFiles folder by folder; SQLite: `SELECT path`; fs: readdir). read: every "
         "snippet, in random order. save: 10 % with new text of another length (open, write from 0, set "
         "size). rename+move: 5 % renamed in place (longer name), 5 % moved to another folder. delete: "
         "10 %. compact: the engine's Compact, SQLite's VACUUM (the file system has none). reopen: close, "
         "open, list every path. Every run checks the tree and every snippet's content afterwards, outside "
         "the timing. In a run the systems take turns phase by phase (each run starts with another system), "
         "each turn on a settled file system (an untimed syncfs before it); the ratios are the median of "
         "each run's own ratio, so a slow spell of the disk weighs on both sides of a ratio.\n\n";

    // Write amplification.
    o << "## Bytes written per byte of snippet content\n\n";
    o << "| level | operation | content bytes | engine: library | engine: log | engine: total | log's share | "
         "SQLite: database | SQLite: WAL | SQLite: total | fs: total |\n";
    o << "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    for (const auto* level : {&normal, &full}) {
        const Workload& lw = *level->workload;
        // Indexes 0, 1 and 2 are read as the engine, SQLite and the file system peer, matching the
        // table's columns.
        const SystemResults& engine = level->systems[0];
        const SystemResults& sqlite = level->systems[1];
        const SystemResults& fs = level->systems[2];
        // Import bytes are set against the whole content and save bytes against the saved bytes
        // only.
        const std::pair<Phase, uint64_t> amp[] = {{kCreate, lw.contentBytes}, {kSave, lw.savedBytes}};
        for (const auto& [phase, content] : amp) {
            const double c = static_cast<double>(content);
            // Generic over the count function so one helper serves the store, log and TotalBytes
            // columns. Each prints the median bytes per content byte, or "?" when unknown.
            auto per = [&](const SystemResults& s, auto field) {
                const double m = CountMedian(s, phase, field);
                return m < 0 ? std::string("?") : Fmt("%.2f", m / c);
            };
            auto store = [](const PhaseSample& p) { return p.written.store; };
            auto log = [](const PhaseSample& p) { return p.written.log; };
            const double engineLog = CountMedian(engine, phase, log);
            const double engineTotal = CountMedian(engine, phase, TotalBytes);
            // The log's share is two separate medians (log and total), not a per-run ratio.
            o << "| " << LevelName(level->level) << " | " << (phase == kCreate ? "import (create)" : "save") << " | "
              << Thousands(content) << " | " << per(engine, store) << " | " << per(engine, log) << " | "
              << per(engine, TotalBytes) << " | " << Percent(engineLog, engineTotal) << " | " << per(sqlite, store)
              << " | " << per(sqlite, log) << " | " << per(sqlite, TotalBytes) << " | " << per(fs, TotalBytes)
              << " |\n";
        }
    }
    o << "\n";
    {
        const Workload& lw = *full.workload;
        const SystemResults& engine = full.systems[0];
        auto ahead = [&](Phase phase, uint64_t content) {
            const double m = CountMedian(engine, phase, [](const PhaseSample& p) { return p.written.logAhead; });
            return m < 0 ? std::string("?") : Fmt("%.2f", m / static_cast<double>(content));
        };
        // Shifting LogReserveBytes right by 10 turns bytes into KiB. The log-ahead figures are
        // medians of logAhead per content byte, from the full level's engine only.
        o << "At the full level the engine writes its log ahead in zeros, " << (vbm::storage::LogReserveBytes >> 10)
          << " KiB at a time, the first time the log reaches a place in a session, so that a commit's sync "
             "overwrites blocks the file has instead of growing it; those zeros are counted in the log's bytes "
             "above: "
          << ahead(kCreate, lw.contentBytes) << " per content byte of the import and " << ahead(kSave, lw.savedBytes)
          << " of the save. The next reaches of the log in the same session (after a checkpoint) overwrite "
             "it in place without them.\n\n";
    }
    for (const auto* level : {&normal, &full}) {
        const SystemResults& engine = level->systems[0];
        // Four independent whole-run medians. The three shares are each taken against the median
        // total, so they need not add up to exactly 100 %.
        const double lib = CountMedian(engine, kPhaseCount, [](const PhaseSample& p) { return p.written.store; });
        const double log = CountMedian(engine, kPhaseCount, [](const PhaseSample& p) { return p.written.log; });
        const double image = CountMedian(engine, kPhaseCount, [](const PhaseSample& p) { return p.written.other; });
        const double total = CountMedian(engine, kPhaseCount, TotalBytes);
        o << "Whole run at the " << LevelName(level->level) << " level (every phase, compaction included): the "
          << "engine wrote " << Thousands(static_cast<uint64_t>(total)) << " bytes, " << Percent(log, total)
          << " of them to its log, " << Percent(lib, total) << " to the library and " << Percent(image, total)
          << " to the compaction image.\n\n";
    }
    o << "Bytes are counted where each system hands them to the host (see above); \"total\" adds every file "
         "of the system (for SQLite also VACUUM's temporary files). Every write the engine commits goes to "
         "the log first and, at the next checkpoint, to the library: the log's share is the price of atomic "
         "transactions. `samples.tsv` also holds the process's `wchar` per phase as a check.\n\n";

    // Flat folder.
    const SystemResults& engine = normal.systems.front();
    // flat[0] holds the small folder size and flat[1] the large one, for the normal level only.
    const size_t small = engine.flat[0].target, large = engine.flat[1].target;
    o << "## Cost per operation in one flat folder (normal level, median microseconds)\n\n";
    o << "Each size: a new store with one folder filled to the size, then " << runs << " rounds of "
      << r.opsPerRound << " operations of each kind on random entries (creates and deletes balance, so the "
      << "size stays). Names are the workload's snippet names (unique, of varied lengths). rename gives the "
      << "entry a longer name in place. Measured at the normal level only (each batch of operations ends "
      << "with the file system peer's syncfs, inside the timing).\n\n";
    o << "| operation | system | at " << Thousands(small) << " | at " << Thousands(large) << " | growth |\n";
    o << "|---|---|---:|---:|---:|\n";
    for (size_t op = 0; op < kFlatOpCount; ++op) {
        for (const auto& s : normal.systems) {
            const double a = s.flat[0].microsPerOp[op], b = s.flat[1].microsPerOp[op];
            o << "| " << kFlatOpNames[op] << " | " << s.name << " | " << Micros(a) << " | " << Micros(b) << " | "
              << (a > 0 ? Fmt("%.2fx", b / a) : "n/a") << " |\n";
        }
    }
    o << "\nFilling the folder (create + write + set size per snippet, average over the fill):\n\n";
    o << "| system | size | entries made | seconds | microseconds per create | the same, last tenth of the fill |\n"
         "|---|---:|---:|---:|---:|---:|\n";
    for (const auto& s : normal.systems) {
        for (const auto& f : s.flat) {
            // A fill that reached no entries prints Micros(0) instead of dividing by zero. A
            // non-positive tail figure prints "not reached".
            o << "| " << s.name << " | " << Thousands(f.target) << " | " << Thousands(f.reached)
              << (f.limited ? " (stopped at the " + Fmt("%.0f", r.fillLimitSeconds) + " s limit)" : std::string())
              << " | " << Fmt("%.2f", f.fillSeconds) << " | "
              << Micros(f.reached ? f.fillSeconds * 1e6 / static_cast<double>(f.reached) : 0) << " | "
              << (f.tailMicrosPerCreate > 0 ? Micros(f.tailMicrosPerCreate) : std::string("not reached")) << " |\n";
        }
    }
    // A separate bold note follows for each fill that hit the time limit, across all systems and
    // sizes.
    for (const auto& s : normal.systems)
        for (const auto& f : s.flat)
            if (f.limited)
                o << "\n**" << s.name << "'s fill of " << Thousands(f.target) << " stopped at " << Thousands(f.reached)
                  << " entries**: its per-operation costs in the column of " << Thousands(f.target)
                  << " were measured at " << Thousands(f.reached) << " entries.\n";

    // Memory.
    o << "\n## Memory\n\n";
    // A non-empty error replaces all the memory figures.
    if (!r.memory.error.empty()) {
        o << "The engine's memory run failed: " << r.memory.error << "\n";
    } else {
        // Kilobytes / 1024 gives MB. The engine's share is the peak minus the resident baseline
        // taken before the run.
        o << "Engine at the normal level, whole tree workload once in a child process: peak resident "
          << Fmt("%.1f", static_cast<double>(r.memory.peakKb) / 1024) << " MB, of which "
          << Fmt("%.1f", static_cast<double>(r.memory.baselineKb) / 1024)
          << " MB were resident before it began (the benchmark and the workloads' texts held in memory); "
          << "the engine's own share is at most "
          << Fmt("%.1f", static_cast<double>(r.memory.peakKb - r.memory.baselineKb) / 1024) << " MB.\n";
    }

    o << "\n![phase times](chart.png)\n\n";
    // ratio < 0 means no PhaseTable call ever found a known engine/peer ratio.
    if (worst.ratio < 0)
        o << "worst ratio vs peers: n/a (no phase vs any peer)\n";
    else
        o << "worst ratio vs peers: " << Fmt("%.2f", worst.ratio) << " (" << worst.phase << " vs " << worst.peer
          << ")\n";
    return o.str();
}

// The header row names every system of every level in r.levels order. Each phase row has the
// quoted phase name, then median milliseconds with three decimals, or "?" for an unknown phase.
std::string FormatChartData(const BenchResults& r) {
    std::ostringstream o;
    o << "phase";
    for (const auto& level : r.levels)
        for (const auto& s : level.systems) o << '\t' << s.name;
    o << "\n";
    for (size_t p = 0; p < kPhaseCount; ++p) {
        o << '"' << kPhaseNames[p] << '"';
        for (const auto& level : r.levels)
            for (const auto& s : level.systems) {
                const double m = PhaseMedian(s, static_cast<Phase>(p));
                o << '\t' << (m < 0 ? std::string("?") : Fmt("%.3f", m * 1000));
            }
        o << "\n";
    }
    return o.str();
}

// The first table has one row per level, system, run and phase, with runs numbered from 1 and raw
// counts, negatives included. After a blank line comes a second table of the flat-folder rounds
// for the normal level's systems.
std::string FormatSamples(const BenchResults& r) {
    std::ostringstream o;
    o << "level\tsystem\trun\tphase\tseconds\tstore_bytes\tlog_bytes\tother_bytes\tfile_syncs\tdir_syncs\t"
         "fs_syncs\tsync_wait_ns\twchar_bytes\tlog_ahead_bytes\n";
    for (const auto& level : r.levels)
        for (const auto& s : level.systems)
            for (size_t i = 0; i < s.runs.size(); ++i)
                for (size_t p = 0; p < kPhaseCount; ++p) {
                    const auto& x = s.runs[i].phases[p];
                    o << LevelName(level.level) << '\t' << s.name << '\t' << i + 1 << '\t' << kPhaseNames[p] << '\t'
                      << Fmt("%.6f", x.seconds) << '\t' << x.written.store << '\t' << x.written.log << '\t'
                      << x.written.other << '\t' << x.written.fileSyncs << '\t' << x.written.dirSyncs << '\t'
                      << x.written.fsSyncs << '\t' << x.written.syncNanos << '\t' << x.syscallBytes << '\t'
                      << x.written.logAhead << "\n";
                }
    o << "\nsystem\tsize\treached\tfill_seconds\tround";
    for (const char* name : kFlatOpNames) o << '\t' << name << "_us";
    o << "\n";
    for (const auto& s : r.levels[0].systems)
        for (const auto& f : s.flat)
            for (size_t round = 0; round < f.rounds[0].size(); ++round) {
                o << s.name << '\t' << f.target << '\t' << f.reached << '\t' << Fmt("%.6f", f.fillSeconds) << '\t'
                  << round + 1;
                // One column per operation, holding that operation's sample for this round.
                for (const auto& samples : f.rounds) o << '\t' << Fmt("%.3f", samples[round]);
                o << "\n";
            }
    return o.str();
}

#include "bench/report.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace {

std::string Fmt(const char* format, double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

std::string Thousands(uint64_t n) {
    std::string digits = std::to_string(n), out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

double Median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Median seconds of one phase over the runs; < 0 when the system has no such phase.
double PhaseMedian(const SystemResults& s, Phase phase) {
    std::vector<double> v;
    for (const auto& run : s.runs)
        if (run.phases[phase].seconds >= 0) v.push_back(run.phases[phase].seconds);
    return Median(v);
}

// Median bytes of one phase over the runs: the data stream's (engine) or the write calls'.
double BytesMedian(const SystemResults& s, Phase phase, bool dataStream) {
    std::vector<double> v;
    for (const auto& run : s.runs) {
        const auto& p = run.phases[phase];
        const int64_t bytes = dataStream ? p.dataBytes : p.syscallBytes;
        if (bytes >= 0) v.push_back(static_cast<double>(bytes));
    }
    return Median(v);
}

std::string Millis(double seconds) {
    if (seconds < 0) return "n/a";
    const double ms = seconds * 1000;
    return Fmt(ms < 10 ? "%.2f" : ms < 100 ? "%.1f" : "%.0f", ms);
}

std::string Micros(double us) { return Fmt(us < 10 ? "%.2f" : us < 100 ? "%.1f" : "%.0f", us); }

struct Worst {
    double ratio = -1;
    std::string phase, peer;
};

}  // namespace

std::string FormatReport(const BenchResults& r) {
    const Workload& w = *r.workload;
    const SystemResults& engine = r.systems.front();
    const size_t runs = engine.runs.size();
    std::ostringstream o;

    o << "# Verbarium storage benchmark\n\n";
    o << "Mode: **" << r.mode << "**, " << runs << " runs per system (medians), whole run "
      << Fmt("%.0f", r.totalSeconds) << " s. Command: `bash scripts/bench.sh" << (r.mode == "quick" ? " --quick" : "")
      << "`.\n\n";
    o << "Machine: " << r.machine.cpu << ", " << r.machine.cores << " cores, " << Thousands(r.machine.memoryMb)
      << " MB RAM, " << r.machine.kernel << "; stores on " << r.machine.fileSystem << "; " << r.machine.compiler
      << ", Release build.\n\n";

    o << "Workload (seed 0x" << std::hex << std::uppercase << w.shape.seed << std::dec << std::nouppercase
      << "): " << Thousands(w.files.size()) << " snippets in " << w.folders.size() << " folders up to "
      << w.deepestLevel << " levels deep (largest folder " << w.largestFolder << " snippets); sizes log-normal, median "
      << Fmt("%.0f", w.shape.medianSize) << " B, clipped to " << w.shape.minSize << " B .. "
      << w.shape.maxSize / 1024 << " KB; " << Thousands(w.contentBytes) << " bytes of Pascal-like text. "
      << "Saves " << w.saves.size() << ", renames " << w.renames.size() << ", moves " << w.moves.size()
      << ", deletes " << w.deletes.size() << ".\n\n";

    o << "## Settings and durability\n\n";
    for (const auto& s : r.systems) o << "- **" << s.name << "**: " << s.settings << "\n";
    o << "\nThe engine writes through to its data stream and never fsyncs except around compaction's "
         "write-back. The peers match that: SQLite with `journal_mode=WAL` and `synchronous=NORMAL` does not "
         "fsync on commit (only when it checkpoints the WAL into the database, at close, and in VACUUM); the "
         "file-system peer never fsyncs. None of the three is crash-safe per operation; all three leave "
         "their writes to the page cache.\n\n";

    // Phases.
    o << "## Phases (median milliseconds)\n\n| phase |";
    for (const auto& s : r.systems) o << ' ' << s.name << " |";
    for (size_t i = 1; i < r.systems.size(); ++i) o << " engine/" << r.systems[i].name << " |";
    o << "\n|---|";
    for (size_t i = 0; i < 2 * r.systems.size() - 1; ++i) o << "---:|";
    o << "\n";
    Worst worst;
    for (size_t p = 0; p < kPhaseCount; ++p) {
        const auto phase = static_cast<Phase>(p);
        o << "| " << kPhaseNames[p] << " |";
        for (const auto& s : r.systems) o << ' ' << Millis(PhaseMedian(s, phase)) << " |";
        const double e = PhaseMedian(engine, phase);
        for (size_t i = 1; i < r.systems.size(); ++i) {
            const double peer = PhaseMedian(r.systems[i], phase);
            if (e < 0 || peer <= 0) {
                o << " n/a |";
                continue;
            }
            const double ratio = e / peer;
            o << ' ' << Fmt("%.2f", ratio) << " |";
            if (ratio > worst.ratio) worst = {ratio, kPhaseNames[p], r.systems[i].name};
        }
        o << "\n";
    }
    o << "\ncreate: a new store, the folders, then per snippet create + one write + set size (as an import "
         "does). open+walk: open the store and list every folder and file (the engine: ListFolders and "
         "ListFiles folder by folder; SQLite: `SELECT path`; fs: readdir). read: every snippet, in random "
         "order. save: 10 % with new text of another length (open, write from 0, set size). rename+move: "
         "5 % renamed in place (longer name), 5 % moved to another folder. delete: 10 %. compact: "
         "the engine's Compact, SQLite's VACUUM (the file system has none). reopen: close, open, list every "
         "path. Every run checks the tree and every snippet's content afterwards, outside the timing.\n\n";

    // Write amplification.
    o << "## Bytes written per byte of snippet content\n\n";
    o << "| operation | content bytes | engine, data stream | engine, all writes |";
    for (size_t i = 1; i < r.systems.size(); ++i) o << ' ' << r.systems[i].name << ", all writes |";
    o << "\n|---|---:|---:|---:|";
    for (size_t i = 1; i < r.systems.size(); ++i) o << "---:|";
    o << "\n";
    const std::pair<Phase, uint64_t> amp[] = {{kCreate, w.contentBytes}, {kSave, w.savedBytes}};
    for (const auto& [phase, content] : amp) {
        o << "| " << (phase == kCreate ? "import (create)" : "save") << " | " << Thousands(content) << " | "
          << Fmt("%.2f", BytesMedian(engine, phase, true) / static_cast<double>(content)) << " | "
          << Fmt("%.2f", BytesMedian(engine, phase, false) / static_cast<double>(content)) << " |";
        for (size_t i = 1; i < r.systems.size(); ++i)
            o << ' ' << Fmt("%.2f", BytesMedian(r.systems[i], phase, false) / static_cast<double>(content)) << " |";
        o << "\n";
    }
    o << "\nThe data-stream column counts exactly what the engine wrote into its library file (a counting "
         "stream between the engine and its file stream). \"All writes\" is the process's `wchar` "
         "(bytes handed to write(2)) during the phase: for SQLite the WAL, checkpoints and the database "
         "file; for the file system the snippet files.\n\n";

    // Flat folder.
    const size_t small = engine.flat[0].target, large = engine.flat[1].target;
    o << "## Cost per operation in one flat folder (median microseconds)\n\n";
    o << "Each size: a new store with one folder filled to the size, then " << runs << " rounds of "
      << r.opsPerRound << " operations of each kind on random entries (creates and deletes balance, so the "
      << "size stays). Names are the workload's snippet names (unique, of varied lengths). rename gives the "
      << "entry a longer name in place.\n\n";
    o << "| operation | system | at " << Thousands(small) << " | at " << Thousands(large) << " | growth |\n";
    o << "|---|---|---:|---:|---:|\n";
    for (size_t op = 0; op < kFlatOpCount; ++op) {
        for (const auto& s : r.systems) {
            const double a = s.flat[0].microsPerOp[op], b = s.flat[1].microsPerOp[op];
            o << "| " << kFlatOpNames[op] << " | " << s.name << " | " << Micros(a) << " | " << Micros(b) << " | "
              << (a > 0 ? Fmt("%.2fx", b / a) : "n/a") << " |\n";
        }
    }
    o << "\nFilling the folder (create + write + set size per snippet, average over the fill):\n\n";
    o << "| system | size | entries made | seconds | microseconds per create | the same, last tenth of the fill |\n"
         "|---|---:|---:|---:|---:|---:|\n";
    for (const auto& s : r.systems) {
        for (const auto& f : s.flat) {
            o << "| " << s.name << " | " << Thousands(f.target) << " | " << Thousands(f.reached)
              << (f.limited ? " (stopped at the " + Fmt("%.0f", r.fillLimitSeconds) + " s limit)" : std::string())
              << " | " << Fmt("%.2f", f.fillSeconds) << " | "
              << Micros(f.reached ? f.fillSeconds * 1e6 / static_cast<double>(f.reached) : 0) << " | "
              << (f.tailMicrosPerCreate > 0 ? Micros(f.tailMicrosPerCreate) : std::string("not reached")) << " |\n";
        }
    }
    for (const auto& s : r.systems)
        for (const auto& f : s.flat)
            if (f.limited)
                o << "\n**" << s.name << "'s fill of " << Thousands(f.target) << " stopped at " << Thousands(f.reached)
                  << " entries**: its per-operation costs in the column of " << Thousands(f.target)
                  << " were measured at " << Thousands(f.reached) << " entries.\n";

    // Memory.
    o << "\n## Memory\n\n";
    if (!r.memory.error.empty()) {
        o << "The engine's memory run failed: " << r.memory.error << "\n";
    } else {
        o << "Engine, whole tree workload once in a child process: peak resident "
          << Fmt("%.1f", static_cast<double>(r.memory.peakKb) / 1024) << " MB, of which "
          << Fmt("%.1f", static_cast<double>(r.memory.baselineKb) / 1024)
          << " MB were resident before it began (the benchmark and the workload's texts held in memory); "
          << "the engine's own share is at most "
          << Fmt("%.1f", static_cast<double>(r.memory.peakKb - r.memory.baselineKb) / 1024) << " MB.\n";
    }

    o << "\n![phase times](chart.png)\n\n";
    if (worst.ratio < 0)
        o << "worst ratio vs peers: n/a (no phase vs any peer)\n";
    else
        o << "worst ratio vs peers: " << Fmt("%.2f", worst.ratio) << " (" << worst.phase << " vs " << worst.peer
          << ")\n";
    return o.str();
}

std::string FormatChartData(const BenchResults& r) {
    std::ostringstream o;
    o << "phase";
    for (const auto& s : r.systems) o << '\t' << s.name;
    o << "\n";
    for (size_t p = 0; p < kPhaseCount; ++p) {
        o << '"' << kPhaseNames[p] << '"';
        for (const auto& s : r.systems) {
            const double m = PhaseMedian(s, static_cast<Phase>(p));
            o << '\t' << (m < 0 ? std::string("?") : Fmt("%.3f", m * 1000));
        }
        o << "\n";
    }
    return o.str();
}

std::string FormatSamples(const BenchResults& r) {
    std::ostringstream o;
    o << "system\trun\tphase\tseconds\tdata_bytes\twrite_call_bytes\n";
    for (const auto& s : r.systems)
        for (size_t i = 0; i < s.runs.size(); ++i)
            for (size_t p = 0; p < kPhaseCount; ++p) {
                const auto& x = s.runs[i].phases[p];
                o << s.name << '\t' << i + 1 << '\t' << kPhaseNames[p] << '\t' << Fmt("%.6f", x.seconds) << '\t'
                  << x.dataBytes << '\t' << x.syscallBytes << "\n";
            }
    o << "\nsystem\tsize\treached\tfill_seconds\tround";
    for (const char* name : kFlatOpNames) o << '\t' << name << "_us";
    o << "\n";
    for (const auto& s : r.systems)
        for (const auto& f : s.flat)
            for (size_t round = 0; round < f.rounds[0].size(); ++round) {
                o << s.name << '\t' << f.target << '\t' << f.reached << '\t' << Fmt("%.6f", f.fillSeconds) << '\t'
                  << round + 1;
                for (const auto& samples : f.rounds) o << '\t' << Fmt("%.3f", samples[round]);
                o << "\n";
            }
    return o.str();
}

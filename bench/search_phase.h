#pragma once
// The search phase: `vbm grep -n` against `grep -rn` and `rg -n -j2` over the same snippets
// exported as files, as whole processes with a hot cache and LC_ALL=C, for a literal, a literal
// without letter case and a regular expression without a required literal. Every tool's output
// must hold the same lines (paths without their prefix, line breaks without CR, in any order).

#include <string>

struct SearchPhaseOptions {
    bool quick = false;  // a tenth of the snippets
    size_t runs = 5;
    std::string work;    // a folder for the library and its export
    std::string out;     // where search.md goes
};

// Writes OUT/search.md and prints it; returns the process exit status (1 when outputs differ).
int RunSearchPhase(const SearchPhaseOptions& options);

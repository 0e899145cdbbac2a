/*
 * Builds a benchmark workload from a WorkloadShape: a random folder tree, files spread over it
 * with a skewed share per folder and filled with Pascal-like CRLF lines, a read order, and the
 * saves, renames, moves and deletes to apply. Every choice comes from one Rng started from
 * shape.seed, so inserting or reordering a draw changes every later choice. A map from path to
 * current text replays the operations as they are chosen, giving the sorted final paths and
 * contents. Several fields point into w.texts and w.savedTexts, so those vectors must not grow
 * once the pointers are taken.
 */
#include "bench/workload.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <numeric>

#include "bench/rng.h"

namespace {

const char* const kTopics[] = {
    "Algorithms", "Sorting", "Strings", "Parsing", "Database", "Network", "Graphics", "Files",
    "Streams", "Math", "Dates", "Collections", "Controls", "Threads", "Registry", "Crypto",
    "Compression", "Markup", "Printing", "Dialogs", "Reports", "Hashing", "Geometry", "Memory",
    "Unicode", "Services", "Sockets", "Images", "Archives", "Logging", "Testing", "Helpers"};

const char* const kWords[] = {
    "Count", "Index", "Buffer", "Stream", "Node", "Item", "Value", "Result", "Name", "Size",
    "List", "Folder", "Entry", "Block", "Cache", "Text", "Line", "Key", "Data", "Owner", "Parent",
    "Child", "Table", "Record", "Field", "Query", "Cursor", "Width", "Height", "Color", "Font",
    "Window", "Handle", "Event", "Timer", "Path", "Chain", "Header", "Offset", "Length"};

const char* const kTypes[] = {"Integer", "Cardinal", "string", "Boolean", "TStream", "TList",
                              "Pointer", "Int64", "Double", "TObject"};

template <size_t N>
const char* Pick(Rng& rng, const char* const (&items)[N]) {
    return items[rng.Below(N)];
}

// Lowers only the first letter and assumes it is A to Z, as in every kWords entry: "Buffer" gives
// "buffer".
std::string Lower(const char* word) {
    std::string s = word;
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return s;
}

// Indents 0, 2, 4 or 6 spaces, then draws one of 12 line shapes; with words Count and Index and
// type Integer, shape 2 gives "var countIndex: Integer;".
void AppendLine(Rng& rng, std::string& out) {
    out.append(2 * rng.Below(4), ' ');
    const std::string a = Pick(rng, kWords), b = Pick(rng, kWords), c = Pick(rng, kWords);
    switch (rng.Below(12)) {
    case 0: out += "procedure T" + a + b + "." + c + a + "(const A" + b + ": " + Pick(rng, kTypes) + ");"; break;
    case 1: out += "function Get" + a + b + "(" + Lower(c.c_str()) + ": " + Pick(rng, kTypes) + "): " + Pick(rng, kTypes) + ";"; break;
    case 2: out += "var " + Lower(a.c_str()) + b + ": " + Pick(rng, kTypes) + ";"; break;
    case 3: out += "begin"; break;
    case 4: out += "end;"; break;
    case 5: out += "if F" + a + " > " + std::to_string(rng.Below(1000)) + " then"; break;
    case 6: out += "F" + a + " := F" + b + " + " + std::to_string(rng.Below(64)) + ";"; break;
    case 7: out += "for I := 0 to F" + a + ".Count - 1 do"; break;
    case 8: out += "F" + a + "." + b + c + "(" + Lower(a.c_str()) + ", '" + b + " " + Lower(c.c_str()) + "');"; break;
    case 9: out += "// keeps the " + Lower(a.c_str()) + " " + Lower(b.c_str()) + " in step with its " + Lower(c.c_str()); break;
    case 10: out += "raise E" + a + "Error.CreateFmt('" + b + " %d out of range', [" + Lower(c.c_str()) + "]);"; break;
    default: out += "Result := " + Lower(a.c_str()) + b + " <> nil;"; break;
    }
    out += "\r\n";
}

std::string FileName(Rng& rng, size_t index) {
    char digits[24];
    // Zero-padded to five digits, so index 7 gives "00007". The index makes every file name
    // distinct, so a moved or renamed file never meets a namesake.
    std::snprintf(digits, sizeof digits, "%05zu", index);
    return std::string(Pick(rng, kWords)) + " " + Pick(rng, kWords) + " " + digits + ".pas";
}

std::string FolderOf(const std::string& filePath) {
    return filePath.substr(0, filePath.rfind('/') + 1);
}

std::string NameOf(const std::string& filePath) {
    return filePath.substr(filePath.rfind('/') + 1);
}

std::vector<size_t> Permutation(Rng& rng, size_t n) {
    std::vector<size_t> p(n);
    std::iota(p.begin(), p.end(), size_t{0});
    // Fisher–Yates shuffle; an n of 0 or 1 is returned as is.
    for (size_t i = n; i > 1; --i) std::swap(p[i - 1], p[rng.Below(i)]);
    return p;
}

}  // namespace

std::string GenerateText(uint64_t seed, size_t size) {
    Rng rng(seed);
    std::string text;
    text.reserve(size + 128);
    while (text.size() < size) AppendLine(rng, text);
    text.resize(size);
    return text;
}

size_t DrawSize(Rng& rng, const WorkloadShape& shape) {
    // Log-normal: a normal draw of 0 gives the median, and a draw of 1 with sigma 0.5 gives about
    // 1.65 times it; the result is then clamped.
    const double s = shape.medianSize * std::exp(shape.sigma * rng.Normal());
    return std::clamp(static_cast<size_t>(s), shape.minSize, shape.maxSize);
}

Workload GenerateWorkload(const WorkloadShape& shape) {
    Workload w;
    w.shape = shape;
    Rng rng(shape.seed);

    // Folders: a random tree; each new folder hangs below a folder that still may have children.
    std::vector<size_t> depth;
    // The first folders/40 folders, at least one, hang under "/" at depth 1; with 400 folders that
    // is 10.
    const size_t roots = std::max<size_t>(1, shape.folders / 40);
    for (size_t i = 0; i < shape.folders; ++i) {
        std::string parent = "/";
        size_t d = 1;
        if (i >= roots) {
            size_t p;
            do p = rng.Below(w.folders.size());
            while (depth[p] >= shape.maxDepth);
            parent = w.folders[p];
            d = depth[p] + 1;
        }
        // The serial i + 1 keeps folder names unique even when topics repeat.
        w.folders.push_back(parent + Pick(rng, kTopics) + " " + std::to_string(i + 1) + "/");
        depth.push_back(d);
        w.deepestLevel = std::max(w.deepestLevel, d);
    }

    // Files: folders get a skewed share (a few big folders, many small ones), as real libraries do.
    const std::vector<size_t> rank = Permutation(rng, w.folders.size());
    std::vector<double> cumulative;
    double total = 0;
    for (size_t i = 0; i < w.folders.size(); ++i) {
        // Weight 1 / (rank + 1)^0.7: rank 0 gets 1, rank 1 about 0.62 and rank 9 about 0.2; the
        // ranks are shuffled, so big folders can sit anywhere in the tree.
        total += 1.0 / std::pow(static_cast<double>(rank[i] + 1), 0.7);
        cumulative.push_back(total);
    }
    std::vector<size_t> perFolder(w.folders.size());
    for (size_t i = 0; i < shape.snippets; ++i) {
        const double r = rng.Uniform() * total;
        const size_t f = static_cast<size_t>(
            std::upper_bound(cumulative.begin(), cumulative.end(), r) - cumulative.begin());
        // upper_bound gives the first folder whose cumulative weight exceeds r; the min keeps the
        // index inside the folders should r reach total.
        const size_t folder = std::min(f, w.folders.size() - 1);
        ++perFolder[folder];
        w.files.push_back(w.folders[folder] + FileName(rng, i));
        w.texts.push_back(GenerateText(rng.Next(), DrawSize(rng, shape)));
        w.contentBytes += w.texts.back().size();
    }
    w.largestFolder = *std::max_element(perFolder.begin(), perFolder.end());

    w.readOrder = Permutation(rng, w.files.size());

    // Saves: new text of a different length, as an edit that adds or removes lines does.
    const size_t tenth = w.files.size() / 10, twentieth = w.files.size() / 20;
    std::map<std::string, const std::string*> state;
    for (size_t i = 0; i < w.files.size(); ++i) state[w.files[i]] = &w.texts[i];
    const std::vector<size_t> saved = Permutation(rng, w.files.size());
    w.savedTexts.reserve(tenth);
    for (size_t i = 0; i < tenth; ++i) {
        const std::string& old = w.texts[saved[i]];
        // Between 60% and 140% of the old length, bumped by one when equal: an old length of 1,000
        // with a draw of 0.5 gives 1,000, so 1,001.
        size_t size = static_cast<size_t>(static_cast<double>(old.size()) * (0.6 + 0.8 * rng.Uniform()));
        if (size == old.size()) ++size;
        w.savedTexts.push_back(GenerateText(rng.Next(), std::max<size_t>(size, 1)));
        w.savedBytes += w.savedTexts.back().size();
    }
    for (size_t i = 0; i < tenth; ++i) {
        w.saves.push_back({w.files[saved[i]], "", &w.savedTexts[i]});
        state[w.files[saved[i]]] = &w.savedTexts[i];
    }

    // Renames, moves and deletes take disjoint files, so every path is known in advance.
    const std::vector<size_t> changed = Permutation(rng, w.files.size());
    auto relocate = [&](const std::string& from, const std::string& to) {
        const std::string* text = state[from];
        state.erase(from);
        state[to] = text;
    };
    for (size_t i = 0; i < twentieth; ++i) {
        const std::string& from = w.files[changed[i]];
        // Same folder, new name: "Key Node 00042.pas" becomes "Revised Key Node 00042.pas".
        const std::string to = FolderOf(from) + "Revised " + NameOf(from);
        w.renames.push_back({from, to, nullptr});
        relocate(from, to);
    }
    for (size_t i = twentieth; i < 2 * twentieth; ++i) {
        const std::string& from = w.files[changed[i]];
        std::string folder;
        do folder = w.folders[rng.Below(w.folders.size())];
        while (folder == FolderOf(from));
        w.moves.push_back({from, folder + NameOf(from), nullptr});
        relocate(from, folder + NameOf(from));
    }
    for (size_t i = 2 * twentieth; i < 2 * twentieth + tenth; ++i) {
        w.deletes.push_back({w.files[changed[i]], "", nullptr});
        state.erase(w.files[changed[i]]);
    }

    w.finalPaths = w.folders;
    // No folder is removed, so finalPaths holds all of them plus the surviving files; finalFiles
    // follows the map's path order.
    for (const auto& [path, text] : state) {
        w.finalPaths.push_back(path);
        w.finalFiles.emplace_back(path, text);
    }
    std::sort(w.finalPaths.begin(), w.finalPaths.end());
    return w;
}

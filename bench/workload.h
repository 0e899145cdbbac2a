#pragma once
// The generated library every system is measured on, and the exact operations of each phase.
// Everything is derived from one seed, so every system (and every run) sees the same paths, the
// same texts and the same order of operations.
//
// Paths are absolute with "/" separators. Folder paths end with "/" ("/Sorting 3/Heaps 17/"),
// file paths do not ("/Sorting 3/Heaps 17/Buffer Node 00042.pas"). Names are unique across the
// whole library, so a move never collides.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct WorkloadShape {
    size_t snippets = 20000;
    size_t folders = 500;
    size_t maxDepth = 4;
    double medianSize = 1500.0;  // bytes; sizes are log-normal around it
    double sigma = 1.1;          // of the underlying normal
    size_t minSize = 40;
    size_t maxSize = 65536;
    uint64_t seed = 0x5EEDB00C;
};

struct FileOp {
    std::string path;
    std::string target;         // new path of a move / rename
    const std::string* text{};  // new content of a save
};

struct Workload {
    WorkloadShape shape;
    std::vector<std::string> folders;       // parents before children
    std::vector<std::string> files;         // initial paths, in import order
    std::vector<std::string> texts;         // initial content of files[i]
    std::vector<std::string> savedTexts;    // new content of the saves
    uint64_t contentBytes = 0;              // sum of the initial texts
    uint64_t savedBytes = 0;                // sum of the saved texts
    size_t largestFolder = 0;               // files in the fullest folder
    size_t deepestLevel = 0;

    std::vector<size_t> readOrder;          // indexes into files
    std::vector<FileOp> saves;              // 10 %
    std::vector<FileOp> renames;            // 5 %, in place, the name changes length
    std::vector<FileOp> moves;              // 5 %, to another folder
    std::vector<FileOp> deletes;            // 10 %

    // What the library holds after every phase: folder and file paths, sorted, and the content of
    // every file.
    std::vector<std::string> finalPaths;
    std::vector<std::pair<std::string, const std::string*>> finalFiles;
};

class Rng;

Workload GenerateWorkload(const WorkloadShape& shape);

// Plausible Pascal-looking source text of exactly `size` bytes, lines ending in CR LF.
std::string GenerateText(uint64_t seed, size_t size);
// A log-normal size clipped to the shape's bounds.
size_t DrawSize(Rng& rng, const WorkloadShape& shape);

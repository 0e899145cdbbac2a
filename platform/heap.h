#pragma once
// How the process's heap grows, for short runs over large libraries.

namespace vbm::platform {

// A run of vbm opens a library, decodes its folders into many small objects and ends: most of
// its memory is touched once, and each first touch of a page is a page fault, which on some
// hosts (virtual machines) costs several microseconds. This makes the heap grow in large steps
// that it keeps, and asks the system to back it with huge pages where it offers them on request
// (Linux, glibc), so that a few faults stand for thousands. Call once, first thing in main;
// elsewhere it does nothing.
void PrepareHeapForShortRun();

}  // namespace vbm::platform

#pragma once
// The bodies of the fuzz targets. They are built twice: into the libFuzzer programs (clang, with
// sanitizers) and into the regression test, which replays every kept input on each test run.
// Each returns normally for any input; a finding aborts.

#include <cstddef>
#include <cstdint>
#include <vector>

// Opens arbitrary bytes as a library in memory and walks everything: every folder, every file's
// bytes, every attribute.
void FuzzOpenAndWalk(const uint8_t* data, size_t size);
// The integrity check on arbitrary bytes.
void FuzzCheck(const uint8_t* data, size_t size);
// Salvage of arbitrary bytes into a library in memory: either nothing can be read (and nothing is
// written), or the new library passes the integrity check; the block reads stay within a fixed
// multiple of the input's blocks; and input the check finds clean comes out as compaction makes it
// (unless an attribute file could only be rewritten, which the report counts).
void FuzzSalvage(const uint8_t* data, size_t size);
// A short sequence of operations decoded from the input, run on a valid library; then the library is
// closed, must pass the integrity check, is reopened and walked, and every file must hold exactly
// what the operations put there; and the compacted size the check works out must be what compaction
// makes. An input that begins with "SEEK" runs stream operations besides: two streams held open (on
// one file or on two) sought to block boundaries and beside them, written, read, cut and grown there,
// told what their writes will bring, inside transactions, each read checked, and the library closed
// and reopened between them.
void FuzzOperations(const uint8_t* data, size_t size);
// A library given by the input (its first two bytes say how long it is, the rest is a sequence of
// operations as for FuzzOperations) and the operations run on it: a library the open finds damaged
// is never written, not even by the close; on any other, every snippet that read back before reads
// back the same afterwards unless an operation named it (or a folder above it), and a library the
// integrity check found clean still is.
void FuzzDamagedOperations(const uint8_t* data, size_t size);
// A library on disk with a log beside it, given by the input (the first byte chooses): the input's
// bytes as the log; a log real commits wrote, cut and changed (and the library's bytes its direct
// frames wrote); or frames forged from the input that all continue the chain. The library is opened
// by a reader (a view of the recovered bytes, and a read-only open) and then by a writer: every open
// either fails with the engine's error or succeeds and every snippet it lists is read; a reader
// changes no file; the writer recovers into the library file exactly what the reader read. When
// every frame that checks is one the writer wrote, the library recovered is the state of the
// transactions that arrived whole, passes the integrity check, and every snippet reads.
void FuzzLogRecovery(const uint8_t* data, size_t size);
// Inputs for it: the real logs, unchanged, cut and changed, and copied into forged chains.
std::vector<std::vector<uint8_t>> LogRecoverySeeds();

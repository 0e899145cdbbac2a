#pragma once
// The mode a file or a storage is opened with: a 16-bit word whose values are fixed.
//   0xFF00  Create: the file is made, or an existing one emptied (after its lock is taken)
//   0x0000  Read: read only
//   0x0001  Write: write only
//   0x0002  ReadWrite: read and write
//   0x0012  ReadWriteExclusive: read and write without sharing
// Below Create the word's low two bits choose the access and its share bits (word & 0xF0) the lock:
// 0x10, 0x20 and 0x30 ask for no sharing. Other words than those named here can only be made with
// a cast; they are read by the same rules.

#include <cstdint>

namespace vbm::platform {

enum class OpenMode : uint16_t {
    Read = 0x0000,
    Write = 0x0001,
    ReadWrite = 0x0002,
    ReadWriteExclusive = 0x0012,
    Create = 0xFF00,
};

constexpr uint16_t ModeWord(OpenMode mode) {
    return static_cast<uint16_t>(mode);
}

constexpr bool IsCreate(OpenMode mode) {
    return mode == OpenMode::Create;
}

// The access part of the word: Read, Write or ReadWrite (a word whose access bits are 3 gives 3).
constexpr OpenMode AccessOf(OpenMode mode) {
    return static_cast<OpenMode>(ModeWord(mode) & 0x3);
}

// True unless the mode opens for reading only; creating writes.
constexpr bool CanWrite(OpenMode mode) {
    return IsCreate(mode) || AccessOf(mode) != OpenMode::Read;
}

// True when the opener shares the file with nobody; creating never shares.
constexpr bool IsExclusive(OpenMode mode) {
    const uint16_t share = ModeWord(mode) & 0xF0;
    return IsCreate(mode) || share == 0x10 || share == 0x20 || share == 0x30;
}

}  // namespace vbm::platform

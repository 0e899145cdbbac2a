#pragma once
// Header block (block 0):
//
//   offset  size  content
//        0    28  "QzStructuredStorage file" 0D 0A 1A 00   (the whole 28 bytes are compared)
//       28   968  spaces (written, never compared)
//      996     4  RootAttributesBlock   index -6
//     1000     4  RootAttributesSize    index -5
//     1004     4  FirstTableBlock       index -4  (always 1; written, never read)
//     1008     4  FirstFreeBlock        index -3  (head of the free list; 0 = empty)
//     1012     4  RootFolderBlock       index -2
//     1016     4  RootFolderSize        index -1
//     1020     4  Version               index  0
//
// Value i lies at offset 1020 + 4*i. Reads come from the in-memory copy; a change goes to the block
// stream at once and reaches the data stream with the other writes of its operation.

#include <array>
#include <cstddef>
#include <cstdint>

#include "storage/block_stream.h"

namespace vbm::storage {

// The seven values by their index i.
enum class HeaderValue : int {
    RootAttributesBlock = -6,
    RootAttributesSize,
    FirstTableBlock,
    FirstFreeBlock,
    RootFolderBlock,
    RootFolderSize,
    Version,
};

constexpr uint32_t CurrentVersion = 0x02000000;
constexpr uint32_t MinimumVersion = 0x01000200;

constexpr char StorageSignature[28] = {'Q', 'z', 'S', 't', 'r', 'u', 'c', 't', 'u', 'r', 'e',  'd',  'S',  't',
                                       'o', 'r', 'a', 'g', 'e', ' ', 'f', 'i', 'l', 'e', 0x0D, 0x0A, 0x1A, 0x00};

class Header {
public:
    explicit Header(BlockStream& blocks) : blocks_(blocks) {}

    // Writes a fresh header over the whole data stream; true when the stream is then one block long.
    bool CreateHeader();
    // Reads and checks the signature and reads the seven values.
    bool LoadHeader();
    uint32_t GetValue(HeaderValue value) const { return values_[Slot(value)]; }
    void SetValue(HeaderValue value, uint32_t data);

private:
    static size_t Slot(HeaderValue value) { return static_cast<size_t>(static_cast<int>(value) + 6); }

    BlockStream& blocks_;
    std::array<uint32_t, 7> values_{};
};

// True when the stream holds a storage header of an accepted version. Reads only.
bool CheckStorage(platform::Stream& stream);

inline uint32_t GetLE32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
inline void PutLE32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace vbm::storage

/*
 * Reads, writes and checks the storage header in block 0. CreateHeader lays a fresh image over an
 * emptied stream, and LoadHeader checks the signature and fills the in-memory copy of the seven
 * values. SetValue writes one value through to the block stream and the copy together, and
 * CheckStorage runs a read-only load over a bare stream.
 */
#include "storage/header.h"

#include <cstring>

namespace vbm::storage {

using platform::Stream;

bool Header::CreateHeader() {
    uint8_t image[BlockSize];
    std::memcpy(image, StorageSignature, sizeof StorageSignature);
    std::memset(image + sizeof StorageSignature, ' ', 996 - sizeof StorageSignature);
    values_.fill(0);
    std::memset(image + 996, 0, 28);
    // Cutting the stream to zero blocks first means the image written next leaves exactly one
    // block, which the return value checks.
    blocks_.SetBlockCount(0);
    blocks_.SeekBlock(0);
    blocks_.WriteExact(image, BlockSize);
    return blocks_.BlockCount() == 1 && blocks_.Size() == BlockSize;
}

bool Header::LoadHeader() {
    if (blocks_.BlockCount() < 1) return false;
    blocks_.SeekBlock(0);
    uint8_t signature[sizeof StorageSignature];
    if (blocks_.Read(signature, sizeof signature) != sizeof signature) return false;
    if (std::memcmp(signature, StorageSignature, sizeof signature) != 0) return false;
    blocks_.SeekInBlock(996);
    for (size_t i = 0; i < values_.size(); ++i) {
        uint8_t raw[4];
        if (blocks_.Read(raw, 4) != 4) return false;
        values_[i] = GetLE32(raw);
    }
    return true;
}

void Header::SetValue(HeaderValue value, uint32_t data) {
    uint8_t raw[4];
    PutLE32(raw, data);
    blocks_.SeekBlock(0);
    // Value i sits at 1020 + 4*i, so RootAttributesBlock (-6) lands at 996 and Version (0) at
    // 1020.
    blocks_.SeekInBlock(1020 + 4 * static_cast<int>(value));
    blocks_.WriteExact(raw, 4);
    values_[Slot(value)] = data;
}

bool CheckStorage(Stream& stream) {
    StreamFile file(stream);
    BlockStream blocks(file);
    blocks.SetReadOnly(true);
    if (blocks.BlockCount() == 0) return false;
    Header header(blocks);
    if (!header.LoadHeader()) return false;
    const uint32_t version = header.GetValue(HeaderValue::Version);
    return version >= MinimumVersion && version <= CurrentVersion;
}

}  // namespace vbm::storage

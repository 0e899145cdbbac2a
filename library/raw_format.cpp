/*
 * Reads the library's block grid and its two record formats from untrusted bytes. BlockGrid caps
 * the size, caches the header and each table block once read, and hands out data blocks through
 * one shared buffer. The two parsers decode content the caller already gathered and report where
 * and why they stopped, checking each length against what is left.
 */
#include "library/raw_format.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "library/little_endian.h"
#include "platform/text.h"

namespace vbm::library::raw {

std::string DecodeText(const uint8_t* p, size_t units, bool wide) {
    if (!wide) return platform::EightBitToUtf8(std::string_view(reinterpret_cast<const char*>(p), units));
    std::u16string s(units, u'\0');
    // Wide text takes two little-endian bytes per unit, so p must hold 2 * units bytes.
    for (size_t i = 0; i < units; ++i) s[i] = static_cast<char16_t>(Le16(p + 2 * i));
    return platform::Utf16ToUtf8(s);
}

BlockGrid::BlockGrid(std::span<const uint8_t> bytes)
    : BlockGrid(bytes.size(), [bytes](uint8_t* out, uint64_t offset, size_t count) -> size_t {
          if (offset >= bytes.size()) return 0;
          const size_t n = static_cast<size_t>(std::min<uint64_t>(count, bytes.size() - offset));
          std::memcpy(out, bytes.data() + offset, n);
          return n;
      }) {}

BlockGrid::BlockGrid(uint64_t size, Reader read) : size_(size), read_(std::move(read)) {
    // Bytes beyond kMaxBlocks blocks (2 GiB) are dropped, so every block number fits in 32 bits.
    size_ = std::min<uint64_t>(size_, uint64_t(kMaxBlocks) * kBlockSize);
    header_.resize(static_cast<size_t>(std::min<uint64_t>(size_, kBlockSize)));
    // The header keeps only what the read returned: a short file leaves it under 1024 bytes, so
    // HasSignature is false and HeaderValue gives 0.
    if (!header_.empty()) header_.resize(read_(header_.data(), 0, header_.size()));
    Layout();
}

void BlockGrid::Layout() {
    const uint64_t whole = std::min<uint64_t>(size_ / kBlockSize, kMaxBlocks);
    wholeBlocks_ = static_cast<uint32_t>(whole);
    // The table has a group for each table block wholly inside the file.
    groups_ = whole <= 1 ? 0 : static_cast<uint32_t>((whole - 2) / kGroupSpan + 1);
    tableBlocks_.resize(groups_);
}

bool BlockGrid::HasSignature() const {
    return header_.size() >= kBlockSize && std::memcmp(header_.data(), kSignature, sizeof kSignature) == 0;
}

uint32_t BlockGrid::HeaderValue(size_t offset) const {
    return header_.size() >= kBlockSize ? Le32(header_.data() + offset) : 0;
}

uint32_t BlockGrid::NextBlock(uint32_t b) const {
    // Block 2 is group 0, entry 1, offset 0 of block 1; block 259 is group 1, entry 1, offset 0 of
    // block 258. Entry 0 is the table block itself, hence the - 1.
    const uint32_t group = (b - 1) / kGroupSpan;
    const uint32_t entry = (b - 1) % kGroupSpan;
    std::vector<uint8_t>& table = tableBlocks_[group];
    if (table.empty()) {
        table.assign(kBlockSize, 0);
        // A table block the file no longer holds (it shrank while being read) reads as zeros: free.
        read_(table.data(), uint64_t(group * kGroupSpan + 1) * kBlockSize, kBlockSize);
    }
    return Le32(table.data() + 4 * (entry - 1));
}

std::span<const uint8_t> BlockGrid::BlockBytes(uint32_t b) const {
    const uint64_t start = uint64_t(b) * kBlockSize;
    if (start >= size_) return {};
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kBlockSize, size_ - start));
    // One shared buffer: each call overwrites what an earlier span shows.
    block_.resize(kBlockSize);
    const size_t got = read_(block_.data(), start, n);
    return std::span<const uint8_t>(block_.data(), got);
}

RecordsParse ParseFolderRecords(std::span<const uint8_t> content, std::vector<FolderRecord>& out) {
    const size_t len = content.size();
    size_t pos = 0;
    for (;;) {
        if (len - pos < 2) return {pos == len ? RecordsEnd::NoTerminator : RecordsEnd::CutShort, pos};
        const uint16_t word = Le16(content.data() + pos);
        if (word == 0) return {RecordsEnd::Terminator, pos};
        const bool wide = (word & 0x8000) != 0;
        const size_t units = word & 0x7FFF;
        const size_t nameBytes = wide ? units * 2 : units;
        // A record is the 2-byte word, the name, then flags, first block and size as 32-bit
        // values. Example: word 0x8003 means 3 UTF-16 units, 6 name bytes, 20 bytes in all.
        if (len - pos - 2 < nameBytes + 12) return {RecordsEnd::CutShort, pos};
        const uint8_t* p = content.data() + pos + 2;
        out.push_back(
            {DecodeText(p, units, wide), Le32(p + nameBytes), Le32(p + nameBytes + 4), Le32(p + nameBytes + 8), pos});
        pos += 2 + nameBytes + 12;
    }
}

AttributesParse ParseAttributes(std::span<const uint8_t> content) {
    AttributesParse result;
    const size_t len = content.size();
    size_t pos = 0;
    // Reads one string at pos; false when it does not fit.
    const auto readString = [&](std::string& text) {
        // Each string is a 32-bit count whose top bit marks UTF-16. The count is widened to 64
        // bits, so units * 2 cannot overflow before the bounds test.
        if (len - pos < 4) return false;
        const uint32_t h = Le32(content.data() + pos);
        const bool wide = (h & 0x80000000u) != 0;
        const uint64_t units = h & 0x7FFFFFFFu;
        const uint64_t byteCount = wide ? units * 2 : units;
        if (byteCount > len - pos - 4) return false;
        text = DecodeText(content.data() + pos + 4, static_cast<size_t>(units), wide);
        pos += 4 + static_cast<size_t>(byteCount);
        return true;
    };
    for (;;) {
        if (pos == len) {
            result.end = AttributesEnd::NoEndMarker;
            result.at = pos;
            return result;
        }
        const size_t start = pos;
        std::string name;
        if (!readString(name)) {
            result.end = AttributesEnd::CutShort;
            result.at = start;
            return result;
        }
        // An empty name ends the list in either form, and its value is not read.
        if (name.empty()) {
            result.end = AttributesEnd::EndMarker;
            result.at = start;
            return result;
        }
        const size_t valueStart = pos;
        std::string value;
        if (!readString(value)) {
            result.end = AttributesEnd::CutShort;
            result.at = valueStart;
            result.cutValue = true;
            return result;
        }
        result.pairs.emplace_back(std::move(name), std::move(value));
    }
}

}  // namespace vbm::library::raw

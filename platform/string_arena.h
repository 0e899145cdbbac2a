#pragma once
// Strings kept one after another in chunks that never move: no allocation per string, and no copy
// of those kept before as more come. A kept view stays valid while the arena lives.

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace vbm::platform {

class StringArena {
public:
    std::string_view Keep(std::string_view text) {
        if (text.empty()) return {};
        if (text.size() > left_) {
            left_ = std::max(ChunkBytes, text.size());
            chunks_.push_back(std::make_unique_for_overwrite<char[]>(left_));
            next_ = chunks_.back().get();
        }
        const std::string_view kept(next_, text.size());
        std::memcpy(next_, text.data(), text.size());
        next_ += text.size();
        left_ -= text.size();
        return kept;
    }

private:
    static constexpr size_t ChunkBytes = 64 * 1024;
    std::vector<std::unique_ptr<char[]>> chunks_;
    char* next_ = nullptr;  // where the next string goes in the last chunk
    size_t left_ = 0;       // bytes left there
};

}  // namespace vbm::platform

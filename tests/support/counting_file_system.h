#pragma once
// The host's file system with every read and write counted: tests say how much work a command did on
// a library by the reads it made (calls and bytes), never by timing it.

#include <cstdint>
#include <memory>
#include <string>

#include "tests/support/forwarding_file_system.h"

namespace vbm::test_support {

class CountingFileSystem final : public ForwardingFileSystem {
public:
    struct Counts {
        int64_t reads = 0;  // ReadAt calls
        int64_t bytesRead = 0;
        int64_t writes = 0;  // WriteAt calls
        int64_t bytesWritten = 0;
        int64_t writebacks = 0;  // StartWriteback calls
        int64_t writebackBytes = 0;
    };

    using ForwardingFileSystem::ForwardingFileSystem;

    const Counts& Total() const { return counts_; }
    void Reset() { counts_ = {}; }

    std::unique_ptr<platform::File> Open(const std::string& path, const platform::FileOpenRequest& request) override;

private:
    Counts counts_;
};

}  // namespace vbm::test_support

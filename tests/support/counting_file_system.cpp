/*
 * Wraps each file the host file system opens so that every read, write and writeback is added to
 * the Counts owned by the CountingFileSystem, then passed on unchanged. Every wrapped file refers
 * to those same counts, so the file system must outlive its files, and Reset zeroes what all open
 * files report.
 */
#include "tests/support/counting_file_system.h"

namespace vbm::test_support {

namespace {

class CountingFile final : public ForwardingFile {
public:
    CountingFile(std::unique_ptr<platform::File> inner, CountingFileSystem::Counts& counts)
        : ForwardingFile(std::move(inner)), counts_(counts) {}

    int64_t ReadAt(void* buffer, int64_t count, int64_t offset) override {
        ++counts_.reads;
        const int64_t n = inner_->ReadAt(buffer, count, offset);
        counts_.bytesRead += n;
        return n;
    }
    // Counted after the inner call returns, one read per request plus its got bytes, so reads
    // grows by the number of requests, not by one.
    void ReadMany(std::span<platform::ReadRequest> requests) override {
        inner_->ReadMany(requests);
        for (const platform::ReadRequest& r : requests) {
            ++counts_.reads;
            counts_.bytesRead += r.got;
        }
    }
    void WriteAt(std::span<const platform::ByteSpan> pieces, int64_t offset) override {
        ++counts_.writes;
        for (const platform::ByteSpan& piece : pieces) counts_.bytesWritten += static_cast<int64_t>(piece.size());
        inner_->WriteAt(pieces, offset);
    }
    void StartWriteback(int64_t offset, int64_t count) override {
        ++counts_.writebacks;
        counts_.writebackBytes += count;
        inner_->StartWriteback(offset, count);
    }

private:
    CountingFileSystem::Counts& counts_;
};

}  // namespace

std::unique_ptr<platform::File> CountingFileSystem::Open(const std::string& path,
                                                         const platform::FileOpenRequest& request) {
    return std::make_unique<CountingFile>(inner_.Open(path, request), counts_);
}

}  // namespace vbm::test_support

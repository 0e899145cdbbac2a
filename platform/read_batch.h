#pragma once
// Many reads of one file in few system calls: on Linux through a submission ring (io_uring), where
// the host offers one; elsewhere, or where it is refused (an older kernel, a sandbox that forbids
// it), nothing is read and the caller reads one range at a time.

#include <cstdint>
#include <span>

namespace vbm::platform {

// One read of a batch: count bytes at offset into buffer; got tells how many arrived.
struct ReadRequest {
    uint8_t* buffer = nullptr;
    int64_t count = 0;
    int64_t offset = 0;
    int64_t got = 0;
};

// Reads the requests from the open file fd. Each request's got is count when it was read whole, and
// -1 when it was not (not tried, an error, or fewer bytes): the caller reads those one by one, which
// tells a short read at the end of the file from an error. False when no ring is to be had, with
// every got -1.
bool ReadBatch(int fd, std::span<ReadRequest> requests);

}  // namespace vbm::platform

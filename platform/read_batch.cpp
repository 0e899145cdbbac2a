/*
 * Serves a batch of positioned reads through io_uring on Linux where the kernel headers exist;
 * elsewhere it reports false for every batch. ReadBatch first marks each request's got as -1, so
 * after a false return or a failed ring the caller can tell which reads to do alone. Each thread
 * sets up its own Ring and submits in rounds no larger than the ring. A request counts as read
 * only when its completion carries exactly count bytes.
 */
#include "platform/read_batch.h"

#include <algorithm>

#if defined(__linux__) && __has_include(<linux/io_uring.h>)
#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#define VBM_HAS_RING 1
#endif

namespace vbm::platform {

#ifdef VBM_HAS_RING
namespace {

// A ring of 64 entries, set up on a thread's first batch and kept while the thread lives.
class Ring {
public:
    static constexpr unsigned Entries = 64;

    Ring() {
        io_uring_params params{};
        fd_ = static_cast<int>(syscall(__NR_io_uring_setup, Entries, &params));
        if (fd_ < 0) return;
        // The ring sizes come from the offsets the kernel reports: each mapping runs up to the end
        // of its array.
        sqSize_ = params.sq_off.array + params.sq_entries * sizeof(unsigned);
        cqSize_ = params.cq_off.cqes + params.cq_entries * sizeof(io_uring_cqe);
        // With a single mapping both rings share one region, so it is mapped once at the larger
        // size.
        if (params.features & IORING_FEAT_SINGLE_MMAP) sqSize_ = cqSize_ = std::max(sqSize_, cqSize_);
        sq_ = Map(sqSize_, IORING_OFF_SQ_RING);
        cq_ = (params.features & IORING_FEAT_SINGLE_MMAP) ? sq_ : Map(cqSize_, IORING_OFF_CQ_RING);
        sqes_ = static_cast<io_uring_sqe*>(Map(params.sq_entries * sizeof(io_uring_sqe), IORING_OFF_SQES));
        sqeBytes_ = params.sq_entries * sizeof(io_uring_sqe);
        // Any failed mapping releases everything, which leaves fd_ at -1 so that Usable is false.
        if (sq_ == nullptr || cq_ == nullptr || sqes_ == nullptr) {
            Release();
            return;
        }
        auto* sq = static_cast<uint8_t*>(sq_);
        auto* cq = static_cast<uint8_t*>(cq_);
        sqTail_ = reinterpret_cast<unsigned*>(sq + params.sq_off.tail);
        sqMask_ = *reinterpret_cast<unsigned*>(sq + params.sq_off.ring_mask);
        sqArray_ = reinterpret_cast<unsigned*>(sq + params.sq_off.array);
        cqHead_ = reinterpret_cast<unsigned*>(cq + params.cq_off.head);
        cqTail_ = reinterpret_cast<unsigned*>(cq + params.cq_off.tail);
        cqMask_ = *reinterpret_cast<unsigned*>(cq + params.cq_off.ring_mask);
        cqes_ = reinterpret_cast<io_uring_cqe*>(cq + params.cq_off.cqes);
        sqEntries_ = params.sq_entries;
    }
    ~Ring() { Release(); }
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;

    bool Usable() const { return fd_ >= 0; }

    // Submits the requests in rounds of at most a ring's worth and waits for each round.
    void Read(int fd, std::span<ReadRequest> requests) {
        for (size_t first = 0; first < requests.size();) {
            const auto n = static_cast<unsigned>(std::min<size_t>(requests.size() - first, sqEntries_));
            const unsigned tail = *sqTail_;
            for (unsigned i = 0; i < n; ++i) {
                const ReadRequest& r = requests[first + i];
                // Slot indexes wrap through the mask, and the array entry points each slot at its
                // own submission entry.
                io_uring_sqe& e = sqes_[(tail + i) & sqMask_];
                std::memset(&e, 0, sizeof e);
                e.opcode = IORING_OP_READ;
                e.fd = fd;
                e.off = static_cast<uint64_t>(r.offset);
                e.addr = reinterpret_cast<uint64_t>(r.buffer);
                e.len = static_cast<uint32_t>(r.count);
                // The index into requests, so that a completion, in whatever order it arrives,
                // finds its request.
                e.user_data = first + i;
                sqArray_[(tail + i) & sqMask_] = (tail + i) & sqMask_;
            }
            // A release store, so the kernel sees the filled entries before the new tail.
            __atomic_store_n(sqTail_, tail + n, __ATOMIC_RELEASE);
            unsigned submitted = 0, completed = 0;
            while (completed < n) {
                // Asks the kernel to submit what remains of the round and to wait for what remains
                // to complete. EINTR, EAGAIN and EBUSY are retried.
                const long rc = syscall(__NR_io_uring_enter, fd_, n - submitted, n - completed, IORING_ENTER_GETEVENTS,
                                        nullptr, 0);
                if (rc < 0 && errno != EINTR && errno != EAGAIN && errno != EBUSY) {
                    // The ring failed: whatever it still holds is waited for no further; the
                    // requests not reported read one by one. It is not used again.
                    Release();
                    return;
                }
                if (rc > 0) submitted += static_cast<unsigned>(rc);
                unsigned head = *cqHead_;
                while (head != __atomic_load_n(cqTail_, __ATOMIC_ACQUIRE)) {
                    const io_uring_cqe& c = cqes_[head & cqMask_];
                    ReadRequest& r = requests[static_cast<size_t>(c.user_data)];
                    // Example: count 4096 with res 4096 gives got 4096. A short read near the end
                    // (res 100) or an error (negative res) gives -1, and ReadMany reads that
                    // request again alone.
                    r.got = c.res == r.count ? r.count : -1;
                    ++head;
                    ++completed;
                }
                // Publishing the head hands the consumed completion slots back to the kernel.
                __atomic_store_n(cqHead_, head, __ATOMIC_RELEASE);
            }
            first += n;
        }
    }

private:
    void* Map(size_t bytes, off_t what) const {
        // MAP_POPULATE faults the pages in now rather than on first use.
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_, what);
        return p == MAP_FAILED ? nullptr : p;
    }
    void Release() {
        if (sqes_ != nullptr) munmap(sqes_, sqeBytes_);
        // With a single mapping cq_ equals sq_, so the region is unmapped once, through sq_.
        if (cq_ != nullptr && cq_ != sq_) munmap(cq_, cqSize_);
        if (sq_ != nullptr) munmap(sq_, sqSize_);
        sq_ = cq_ = nullptr;
        sqes_ = nullptr;
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

    int fd_ = -1;
    void* sq_ = nullptr;
    void* cq_ = nullptr;
    io_uring_sqe* sqes_ = nullptr;
    size_t sqSize_ = 0, cqSize_ = 0, sqeBytes_ = 0;
    unsigned* sqTail_ = nullptr;
    unsigned* sqArray_ = nullptr;
    unsigned* cqHead_ = nullptr;
    unsigned* cqTail_ = nullptr;
    io_uring_cqe* cqes_ = nullptr;
    unsigned sqMask_ = 0, cqMask_ = 0, sqEntries_ = 0;
};

}  // namespace

bool ReadBatch(int fd, std::span<ReadRequest> requests) {
    for (ReadRequest& r : requests) r.got = -1;
    // Each thread gets one ring, made on its first batch. A failed setup or a released ring makes
    // every later batch on that thread return false.
    thread_local Ring ring;
    if (!ring.Usable()) return false;
    for (const ReadRequest& r : requests)
        if (r.count <= 0 || r.count > INT32_MAX) return false;
    ring.Read(fd, requests);
    return true;
}
#else
bool ReadBatch(int, std::span<ReadRequest> requests) {
    for (ReadRequest& r : requests) r.got = -1;
    return false;
}
#endif

}  // namespace vbm::platform

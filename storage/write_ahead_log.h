#pragma once
// A library file and its write-ahead log, seen as one committed file.
//
// Between checkpoints, what the library file holds is never written: a transaction's writes go to
// the log as frames closed by a commit frame, and every read goes through an overlay of the
// committed frames over the file. A checkpoint copies the overlay into the library and resets the
// log. So whatever moment a process is killed or the power fails, the library plus the log's whole
// committed transactions is a state the library really had.
//
// At the normal level, a range wholly beyond the file's end and everything committed since the last
// checkpoint goes straight into the file (no committed state ever held those bytes), and the log
// gets a direct frame with its place, length and crc32: a transaction is replayed only when the file
// holds all its direct bytes. The file's first block is never written so, the log's header records
// the size the last checkpoint left, and anything beyond it is the library's only through frames.
//
// The log is the file "<library's resolved path>-log" (so a library reached through a link finds the
// same log), created exclusively with the library's permission bits. All integers little-endian.
//
// Log header, bytes 0..511 (one sector, always written whole; only the first 56 bytes are used):
//     0   8  "VbmLog\r\n"
//     8   4  format version, 2 (a version 1 log, without direct frames, is read the same way)
//    12   4  flags: bit 0 = a checkpoint or compaction is writing the library; bit 1 = the file
//            may be longer than recorded (direct frames; every normal-level header)
//    16   8  salt: random, new at every reset; every frame repeats it
//    24   8  library device    } the library as of the last checkpoint: a log whose library was
//    32   8  library inode     } replaced or changed by another program since is refused, never
//    40   8  library size      } replayed (device and inode are looked at only while bit 0 is set,
//    48   4  crc32 of the library's first 1024 bytes (what the file holds of them)  } sizes then vary)
//    52   4  crc32 of bytes 0..51
// Frames follow from byte 512, one after another (48-byte head, then the payload):
//     0   4  kind: 1 write, 2 commit, 3 compaction, 4 direct
//     4   4  payload length
//     8   8  salt
//    16   8  sequence number: 1 for the first frame after a reset, then +1
//    24   8  write, direct: offset in the library | commit: the library's size after the transaction
//            | compaction: the image's size
//    32   8  commit: the lowest size the transaction cut the library to (-1: not cut)
//            | compaction: crc32 of the image | direct: the number of bytes | write: 0
//    40   4  direct: crc32 of the bytes written into the library | otherwise 0
//    44   4  crc32 of bytes 0..43 and the payload, continued from the previous frame's crc32 (for the first
//            frame: from the crc32 of the salt's 8 bytes): a frame left from an earlier history never continues this one
//    48      payload: write: the bytes | compaction: the image's file name | commit, direct: none
// A transaction is its write and direct frames (its merged writes, in address order) and one commit
// frame. Recovery replays whole transactions up to the last commit frame that checks, stopping at the
// first frame with another salt, a sequence gap, a bad checksum, a length past the end of the log, or
// a direct frame whose bytes the file does not hold (checked only while bit 0 is clear).
//
// Order of steps (each proved by the crash-simulation test):
//  * open: take the library's lock (exclusive for writers, shared for readers), then recover, then
//    read. A writer replays, checkpoints and removes the log; a reader only reads through it.
//  * creating the log: write its header, sync it, sync the folder, before any frame is written. The
//    writer holds the log's own lock (exclusive) from creating it until it is removed; nobody else
//    replays, moves or removes a log without that lock.
//  * commit: the direct ranges into the library, then one append of the transaction's frames; at full
//    durability (no direct ranges) the log is synced too, and an append that passes the log's end
//    carries zeros on to the next multiple of LogReserveBytes (zeros never continue the chain). A
//    failed write cuts the file back.
//  * checkpoint: sync the library if direct frames wrote to it, set bit 0 and sync the log, write the
//    library, sync it, then reset the log (new salt, bit 0 clear; the old frames stay behind and are
//    overwritten) and sync it.
//  * recovery by a writer: cut the frames behind the last replayed commit off the log and sync it
//    before the checkpoint sets bit 0.
//  * close: checkpoint, remove the log, sync the folder, and only then release the lock.
//  * compaction: checkpoint, build the image "<library>-compact" beside the library, sync it and the
//    folder, commit a compaction frame (with bit 0 set) and sync the log, copy the image over the
//    library, sync it, reset the log, remove the image, sync the folder. Like the log, the image is
//    held (exclusively) from creating it until it is removed, and created with the library's
//    permission bits; nobody else copies in or removes an image without its lock.
// Bytes written between syncs are handed to the host's writeback as they fill whole pages
// (StartWriteback): that only starts early what the next sync would write, so none of the order
// above depends on it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/file_stream.h"
#include "platform/file_system.h"
#include "storage/committed_file.h"
#include "storage/storage.h"

namespace vbm::storage {

constexpr int64_t LogHeaderSize = 512;
constexpr int64_t FrameHeadSize = 48;
// Bytes written between two hints to the host to start writing them to the disk (see StartWriteback),
// handed on in whole pages of the host's cache.
constexpr int64_t WritebackBytes = 1 << 20;
constexpr int64_t HostPageBytes = 4096;
// At the full level the log is written ahead in zeros to the next multiple of this: a commit's sync
// then overwrites blocks the file already has, and waits for no change of the file's size.
constexpr int64_t LogReserveBytes = 64 << 10;

std::string LogPathFor(const std::string& resolvedLibraryPath);
std::string CompactionImagePathFor(const std::string& resolvedLibraryPath);

class LoggedFile final : public CommittedFile {
public:
    // Opens the library. Writers (ReadWrite, ReadWriteExclusive) take the exclusive lock and recover a
    // pending log: replay, sync, checkpoint, remove. Create takes the exclusive lock, discards a stale
    // log and starts from the file as it is (the storage's first transaction empties it). Read takes
    // the shared lock and reads through a pending log without writing a byte. A log that does not
    // belong to the library is refused with a StorageError naming it; both files are left untouched.
    // A writer whose recovery the disk refuses fails with a StorageError of kind Io: the files stay as
    // a crash at that step would leave them, for the next open to finish.
    static std::unique_ptr<LoggedFile> Open(const std::string& path, platform::OpenMode mode,
                                            const StorageOptions& options);
    ~LoggedFile() override;

    int64_t Size() const override { return state_.size; }
    int64_t ReadAt(void* buffer, int64_t count, int64_t offset) override;
    void ReadMany(std::span<ReadRequest> requests) override;
    void Commit(const TransactionChanges& changes) override;
    bool KeepsFailedCommits() const override { return false; }
    // Checkpoints (a reader does nothing).
    void Flush() override { Checkpoint(); }

    // Copies the committed transactions into the library and resets the log.
    void Checkpoint();
    // Checkpoints, removes the log, syncs the folder and releases the lock. Raises when the
    // checkpoint fails; the log then stays for the next open to recover. Closing twice does nothing.
    void Close();

    // Replaces the library's whole content by an image that build writes into the stream it is
    // given, crash-safe (see the order of steps above). When build raises, nothing changes.
    void ReplaceWithImage(const std::function<void(platform::Stream& image)>& build);

    bool ReadOnly() const { return readOnly_; }
    // A compaction's copy-back could not be finished: nothing more is written until the next open
    // completes it. The message says so; empty otherwise.
    const std::string& Broken() const { return broken_; }
    const std::string& LibraryPath() const { return resolved_; }
    LogStatus Status() const;
    // Bytes appended to the log and written to the library since the open (write amplification).
    int64_t LogBytesWritten() const { return logBytesWritten_; }
    int64_t LibraryBytesWritten() const { return libraryBytesWritten_; }
    void SetDurability(Durability durability) { options_.durability = durability; }

    // Made by Open only.
    class Passkey {
        friend class LoggedFile;
        Passkey() = default;
    };
    LoggedFile(Passkey, platform::FileSystem& fs, std::string resolved, const StorageOptions& options);

private:
    void Recover(bool writer);
    void CreateLog();
    void ResetLog();
    void WriteHeader(uint32_t flags);
    void CopyImageIn(platform::File& image, int64_t size);
    // This library's compaction image, checked against the size and checksum the log recorded.
    // A writer holds it (see Hold).
    std::unique_ptr<platform::File> OpenImage(bool writer, int64_t size, uint32_t crc);
    // Removes the image while the file given still holds it, then lets it go.
    void RemoveImage(std::unique_ptr<platform::File> held);
    void RemoveLog();
    void DropLogTail();

    platform::FileSystem& fs_;
    StorageOptions options_;
    std::string resolved_, logPath_, imagePath_, directory_;
    std::unique_ptr<platform::File> file_;
    std::unique_ptr<platform::File> log_;
    bool readOnly_ = false;
    int64_t fileSize_ = 0;  // the library file's size (what it holds of direct frames included)
    // Its size after the last checkpoint, which the log's header records: what lies beyond is the
    // library's only through the frames.
    int64_t checkpointedSize_ = 0;
    Overlaid state_;

    // The log as this process writes it.
    uint64_t salt_ = 0;
    int64_t end_ = LogHeaderSize;  // after the last commit frame
    int64_t logLength_ = LogHeaderSize;  // the log file's length (at least end_)
    uint64_t nextSequence_ = 1;
    uint32_t chain_ = 0;  // crc32 of the last frame (the header's before the first)
    uint64_t pendingTransactions_ = 0;
    LogStatus found_;
    bool checkpointOwed_ = false;
    bool resetOwed_ = false;  // a reset of the log failed before its header was synced
    std::string broken_;  // a checkpoint failed: tried again at the next commit and at close

    // Ranges at or beyond freshFrom_ (past the library file's end and everything committed since
    // the last checkpoint) may go straight into the library at the normal level; directBytes_ of
    // them since the last checkpoint. A checkpoint comes at kDirectBytesPerCheckpoint times the
    // log's threshold of them at the latest, which bounds what recovery checks.
    static constexpr int64_t kDirectBytesPerCheckpoint = 4;
    int64_t freshFrom_ = 0;
    int64_t directBytes_ = 0;
    // The log's header says the library may grow (bit 1); synced with the header before any
    // direct write depends on it (the header is synced where it is written, but for bit 0 alone).
    bool headerMayGrow_ = false;
    // The log's header may say a checkpoint or compaction is writing the library (bit 0): it was
    // written so and not yet reset. Recovery then checks no direct frame, so none is written.
    bool headerWriting_ = false;

    // At the normal level no commit syncs: every WritebackBytes of log frames and of direct bytes
    // are handed to the host's writeback as they are written, so that a checkpoint or the close
    // finds little left to wait for. Whole pages only: the page the next frame continues is left
    // alone.
    void StartWriteback();
    int64_t logHintedTo_ = LogHeaderSize;  // the log before this offset was handed to writeback
    // The span direct frames wrote into the library since its last hint or sync (empty: low > high).
    int64_t directLow_ = INT64_MAX, directHigh_ = 0;

    int64_t logBytesWritten_ = 0, libraryBytesWritten_ = 0;
};

// A read-only stream over a committed file (the integrity check and the recognition read a library
// as recovered through it).
class CommittedStream final : public platform::Stream {
public:
    explicit CommittedStream(CommittedFile& file) : file_(file) {}
    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, platform::SeekOrigin origin) override;

private:
    CommittedFile& file_;
    int64_t position_ = 0;
};

uint32_t Crc32(const void* bytes, size_t count, uint32_t crc = 0);

}  // namespace vbm::storage

#include "storage/write_ahead_log.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "platform/exceptions.h"
#include "platform/text.h"
#include "storage/storage.h"

namespace vbm::storage {

using platform::ByteSpan;
using platform::File;
using platform::FileAccess;
using platform::FileCreation;
using platform::FileLock;
using platform::FileOpenRequest;
using platform::Format;

namespace {

constexpr char LogMagic[8] = {'V', 'b', 'm', 'L', 'o', 'g', '\r', '\n'};
// Version 2 may hold direct frames; a version 1 log (none) is read the same way. An older program
// refuses a version 2 log rather than replaying part of it.
constexpr uint32_t LogFormatVersion = 2;
constexpr uint32_t OldestLogFormatVersion = 1;
constexpr uint32_t FlagWritingLibrary = 1;
// The library file may grow beyond the recorded size through direct frames (set in every header a
// normal-level writer writes; a log without it belongs only to a library of the recorded size).
constexpr uint32_t FlagMayGrow = 2;
constexpr int64_t HeaderBlockBytes = 1024;
constexpr size_t HeaderUsed = 56;

enum class FrameKind : uint32_t { Write = 1, Commit = 2, Compaction = 3, Direct = 4 };

// The start of the host's cache page that holds offset.
int64_t PageStart(int64_t offset) { return offset / HostPageBytes * HostPageBytes; }

// Hands the file's whole pages from the one holding `from` up to the one holding `end` (left out: the
// next write continues it) to the host's writeback once they come to WritebackBytes. Returns where
// the next hint begins: `from` again when nothing was handed on.
int64_t HandOnFilledPages(File& file, int64_t from, int64_t end) {
    const int64_t start = PageStart(from), to = PageStart(end);
    if (to - start < WritebackBytes) return from;
    file.StartWriteback(start, to - start);
    return to;
}

void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t Get32(const uint8_t* p) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
    return v;
}
uint64_t Get64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

struct LogHeader {
    uint32_t flags = 0;
    uint64_t salt = 0;
    platform::FileIdentity library;
    int64_t librarySize = 0;
    uint32_t headerBlockCrc = 0;
};

std::vector<uint8_t> EncodeHeader(const LogHeader& h, uint32_t& crc) {
    std::vector<uint8_t> bytes(static_cast<size_t>(LogHeaderSize), 0);
    std::memcpy(bytes.data(), LogMagic, 8);
    Put32(&bytes[8], LogFormatVersion);
    Put32(&bytes[12], h.flags);
    Put64(&bytes[16], h.salt);
    Put64(&bytes[24], h.library.device);
    Put64(&bytes[32], h.library.inode);
    Put64(&bytes[40], static_cast<uint64_t>(h.librarySize));
    Put32(&bytes[48], h.headerBlockCrc);
    crc = Crc32(bytes.data(), 52);
    Put32(&bytes[52], crc);
    return bytes;
}

std::optional<LogHeader> DecodeHeader(const uint8_t* p, uint32_t& crc) {
    const uint32_t version = Get32(p + 8);
    if (std::memcmp(p, LogMagic, 8) != 0 || version < OldestLogFormatVersion || version > LogFormatVersion)
        return std::nullopt;
    crc = Get32(p + 52);
    if (Crc32(p, 52) != crc) return std::nullopt;
    LogHeader h;
    h.flags = Get32(p + 12);
    h.salt = Get64(p + 16);
    h.library = {Get64(p + 24), Get64(p + 32)};
    h.librarySize = static_cast<int64_t>(Get64(p + 40));
    h.headerBlockCrc = Get32(p + 48);
    return h;
}

struct FrameHead {
    FrameKind kind;
    uint32_t length;
    uint64_t sequence;
    int64_t a, b;
    uint32_t c = 0;
};

// The head of a frame with its crc32 chained from `chain` over the head and the payload.
std::array<uint8_t, FrameHeadSize> EncodeFrame(const FrameHead& f, uint64_t salt, uint32_t& chain,
                                               ByteSpan payload) {
    std::array<uint8_t, FrameHeadSize> head{};
    Put32(&head[0], static_cast<uint32_t>(f.kind));
    Put32(&head[4], f.length);
    Put64(&head[8], salt);
    Put64(&head[16], f.sequence);
    Put64(&head[24], static_cast<uint64_t>(f.a));
    Put64(&head[32], static_cast<uint64_t>(f.b));
    Put32(&head[40], f.c);
    chain = Crc32(head.data(), 44, chain);
    chain = Crc32(payload.data(), payload.size(), chain);
    Put32(&head[44], chain);
    return head;
}

// Frames chain from the salt, not from the header's checksum: the header is rewritten (bit 0 set and
// cleared) while its frames stand.
uint32_t ChainSeed(uint64_t salt) {
    uint8_t bytes[8];
    Put64(bytes, salt);
    return Crc32(bytes, 8);
}

uint32_t HeaderBlockCrc(File& file) {
    uint8_t block[HeaderBlockBytes];
    const int64_t got = file.ReadAt(block, HeaderBlockBytes, 0);
    return Crc32(block, static_cast<size_t>(got));
}

uint64_t NewSalt() {
    std::random_device device;
    return (static_cast<uint64_t>(device()) << 32) ^ device() ^ 0x5A17ULL;
}

// What reading a log found.
struct Replay {
    std::optional<LogHeader> header;
    uint32_t headerCrc = 0;
    int64_t logSize = 0;
    Overlaid state;
    int64_t end = LogHeaderSize;
    uint64_t nextSequence = 1;
    uint32_t chain = 0;
    uint64_t transactions = 0;
    int64_t directBytes = 0;  // written by the replayed transactions' direct frames
    struct Compaction {
        std::string imageName;
        int64_t size = 0;
        uint32_t crc = 0;
    };
    std::optional<Compaction> compaction;
};

// The crc32 of [offset, offset + length) of a file, read in pieces of up to 1 MiB; none when the
// file ends before.
std::optional<uint32_t> CrcOfRange(File& file, int64_t offset, int64_t length) {
    std::vector<uint8_t> chunk(static_cast<size_t>(std::clamp<int64_t>(length, 1, 1 << 20)));
    uint32_t crc = 0;
    for (int64_t at = 0; at < length;) {
        const int64_t n = file.ReadAt(chunk.data(), std::min<int64_t>(static_cast<int64_t>(chunk.size()), length - at),
                                      offset + at);
        if (n <= 0) return std::nullopt;
        crc = Crc32(chunk.data(), static_cast<size_t>(n), crc);
        at += n;
    }
    return crc;
}

// Whether the library holds the bytes a direct frame recorded: [offset, offset + length) inside
// the file, with that crc32.
bool HoldsDirectBytes(File& library, int64_t offset, int64_t length, uint32_t crc) {
    if (offset < 0 || length <= 0 || length > library.Size() || offset > library.Size() - length) return false;
    const std::optional<uint32_t> actual = CrcOfRange(library, offset, length);
    return actual && *actual == crc;
}

// Reads the log from the start; replays whole transactions onto the library file. Memory stays
// within the log's size: nothing is sized from a length before the log has shown it.
Replay ReadLog(File& log, File& library) {
    Replay r;
    r.logSize = log.Size();
    const int64_t librarySize = library.Size();
    r.state.Reset(librarySize);
    uint8_t headBytes[HeaderUsed];
    if (r.logSize < static_cast<int64_t>(HeaderUsed) || log.ReadAt(headBytes, HeaderUsed, 0) != HeaderUsed)
        return r;
    r.header = DecodeHeader(headBytes, r.headerCrc);
    if (!r.header) return r;
    // Until a commit says otherwise, the library is as long as the last checkpoint left it: what a
    // direct frame wrote beyond that is the library's only once its transaction is replayed. (A
    // checkpoint that had begun to write may have cut the file shorter: its frames say the rest.)
    if (r.header->librarySize >= 0 && r.header->librarySize <= librarySize) r.state.size = r.header->librarySize;
    r.chain = ChainSeed(r.header->salt);

    RangeMap writes;
    int64_t directEnd = 0;  // of the transaction's direct frames
    int64_t directBytes = 0;
    std::optional<Replay::Compaction> compaction;
    // Direct frames are checked against the library unless a checkpoint had begun: it synced their
    // bytes before it set bit 0, and may have written over them since.
    const bool checkDirect = (r.header->flags & FlagWritingLibrary) == 0;
    uint32_t chain = r.chain;
    uint64_t sequence = 1;
    std::vector<uint8_t> payload;
    for (int64_t at = LogHeaderSize; at + FrameHeadSize <= r.logSize;) {
        uint8_t head[FrameHeadSize];
        if (log.ReadAt(head, FrameHeadSize, at) != FrameHeadSize) break;
        const uint32_t kind = Get32(head);
        const uint32_t length = Get32(head + 4);
        if (kind < 1 || kind > 4 || Get64(head + 8) != r.header->salt || Get64(head + 16) != sequence) break;
        if (static_cast<int64_t>(length) > r.logSize - at - FrameHeadSize) break;
        payload.resize(length);
        if (log.ReadAt(payload.data(), length, at + FrameHeadSize) != length) break;
        uint32_t next = Crc32(head, 44, chain);
        next = Crc32(payload.data(), payload.size(), next);
        if (next != Get32(head + 44)) break;
        const auto a = static_cast<int64_t>(Get64(head + 24));
        const auto b = static_cast<int64_t>(Get64(head + 32));
        // A frame that checks but says something impossible ends the replay like a torn one.
        if (a < 0 || a > INT32_MAX) break;
        chain = next;
        ++sequence;
        at += FrameHeadSize + length;
        if (kind == static_cast<uint32_t>(FrameKind::Write)) {
            writes.Write(a, payload.data(), length);
        } else if (kind == static_cast<uint32_t>(FrameKind::Direct)) {
            // Its bytes went straight into the library, beyond everything committed before: a
            // transaction whose bytes did not all arrive ends the replay like a torn frame.
            if (length != 0 || b <= 0 || b > INT32_MAX) break;
            if (checkDirect && !HoldsDirectBytes(library, a, b, Get32(head + 40))) break;
            directEnd = std::max(directEnd, a + b);
            directBytes += b;
        } else if (kind == static_cast<uint32_t>(FrameKind::Compaction)) {
            compaction = Replay::Compaction{std::string(payload.begin(), payload.end()), a, static_cast<uint32_t>(b)};
        } else {
            const int64_t cut = b < 0 ? NoCut : b;
            if (writes.End() > a || directEnd > a) break;
            r.state.Apply({writes, cut, a});
            writes.Clear();
            r.directBytes += directBytes;
            directEnd = 0;
            directBytes = 0;
            r.end = at;
            r.nextSequence = sequence;
            r.chain = chain;
            ++r.transactions;
            if (compaction) {
                // Nothing is ever committed after a compaction before the log is reset.
                r.compaction = compaction;
                break;
            }
        }
    }
    return r;
}

// A log belongs to the library it was written for: the library is as the header recorded it at
// the last checkpoint, or (while a checkpoint or compaction was writing it) it is the same file.
// (With bit 1, the file may also have grown since: direct frames write beyond its end, their replay
// checks what they wrote, and recovery cuts off the rest.)
bool Belongs(const LogHeader& h, File& library) {
    const int64_t size = library.Size();
    const bool sized = size == h.librarySize || ((h.flags & FlagMayGrow) != 0 && size > h.librarySize);
    const bool asRecorded = sized && HeaderBlockCrc(library) == h.headerBlockCrc;
    return asRecorded || ((h.flags & FlagWritingLibrary) != 0 && library.Identity() == h.library);
}

// Opens a log or a compaction image holding its lock: only its writer holds it while it is at work,
// so that a log or an image left under a library's name by a writer whose library was moved away or
// replaced is never taken over. (Opened for writing: where whole-file locks are byte-range locks
// underneath, as on NFS, an exclusive one needs it.)
std::unique_ptr<File> Hold(platform::FileSystem& fs, const std::string& path) {
    return fs.Open(path, {FileAccess::ReadWrite, FileCreation::OpenExisting, FileLock::Exclusive, 0666});
}

[[noreturn]] void RefuseLog(const std::string& logPath, const std::string& why) {
    throw StorageError(StorageErrorKind::LogMismatch,
                       Format("The write-ahead log %s %s. It was left untouched; move it aside with "
                              "\"vbm LIBRARY log discard\" to open the library as its file holds it.",
                              logPath, why));
}

}  // namespace

uint32_t Crc32(const void* bytes, size_t count, uint32_t crc) {
    const auto* p = static_cast<const Bytef*>(bytes);
    while (count > 0) {
        const uInt n = static_cast<uInt>(std::min<size_t>(count, 1u << 30));
        crc = static_cast<uint32_t>(::crc32(crc, p, n));
        p += n;
        count -= n;
    }
    return crc;
}

std::string LogPathFor(const std::string& resolvedLibraryPath) { return resolvedLibraryPath + "-log"; }
std::string CompactionImagePathFor(const std::string& resolvedLibraryPath) { return resolvedLibraryPath + "-compact"; }

LoggedFile::LoggedFile(Passkey, platform::FileSystem& fs, std::string resolved, const StorageOptions& options)
    : fs_(fs),
      options_(options),
      resolved_(std::move(resolved)),
      logPath_(LogPathFor(resolved_)),
      imagePath_(CompactionImagePathFor(resolved_)),
      directory_(platform::DirectoryOf(resolved_)) {}

LoggedFile::~LoggedFile() = default;

std::unique_ptr<LoggedFile> LoggedFile::Open(const std::string& path, platform::OpenMode mode,
                                             const StorageOptions& options) {
    platform::FileSystem& fs = options.fileSystem != nullptr ? *options.fileSystem : platform::HostFileSystem();
    auto self = std::make_unique<LoggedFile>(Passkey{}, fs, fs.ResolvePath(path), options);
    FileOpenRequest request;
    if (platform::IsCreate(mode)) {
        request = {FileAccess::ReadWrite, FileCreation::OpenOrCreate, FileLock::Exclusive, 0666};
    } else if (platform::CanWrite(mode)) {
        // Any open that can write is the one writer: exclusive, whatever the share bits say.
        request = {FileAccess::ReadWrite, FileCreation::OpenExisting, FileLock::Exclusive, 0666};
    } else {
        request = {FileAccess::Read, FileCreation::OpenExisting, FileLock::Shared, 0666};
        self->readOnly_ = true;
    }
    // The lock comes first: only its holder may look at, replay or remove the log.
    self->file_ = fs.Open(path, request);
    self->fileSize_ = self->file_->Size();
    self->checkpointedSize_ = self->fileSize_;
    self->state_.Reset(self->fileSize_);
    if (platform::IsCreate(mode)) {
        // A log or an image left from an earlier library of this name means nothing for the new one;
        // one its writer still holds is that writer's, and the create is refused.
        bool removed = false;
        for (const std::string& stale : {self->logPath_, self->imagePath_})
            if (fs.Exists(stale)) {
                const std::unique_ptr<File> held = Hold(fs, stale);
                fs.Remove(stale);
                removed = true;
            }
        if (removed) fs.SyncDirectory(self->directory_);
    } else {
        try {
            self->Recover(!self->readOnly_);
        } catch (const StorageError&) {
            throw;
        } catch (const platform::FileOpenError&) {
            throw;  // the log or the image is held by another writer, or cannot be opened
        } catch (const platform::Exception& e) {
            if (self->readOnly_) throw;
            // A disk that refuses the writes (full, failing, read-only) stops recovery where a crash
            // could have stopped it: the library is not damaged, and the next open finishes the work.
            throw StorageError(StorageErrorKind::Io,
                               Format("%s could not be recovered from its write-ahead log: %s. Nothing committed is "
                                      "lost; the next open recovers it",
                                      path, std::string(e.what())));
        }
    }
    self->freshFrom_ = std::max(self->fileSize_, self->state_.size);
    return self;
}

void LoggedFile::Recover(bool writer) {
    found_.logPath = logPath_;
    if (!fs_.Exists(logPath_)) {
        if (writer && fs_.Exists(imagePath_)) {
            // An image whose compaction never committed: the library was never touched. (One its
            // compaction still holds is that compaction's, and the open is refused.)
            RemoveImage(Hold(fs_, imagePath_));
            fs_.SyncDirectory(directory_);
        }
        return;
    }
    // A writer replays and removes the log only while it holds it: a log whose writer is still at work
    // (its library moved away or replaced under this name) is refused as in use.
    auto log = writer ? Hold(fs_, logPath_)
                      : fs_.Open(logPath_, {FileAccess::Read, FileCreation::OpenExisting, FileLock::None, 0666});
    Replay replay = ReadLog(*log, *file_);
    found_.bytes = replay.logSize;
    if (!replay.header) {
        if (replay.logSize <= LogHeaderSize) {
            // Created, but its header never reached the disk: nothing can depend on it.
            found_.state = LogStatus::State::Empty;
            if (writer) {
                log_ = std::move(log);
                RemoveLog();
            }
            return;
        }
        found_.state = LogStatus::State::Refused;
        found_.reason = "is damaged (its header cannot be read)";
        RefuseLog(logPath_, found_.reason);
    }
    const LogHeader& h = *replay.header;
    checkpointedSize_ = std::min(h.librarySize, fileSize_);
    if (!Belongs(h, *file_)) {
        found_.state = LogStatus::State::Refused;
        found_.reason = "was written for another state of the library (the library was changed or replaced since)";
        RefuseLog(logPath_, found_.reason);
    }
    found_.transactions = replay.transactions;
    found_.compactionPending = replay.compaction.has_value();
    found_.state = replay.transactions > 0 ? LogStatus::State::Pending : LogStatus::State::Empty;

    if (replay.compaction) {
        // The name comes from a file: only this library's own image is ever read.
        if (replay.compaction->imageName != imagePath_.substr(imagePath_.rfind('/') + 1)) {
            found_.state = LogStatus::State::Refused;
            found_.reason = "names a compaction image that is not this library's";
            RefuseLog(logPath_, found_.reason);
        }
        auto image = OpenImage(writer, replay.compaction->size, replay.compaction->crc);
        if (!writer) {
            // A reader sees what the copy-back will give: the image itself.
            std::vector<uint8_t> bytes(static_cast<size_t>(replay.compaction->size));
            image->ReadAt(bytes.data(), replay.compaction->size, 0);
            RangeMap all;
            all.Write(0, bytes.data(), replay.compaction->size);
            state_.Apply({all, 0, replay.compaction->size});
            return;
        }
        log_ = std::move(log);
        salt_ = h.salt;
        // Like a checkpoint: bit 0 is on disk before the library is touched.
        WriteHeader(FlagWritingLibrary);
        log_->Sync();
        CopyImageIn(*image, replay.compaction->size);
        ResetLog();
        RemoveImage(std::move(image));
        fs_.SyncDirectory(directory_);
        RemoveLog();
        return;
    }
    state_ = std::move(replay.state);
    pendingTransactions_ = replay.transactions;
    if (!writer) return;
    if (fs_.Exists(imagePath_)) RemoveImage(Hold(fs_, imagePath_));  // an image whose compaction never committed
    log_ = std::move(log);
    salt_ = h.salt;
    end_ = replay.end;
    logLength_ = replay.logSize;
    nextSequence_ = replay.nextSequence;
    chain_ = replay.chain;
    if (replay.end < replay.logSize) {
        // Frames behind the last replayed commit (a transaction whose direct bytes did not all
        // arrive, and what followed it) go before the checkpoint's bit 0 would stop their checking.
        log_->Truncate(replay.end);
        log_->Sync();
        logLength_ = replay.end;
    }
    // The bytes of direct frames were found in the file, perhaps only in the system's cache: the
    // checkpoint syncs them before its bit 0 stops their checking.
    directBytes_ = replay.directBytes;
    Checkpoint();
    RemoveLog();
}

int64_t LoggedFile::ReadAt(void* buffer, int64_t count, int64_t offset) {
    return state_.Read(buffer, count, offset, fileSize_,
                       [&](uint8_t* out, int64_t n, int64_t at) { return file_->ReadAt(out, n, at); });
}

void LoggedFile::ReadMany(std::span<ReadRequest> requests) {
    state_.ReadMany(requests, fileSize_, [&](std::span<ReadRequest> base) { file_->ReadMany(base); });
}

void LoggedFile::WriteHeader(uint32_t flags) {
    LogHeader h;
    const bool mayGrow = options_.durability == Durability::Normal;
    h.flags = flags | (mayGrow ? FlagMayGrow : 0);
    h.salt = salt_;
    h.library = file_->Identity();
    h.librarySize = checkpointedSize_;
    h.headerBlockCrc = HeaderBlockCrc(*file_);
    uint32_t crc = 0;
    const std::vector<uint8_t> bytes = EncodeHeader(h, crc);
    // A write of bit 0 that fails may still have reached the file.
    const bool writing = (flags & FlagWritingLibrary) != 0;
    if (writing) headerWriting_ = true;
    log_->WriteAt(bytes.data(), LogHeaderSize, 0);
    logBytesWritten_ += LogHeaderSize;
    headerMayGrow_ = mayGrow;
    headerWriting_ = writing;
}

void LoggedFile::CreateLog() {
    // Held exclusively until it is removed: nobody else replays, moves or removes it meanwhile.
    log_ = fs_.Open(logPath_,
                    {FileAccess::ReadWrite, FileCreation::CreateNew, FileLock::Exclusive, file_->Permissions()});
    try {
        salt_ = NewSalt();
        WriteHeader(0);
        log_->Sync();
        // The folder entry is durable before any frame depends on it.
        fs_.SyncDirectory(directory_);
    } catch (...) {
        // A log whose header may not be on the disk never takes a frame: a power cut could keep the
        // frames and lose the header, and the library would not open. The next commit makes it anew.
        log_.reset();
        try {
            fs_.Remove(logPath_);
        } catch (...) {
        }
        throw;
    }
    end_ = logHintedTo_ = logLength_ = LogHeaderSize;
    nextSequence_ = 1;
    chain_ = ChainSeed(salt_);
    resetOwed_ = false;
}

void LoggedFile::Commit(const TransactionChanges& changes) {
    if (readOnly_) throw StorageError(StorageErrorKind::ReadOnly, "The storage is open read-only and cannot be changed");
    if (!broken_.empty()) throw StorageError(StorageErrorKind::Io, broken_);
    if (changes.writes.Empty() && changes.cutTo == NoCut && changes.newSize == state_.size) return;
    if (!log_) CreateLog();
    else if (resetOwed_) ResetLog();

    // At the normal level, a range that lies wholly beyond everything the library file and the
    // committed state hold goes straight into the library file, and the log records only where
    // and its checksum: no committed state ever read those bytes, so writing them early changes
    // none, and recovery replays the transaction only when they all arrived. Not while a cut waits
    // for the next checkpoint (bytes beyond it read as zeros until then).
    // Only once the file holds its whole first block, and never into it: the log recognises its
    // library by that block. Not while the log's header may still carry bit 0 of a checkpoint or
    // compaction that failed: recovery would replay the transaction without checking its bytes.
    const bool direct = options_.durability == Durability::Normal && headerMayGrow_ && !headerWriting_ &&
                        state_.baseValidEnd == NoCut && changes.cutTo == NoCut && fileSize_ >= HeaderBlockBytes;
    std::vector<int64_t> directOffsets;
    if (direct)
        for (const auto& [offset, range] : changes.writes.ranges())
            if (offset >= std::max(freshFrom_, HeaderBlockBytes)) directOffsets.push_back(offset);
    const int64_t physicalBefore = fileSize_;
    int64_t directEnd = fileSize_;
    const auto takeBackDirect = [&](const std::string& why) {
        if (directEnd == physicalBefore) return;
        try {
            file_->Truncate(physicalBefore);
        } catch (const platform::Exception&) {
            // Bytes of a transaction that never committed stay beyond the library's end, where
            // the next open cuts them off; until then nothing more is written.
            broken_ = Format("The library %s holds part of a change that failed (%s); it is set right when the "
                             "library is opened again",
                             resolved_, why);
        }
    };
    try {
        for (const int64_t offset : directOffsets) {
            const std::vector<uint8_t>& range = changes.writes.ranges().at(offset);
            const int64_t end = offset + static_cast<int64_t>(range.size());
            directEnd = std::max(directEnd, end);
            file_->WriteAt(range.data(), static_cast<int64_t>(range.size()), offset);
        }
    } catch (const platform::Exception& e) {
        takeBackDirect(e.what());
        throw StorageError(StorageErrorKind::Io,
                           Format("The change could not be written to the library %s: %s", resolved_,
                                  std::string(e.what())));
    }

    // Heads and payloads go out in one gathered append.
    const size_t frames = changes.writes.RangeCount() + 1;
    std::vector<std::array<uint8_t, FrameHeadSize>> heads;
    heads.reserve(frames);
    std::vector<ByteSpan> pieces;
    pieces.reserve(2 * frames);
    uint32_t chain = chain_;
    uint64_t sequence = nextSequence_;
    int64_t bytes = 0;
    int64_t directBytes = 0;
    size_t nextDirect = 0;
    for (const auto& [offset, range] : changes.writes.ranges()) {
        const ByteSpan payload(range.data(), range.size());
        if (nextDirect < directOffsets.size() && directOffsets[nextDirect] == offset) {
            ++nextDirect;
            const auto length = static_cast<int64_t>(range.size());
            heads.push_back(EncodeFrame({FrameKind::Direct, 0, sequence++, offset, length,
                                         Crc32(range.data(), range.size())},
                                        salt_, chain, {}));
            pieces.emplace_back(heads.back().data(), FrameHeadSize);
            bytes += FrameHeadSize;
            directBytes += length;
            continue;
        }
        heads.push_back(EncodeFrame({FrameKind::Write, static_cast<uint32_t>(range.size()), sequence++, offset, 0},
                                    salt_, chain, payload));
        pieces.emplace_back(heads.back().data(), FrameHeadSize);
        pieces.push_back(payload);
        bytes += FrameHeadSize + static_cast<int64_t>(range.size());
    }
    const int64_t cut = changes.cutTo == NoCut ? -1 : changes.cutTo;
    heads.push_back(EncodeFrame({FrameKind::Commit, 0, sequence++, changes.newSize, cut}, salt_, chain, {}));
    pieces.emplace_back(heads.back().data(), FrameHeadSize);
    bytes += FrameHeadSize;
    // At the full level, a log growing at every commit makes every sync wait for the file system's
    // own journal as well (the file's size and its new blocks); frames that overwrite blocks the file
    // has are synced alone, in about two thirds of the time. So frames that pass the log's end bring
    // zeros up to the next reserve boundary, written once and overwritten by the frames after.
    int64_t reserved = 0;
    if (options_.durability == Durability::Full && end_ + bytes > logLength_) {
        static const std::array<uint8_t, LogReserveBytes> zeros{};
        const int64_t newEnd = end_ + bytes;
        reserved = (newEnd + LogReserveBytes - 1) / LogReserveBytes * LogReserveBytes - newEnd;
        if (reserved > 0) pieces.emplace_back(zeros.data(), static_cast<size_t>(reserved));
    }

    try {
        log_->WriteAt(pieces, end_);
        if (options_.durability == Durability::Full) log_->Sync();
    } catch (const platform::Exception& e) {
        DropLogTail();
        takeBackDirect(e.what());
        throw StorageError(StorageErrorKind::Io,
                           Format("The change could not be written to the write-ahead log %s: %s", logPath_,
                                  std::string(e.what())));
    }
    end_ += bytes;
    logLength_ = std::max(logLength_, end_ + reserved);
    logBytesWritten_ += bytes + reserved;
    libraryBytesWritten_ += directBytes;
    nextSequence_ = sequence;
    chain_ = chain;
    ++pendingTransactions_;
    // The library file holds the direct ranges now: reads find them there, not in the overlay.
    freshFrom_ = std::max({freshFrom_, changes.writes.End(), changes.newSize, directEnd});
    for (const int64_t offset : directOffsets) {
        const auto length = static_cast<int64_t>(changes.writes.ranges().at(offset).size());
        directLow_ = std::min(directLow_, offset);
        directHigh_ = std::max(directHigh_, offset + length);
        changes.writes.Erase(offset);
    }
    fileSize_ = directEnd;
    directBytes_ += directBytes;
    state_.Apply(changes);
    if (options_.durability == Durability::Normal) StartWriteback();

    // A new library reaches its file at once at the normal level: appends can go straight in once
    // the file holds its first block.
    const bool newLibrary = headerMayGrow_ && fileSize_ < HeaderBlockBytes && state_.size >= HeaderBlockBytes;
    const int64_t threshold = CheckpointBytesFor(options_);
    if (checkpointOwed_ || newLibrary || end_ - LogHeaderSize >= threshold ||
        directBytes_ >= kDirectBytesPerCheckpoint * threshold) {
        // The transaction stands whatever happens here: a failed checkpoint leaves it in the log,
        // and the checkpoint is owed until one succeeds (at the latest at the close).
        try {
            Checkpoint();
        } catch (const platform::Exception&) {
            checkpointOwed_ = true;
        }
    }
}

void LoggedFile::StartWriteback() {
    logHintedTo_ = HandOnFilledPages(*log_, logHintedTo_, end_);
    directLow_ = HandOnFilledPages(*file_, directLow_, directHigh_);
}

void LoggedFile::DropLogTail() {
    // Frames behind the last commit cannot continue the chain, so a failed truncation is harmless
    // for recovery; it only keeps the log from growing.
    if (!log_) return;
    try {
        log_->Truncate(end_);
        logLength_ = end_;
    } catch (const platform::Exception&) {
    }
}

void LoggedFile::Checkpoint() {
    if (readOnly_ || !log_) return;
    if (!broken_.empty()) throw StorageError(StorageErrorKind::Io, broken_);
    const bool changed =
        !state_.overlay.Empty() || state_.baseValidEnd != NoCut || state_.size != fileSize_ || directBytes_ > 0;
    if (changed) {
        // Bytes written straight into the library reach the disk before bit 0 says they need no
        // more checking; bit 0 and every frame reach it before the library is touched. The frames
        // are on their way to the disk while the library's sync waits.
        if (directBytes_ > 0) {
            const int64_t from = PageStart(logHintedTo_);
            log_->StartWriteback(from, end_ - from);
            file_->Sync();
        }
        WriteHeader(FlagWritingLibrary);
        log_->Sync();
        if (state_.baseValidEnd < fileSize_) {
            file_->Truncate(state_.baseValidEnd);
            fileSize_ = state_.baseValidEnd;
        }
        for (const auto& [offset, range] : state_.overlay.ranges()) {
            file_->WriteAt(range.data(), static_cast<int64_t>(range.size()), offset);
            libraryBytesWritten_ += static_cast<int64_t>(range.size());
            fileSize_ = std::max(fileSize_, offset + static_cast<int64_t>(range.size()));
        }
        if (fileSize_ != state_.size) file_->Truncate(state_.size);
        fileSize_ = state_.size;
        file_->Sync();
        state_.Reset(fileSize_);
        checkpointedSize_ = fileSize_;
        freshFrom_ = fileSize_;
        directBytes_ = 0;
        directLow_ = INT64_MAX;
        directHigh_ = 0;
    }
    if (changed || end_ > LogHeaderSize) ResetLog();
    pendingTransactions_ = 0;
    checkpointOwed_ = false;
}

void LoggedFile::ResetLog() {
    // The log keeps its length: the next frames overwrite the old ones in place, which syncs faster
    // than appending to a file cut short, and a frame of the old history never checks under the new
    // salt, so what lies behind the last commit is ignored.
    // The frames from here on follow the new salt: until its header is synced, the next commit
    // writes it again before any frame (the library holds everything by now, so nothing is lost).
    salt_ = NewSalt();
    end_ = logHintedTo_ = LogHeaderSize;
    nextSequence_ = 1;
    chain_ = ChainSeed(salt_);
    resetOwed_ = true;
    WriteHeader(0);
    log_->Sync();
    resetOwed_ = false;
}

void LoggedFile::RemoveImage(std::unique_ptr<File> held) {
    // Removed while still held, so that what is removed is this image.
    fs_.Remove(imagePath_);
    held.reset();
}

void LoggedFile::RemoveLog() {
    // Removed while still held, so that what is removed is this log.
    fs_.Remove(logPath_);
    log_.reset();
    fs_.SyncDirectory(directory_);
}

void LoggedFile::Close() {
    if (!file_) return;
    if (!readOnly_ && log_ && broken_.empty()) {
        try {
            Checkpoint();
        } catch (...) {
            // The log stays, whole, for the next open; the lock goes with the file.
            log_.reset();
            file_.reset();
            throw;
        }
        RemoveLog();
    }
    log_.reset();
    file_.reset();
}

void LoggedFile::CopyImageIn(File& image, int64_t size) {
    std::vector<uint8_t> chunk(static_cast<size_t>(std::min<int64_t>(size, 1 << 20)));
    for (int64_t at = 0; at < size;) {
        const int64_t n = std::min<int64_t>(static_cast<int64_t>(chunk.size()), size - at);
        if (image.ReadAt(chunk.data(), n, at) != n) throw platform::ReadError();
        file_->WriteAt(chunk.data(), n, at);
        file_->StartWriteback(at, n);
        libraryBytesWritten_ += n;
        at += n;
    }
    file_->Truncate(size);
    file_->Sync();
    fileSize_ = size;
    checkpointedSize_ = size;
    state_.Reset(size);
    freshFrom_ = size;
    directBytes_ = 0;
    directLow_ = INT64_MAX;
    directHigh_ = 0;
}

std::unique_ptr<File> LoggedFile::OpenImage(bool writer, int64_t size, uint32_t crc) {
    // A writer copies the image in and removes it: only while it holds it, like the log.
    auto image = writer ? Hold(fs_, imagePath_)
                        : fs_.Open(imagePath_, {FileAccess::Read, FileCreation::OpenExisting, FileLock::None, 0666});
    const std::optional<uint32_t> actual = CrcOfRange(*image, 0, size);
    if (!actual || *actual != crc)
        throw StorageError(StorageErrorKind::Damaged,
                           Format("The compacted image %s does not hold what the write-ahead log %s says; both "
                                  "were left untouched",
                                  imagePath_, logPath_));
    return image;
}

namespace {
// A stream over a File, for the image a compaction builds.
class FileOnStream final : public platform::Stream {
public:
    explicit FileOnStream(File& file) : file_(file) {}
    int64_t Read(void* buffer, int64_t count) override {
        const int64_t n = file_.ReadAt(buffer, count, position_);
        position_ += n;
        return n;
    }
    int64_t Write(const void* buffer, int64_t count) override {
        file_.WriteAt(buffer, count, position_);
        position_ += count;
        // The image is written front to back and synced whole: its pages go to the disk as they
        // fill, not all at the sync.
        hintedTo_ = HandOnFilledPages(file_, hintedTo_, position_);
        return count;
    }
    int64_t Seek(int64_t offset, platform::SeekOrigin origin) override {
        int64_t p = offset;
        if (origin == platform::SeekOrigin::Current) p += position_;
        else if (origin == platform::SeekOrigin::End) p += file_.Size();
        if (p < 0) throw platform::RangeError();
        return position_ = p;
    }
    void SetSize(int64_t size) override { file_.Truncate(size); }

private:
    File& file_;
    int64_t position_ = 0;
    int64_t hintedTo_ = 0;
};
}  // namespace

void LoggedFile::ReplaceWithImage(const std::function<void(platform::Stream& image)>& build) {
    if (readOnly_) throw StorageError(StorageErrorKind::ReadOnly, "The storage is open read-only and cannot be changed");
    if (!broken_.empty()) throw StorageError(StorageErrorKind::Io, broken_);
    Checkpoint();
    // A leftover image goes; one another compaction still holds (a library moved away or replaced
    // under this name) is refused as in use. Like the log, the image is held until it is removed and
    // gets the library's permission bits, so that whoever may write the library can take it later.
    if (fs_.Exists(imagePath_)) RemoveImage(Hold(fs_, imagePath_));
    auto image = fs_.Open(imagePath_, {FileAccess::ReadWrite, FileCreation::CreateNew, FileLock::Exclusive,
                                       file_->Permissions()});
    int64_t size = 0;
    uint32_t crc = 0;
    bool framed = false;  // the compaction frame may be in the log
    try {
        FileOnStream stream(*image);
        build(stream);
        image->Sync();
        fs_.SyncDirectory(directory_);
        size = image->Size();
        const std::optional<uint32_t> imageCrc = CrcOfRange(*image, 0, size);
        if (!imageCrc) throw platform::ReadError();
        crc = *imageCrc;
        if (!log_) CreateLog();
        // The compaction frame, its commit and bit 0 reach the disk in one sync: from here on the
        // copy-back is owed, and recovery finishes it from the image.
        const std::string name = imagePath_.substr(imagePath_.rfind('/') + 1);
        uint32_t chain = chain_;
        uint64_t sequence = nextSequence_;
        const ByteSpan payload(reinterpret_cast<const uint8_t*>(name.data()), name.size());
        const auto head = EncodeFrame({FrameKind::Compaction, static_cast<uint32_t>(name.size()), sequence++, size,
                                       static_cast<int64_t>(crc)},
                                      salt_, chain, payload);
        const auto commit = EncodeFrame({FrameKind::Commit, 0, sequence++, size, 0}, salt_, chain, {});
        const ByteSpan pieces[] = {ByteSpan(head.data(), head.size()), payload, ByteSpan(commit.data(), commit.size())};
        framed = true;
        log_->WriteAt(pieces, end_);
        logBytesWritten_ += 2 * FrameHeadSize + static_cast<int64_t>(name.size());
        WriteHeader(FlagWritingLibrary);
        log_->Sync();
        end_ += 2 * FrameHeadSize + static_cast<int64_t>(name.size());
        nextSequence_ = sequence;
        chain_ = chain;
    } catch (...) {
        // A compaction frame that may be in the log goes, and bit 0 with it, on the disk, before the
        // image goes: recovery must never find a committed compaction without its image, nor a bit 0
        // that would let it trust direct frames of later transactions whose bytes never arrived.
        bool logSetBack = true;
        if (framed) {
            try {
                log_->Truncate(end_);
                logLength_ = end_;
                WriteHeader(0);
                log_->Sync();
            } catch (...) {
                logSetBack = false;
                broken_ = Format("The write-ahead log %s could not be set back after a failed compaction; it is set "
                                 "right when the library is opened again",
                                 logPath_);
            }
        } else {
            DropLogTail();
        }
        if (logSetBack) {
            try {
                RemoveImage(std::move(image));
            } catch (...) {
            }
        }
        throw;
    }
    // From here the copy-back is owed. When it cannot be finished, the library file may hold part
    // of the image: nothing more is written or checkpointed, and the next open completes the copy.
    try {
        try {
            CopyImageIn(*image, size);
        } catch (const platform::Exception&) {
            CopyImageIn(*image, size);  // once more, whole: a passing fault then costs nothing
        }
        // The library holds the image, synced: the log goes (its removal synced), so nothing is owed
        // and the close after has nothing to remove.
        RemoveLog();
    } catch (const std::exception& e) {
        broken_ = Format("The compacted library could not be written completely (%s); it is completed when the "
                         "library is opened again",
                         std::string(e.what()));
        throw StorageError(StorageErrorKind::Io, broken_);
    }
    // A leftover image is harmless (no log names it, and the next writer's open removes it): its
    // removal needs no sync of its own.
    try {
        RemoveImage(std::move(image));
    } catch (const platform::Exception&) {
    }
}

std::string CompactionImagePath(const std::string& fileName, const StorageOptions& options) {
    platform::FileSystem& fs = options.fileSystem != nullptr ? *options.fileSystem : platform::HostFileSystem();
    return CompactionImagePathFor(fs.ResolvePath(fileName));
}

std::string DiscardWriteAheadLog(const std::string& fileName, bool force, const StorageOptions& options) {
    platform::FileSystem& fs = options.fileSystem != nullptr ? *options.fileSystem : platform::HostFileSystem();
    const std::string resolved = fs.ResolvePath(fileName);
    const std::string logPath = LogPathFor(resolved);
    // The lock first: nobody may be writing through the log while it is moved.
    std::unique_ptr<File> library;
    if (fs.Exists(resolved))
        library = fs.Open(resolved, {FileAccess::ReadWrite, FileCreation::OpenExisting, FileLock::Exclusive, 0666});
    if (!fs.Exists(logPath))
        throw StorageError(StorageErrorKind::NotFound, Format("%s has no write-ahead log (%s)", fileName, logPath));
    // A log its writer still holds is moved by nobody.
    const std::unique_ptr<File> log = Hold(fs, logPath);
    if (!force && library) {
        const Replay replay = ReadLog(*log, *library);
        if (replay.header && Belongs(*replay.header, *library))
            throw StorageError(StorageErrorKind::Other,
                               Format("The write-ahead log %s belongs to %s: opening the library copies its committed "
                                      "changes in. Use --force to move it aside anyway (those changes are then not "
                                      "in the library).",
                                      logPath, fileName));
    }
    std::string target = logPath + ".discarded";
    for (int n = 2; fs.Exists(target); ++n) target = logPath + ".discarded-" + std::to_string(n);
    fs.Rename(logPath, target);
    fs.SyncDirectory(platform::DirectoryOf(resolved));
    return target;
}

LogStatus LoggedFile::Status() const {
    LogStatus s = found_;
    s.logPath = logPath_;
    if (found_.state == LogStatus::State::Refused) return s;
    if (readOnly_) return s;
    s.transactions = pendingTransactions_;
    s.bytes = log_ ? end_ : 0;
    s.state = !log_ ? LogStatus::State::None
                    : (pendingTransactions_ > 0 ? LogStatus::State::Pending : LogStatus::State::Empty);
    return s;
}

int64_t CommittedStream::Read(void* buffer, int64_t count) {
    const int64_t n = file_.ReadAt(buffer, count, position_);
    position_ += n;
    return n;
}

int64_t CommittedStream::Write(const void*, int64_t) {
    throw StorageError(StorageErrorKind::ReadOnly, "The storage is open read-only and cannot be changed");
}

int64_t CommittedStream::Seek(int64_t offset, platform::SeekOrigin origin) {
    int64_t p = offset;
    if (origin == platform::SeekOrigin::Current) p += position_;
    else if (origin == platform::SeekOrigin::End) p += file_.Size();
    if (p < 0) throw platform::RangeError();
    return position_ = p;
}

}  // namespace vbm::storage

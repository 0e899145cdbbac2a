// Compaction: the storage is copied into a fresh storage in a temporary file, folder by folder with
// the calls a copy path by path makes (the snippets' contents read a batch at a time), and that image
// is copied back over the data stream. In each folder of the image the entries
// stand as: sub-folders, then plain files each followed by its attribute entry, then the sub-folders'
// attribute entries (made when the copy reaches each sub-folder). Every chain is freshly allocated in
// copy order.
//
// A library file is compacted crash-safe through its write-ahead log (storage/write_ahead_log.h).

#include <memory>
#include <vector>

#include "platform/exceptions.h"
#include "platform/file_stream.h"
#include "platform/read_batch.h"
#include "platform/temp_file.h"
#include "platform/text.h"
#include "storage/storage_impl.h"

namespace vbm::storage {

using platform::CreateTempFile;
using platform::DeleteFile;
using platform::Exception;
using platform::Format;
using platform::OpenMode;
using platform::Stream;
using platform::TempFile;

namespace {

// Copies the old storage into the fresh one folder object by folder object: the same calls, in
// the same order, as copying path by path (so the image is byte for byte the same), without walking
// every path from the root again and without recursion whose depth the file chooses.
//
// Order, for a folder p: the attributes of p, every sub-folder of p created, every plain file of p
// copied and followed by its attributes, then each sub-folder's content in turn, depth first.
class Compactor {
public:
    Compactor(StorageImpl& from, StorageImpl& to) : from_(from), to_(to) {}

    // The image is written in transactions of a few megabytes: its blocks reach the file in a few
    // large writes instead of several small ones per entry, and memory stays bounded.
    void Run() {
        to_.BeginTransaction();
        Copy();
        to_.CommitTransaction();
    }

private:
    static constexpr int64_t GroupBytes = 16 << 20;
    static constexpr int64_t BatchBytes = 4 << 20;
    static constexpr size_t BatchFiles = 4096;  // a folder of empty files still opens a bounded number at once
    static constexpr int64_t WholeWriteBytes = 1 << 20;

    void EndGroupWhenLarge() {
        if (to_.Blocks().PendingBytes() < GroupBytes) return;
        to_.CommitTransaction();
        to_.BeginTransaction();
    }

    void Copy() {
        CopyAttributes(*from_.RootFolder(), *to_.RootFolder(), "");
        struct Frame {
            FolderRef source, target;
            std::vector<std::string> folders;
            size_t next = 0;
        };
        std::vector<Frame> stack;
        auto enter = [&](FolderRef source, FolderRef target) {
            Frame frame{std::move(source), std::move(target), {}, 0};
            frame.folders = frame.source->ListFolderNames();
            for (const auto& name : frame.folders) to_.AcquireFolder(frame.target.get(), name, true);
            CopyFiles(*frame.source, *frame.target, frame.source->ListFileNames());
            stack.push_back(std::move(frame));
        };
        enter(from_.AcquireFolder(nullptr, "", false), to_.AcquireFolder(nullptr, "", false));
        while (!stack.empty()) {
            Frame& top = stack.back();
            if (top.next == top.folders.size()) {
                stack.pop_back();
                continue;
            }
            const std::string name = top.folders[top.next++];
            CopyAttributes(*top.source, *top.target, name);
            FolderRef source = from_.AcquireFolder(top.source.get(), name, false);
            FolderRef target = to_.AcquireFolder(top.target.get(), name, false);
            if (!source || !target)
                throw StorageError(StorageErrorKind::Damaged,
                                   Format("Damaged storage: folder %s could not be read while compacting", name));
            enter(std::move(source), std::move(target));
        }
    }

    // The plain files of a folder, each followed by its attributes. Their contents are read a batch
    // at a time, every run of blocks of the batch in one request to the host; the image gets the
    // same calls as a copy file by file (a content up to 1 MB is one write; a larger one is copied
    // through the streams, 1 MB at a time).
    void CopyFiles(Folder& source, Folder& target, const std::vector<std::string>& names) {
        BlockStream& blocks = from_.Blocks();
        std::vector<std::unique_ptr<ChainStream>> batch;
        std::vector<platform::ReadRequest> requests;
        std::unique_ptr<uint8_t[]> contents;  // never zeroed: every byte is read into before it is written
        int64_t capacity = 0;
        for (size_t i = 0; i < names.size();) {
            batch.clear();
            int64_t bytes = 0;
            const size_t first = i;
            for (; i < names.size() && bytes < BatchBytes && batch.size() < BatchFiles; ++i) {
                auto a = source.OpenChildFile(names[i], OpenMode::Read);
                const bool large = a->FileSize() > WholeWriteBytes;
                if (large && !batch.empty()) break;  // copied alone, next
                bytes += a->FileSize();
                batch.push_back(std::move(a));
                if (large) {
                    ++i;
                    break;
                }
            }
            const bool whole = batch.front()->FileSize() <= WholeWriteBytes;
            if (whole) {
                if (bytes > capacity) {
                    capacity = bytes;
                    contents = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(capacity));
                }
                requests.clear();
                int64_t at = 0;
                for (const auto& a : batch) {
                    a->PlanRead(contents.get() + at, requests);
                    at += a->FileSize();
                }
                blocks.ReadMany(requests);
                for (const auto& request : requests) ChainStream::FinishPlannedRead(blocks, request);
            }
            int64_t at = 0;
            for (size_t k = 0; k < batch.size(); ++k) {
                const auto& a = batch[k];
                const std::string& name = names[first + k];
                auto b = target.OpenChildFile(name, OpenMode::Create);
                if (whole) {
                    b->SetPosition(0);
                    if (a->FileSize() > 0) b->WriteBuffer(contents.get() + at, a->FileSize());
                    at += a->FileSize();
                } else {
                    b->ExpectWrites(a->FileSize());
                    Copy(*a, *b);
                }
                CopyAttributes(source, target, name);
                EndGroupWhenLarge();
            }
        }
    }

    // The attribute file of `name` in the folder (the root's own for the root and an empty name).
    void CopyAttributes(Folder& source, Folder& target, const std::string& name) {
        auto a = source.OpenAttributeFile(name, OpenMode::Read);
        if (!a) return;
        auto b = target.OpenAttributeFile(name, OpenMode::Create);
        Copy(*a, *b);
    }

    static void Copy(Stream& a, Stream& b) {
        a.SetPosition(0);
        b.SetPosition(0);
        const int64_t size = a.Size();
        if (size > 0) b.CopyFrom(a, size);
    }

    StorageImpl& from_;
    StorageImpl& to_;
};

}  // namespace

void StorageImpl::Compact() {
    CheckOpen();
    CheckWritable();
    // Open streams would keep pointing at released folder objects and old block numbers.
    if (!streams_.empty())
        throw StorageError(StorageErrorKind::InUse, "Cannot compact the storage while files in it are open");
    if (blocks_->Depth() > 0)
        throw StorageError(StorageErrorKind::Other, "A library cannot be compacted inside a transaction");
    if (logged_ == nullptr) return CompactThroughStream();

    // The image is built beside the library and copied over it with the log guarding the copy: a
    // crash at any point leaves the old library or the compacted one. While it is built, the old
    // storage is untouched; when building fails, nothing changes.
    try {
        logged_->ReplaceWithImage([&](Stream& image) {
            StorageImpl fresh;
            fresh.Initialize(image);
            Compactor(*this, fresh).Run();
            fresh.Close();
        });
    } catch (...) {
        // Before the copy-back began nothing changed; once it began and failed, the library file
        // holds part of the image, and nothing may be read or written until it is opened again.
        if (!logged_->Broken().empty()) {
            DetachCallers();
            DropFolders();
            FreeInternals();
            unusable_ = logged_->Broken();
        }
        throw;
    }
    // The library holds the image now: nothing built on the old content may stay.
    DetachCallers();
    DropFolders();
    FreeInternals();
    Opening(false);
}

// A caller's stream has no log and no folder to build an image beside: the image goes to a temporary
// file and is copied back over the stream; when the copy-back fails, the temporary file keeps it.
void StorageImpl::CompactThroughStream() {
    TempFile temp = CreateTempFile("qss");
    bool keepTemp = false;
    struct Cleanup {
        TempFile& temp;
        bool& keep;
        ~Cleanup() {
            temp.stream.reset();
            if (!keep) DeleteFile(temp.fileName);
        }
    } cleanup{temp, keepTemp};

    {
        StorageImpl fresh;
        fresh.Initialize(*temp.stream);
        Compactor(*this, fresh).Run();
        fresh.Close();
    }
    temp.stream->Flush();

    DetachCallers();
    DropFolders();
    FreeInternals();
    // What the stream refused earlier is written before it is overwritten (or fails here, harmlessly).
    try {
        committed_->Flush();
    } catch (const Exception&) {
    }

    auto writeBack = [&] {
        temp.stream->SetPosition(0);
        callerStream_->SetPosition(0);
        const int64_t size = temp.stream->Size();
        if (size > 0) callerStream_->CopyFrom(*temp.stream, size);
        callerStream_->SetSize(callerStream_->Position());
        callerStream_->Flush();
    };
    std::string failure;
    try {
        try {
            writeBack();
        } catch (const Exception&) {
            writeBack();  // once more, whole: a passing fault then costs nothing
        }
    } catch (const std::exception& e) {
        keepTemp = true;
        failure = Format("%s; the compacted library is kept in %s", std::string(e.what()), temp.fileName);
    }
    committed_ = std::make_unique<StreamFile>(*callerStream_);
    try {
        Opening(false);
    } catch (const std::exception& reopen) {
        if (failure.empty()) throw;
        throw StorageError(StorageErrorKind::Io, Format("%s; reopening failed too: %s", failure, std::string(reopen.what())));
    }
    if (!failure.empty()) throw StorageError(StorageErrorKind::Io, failure);
}
}  // namespace vbm::storage

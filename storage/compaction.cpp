// Compaction: the storage is copied through the path operations into a fresh storage in a temporary
// file, and that image is copied back over the data stream. In each folder of the image the entries
// stand as: sub-folders, then plain files each followed by its attribute entry, then the sub-folders'
// attribute entries (made when the copy reaches each sub-folder). Every chain is freshly allocated in
// copy order.
//
// Nothing is lost when the write-back fails: the image is flushed to disk before the library is
// overwritten, and if the write-back fails the temporary file is kept and named in the error.

#include <vector>

#include "platform/exceptions.h"
#include "platform/file_stream.h"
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

class Compactor {
public:
    Compactor(StorageImpl& from, StorageImpl& to) : from_(from), to_(to) {}

    void CopyFolderContent(const std::string& path) {
        CopyAttributeFile(path);
        const std::vector<std::string> folders = from_.ListFolders(path);
        for (const auto& name : folders) to_.CreateFolder(path + name);
        const std::vector<std::string> files = from_.ListFiles(path);
        for (const auto& name : files) {
            CopyFileContent(path + name);
            CopyAttributeFile(path + name);
        }
        for (const auto& name : folders) CopyFolderContent(path + name + "/");
    }

private:
    void CopyAttributeFile(const std::string& path) {
        auto a = from_.OpenAttributeFileAt(path, OpenMode::Read);
        if (!a) return;
        auto b = to_.OpenAttributeFileAt(path, OpenMode::Create);
        Copy(*a, *b);
    }

    void CopyFileContent(const std::string& path) {
        auto a = from_.OpenFile(path, OpenMode::Read);
        auto b = to_.OpenFile(path, OpenMode::Create);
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

    // A fresh storage in the temporary file is filled first; when that fails the old storage is untouched.
    {
        StorageImpl fresh;
        fresh.Initialize(*temp.stream);
        Compactor(*this, fresh).CopyFolderContent("/");
        fresh.Close();
    }
    temp.stream->Flush();

    // Then the old internals close; when that fails the storage is reopened on its data stream.
    try {
        CloseStorage();
    } catch (...) {
        FreeInternals();
        Opening();
        throw;
    }
    FreeInternals();

    // The image is written back over the data stream; when that fails the temporary file keeps the
    // complete image.
    auto writeBack = [&] {
        temp.stream->SetPosition(0);
        dataStream_->SetPosition(0);
        const int64_t size = temp.stream->Size();
        if (size > 0) dataStream_->CopyFrom(*temp.stream, size);
        dataStream_->SetSize(dataStream_->Position());
        dataStream_->Flush();
    };
    try {
        try {
            writeBack();
        } catch (const Exception&) {
            writeBack();  // once more, whole: a passing fault then costs nothing
        }
    } catch (const std::exception& e) {
        keepTemp = true;
        const std::string message =
            Format("%s; the compacted library is kept in %s", std::string(e.what()), temp.fileName);
        try {
            Opening();
        } catch (const std::exception& reopen) {
            throw StorageError(StorageErrorKind::Io,
                               Format("%s; reopening failed too: %s", message, std::string(reopen.what())));
        }
        throw StorageError(StorageErrorKind::Io, message);
    }

    // Last, the storage reopens on the new image.
    Opening();
}

}  // namespace vbm::storage

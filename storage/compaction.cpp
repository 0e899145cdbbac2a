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
#include "storage/storage.h"

namespace {

class Compactor {
public:
    Compactor(TQzStructuredStorage& from, TQzStructuredStorage& to) : from_(from), to_(to) {}

    void CopyFolderContent(const std::string& path) {
        CopyAttributeFile(path);
        std::vector<std::string> folders, files;
        from_.ListFolders(path, folders);
        for (const auto& name : folders) to_.CreateFolder(path + name);
        from_.ListFiles(path, files);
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

    TQzStructuredStorage& from_;
    TQzStructuredStorage& to_;
};

}  // namespace

void TQzStructuredStorage::Compact() {
    CheckOpen();
    CheckWritable();
    // Open streams would keep pointing at released folder objects and old block numbers.
    if (!streams_.empty()) throw EQzStructuredStorage("Cannot compact the storage while files in it are open");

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

    // Steps 1 to 4: fill a fresh storage in the temporary file. On failure the old storage is untouched.
    {
        TQzStructuredStorage fresh;
        fresh.Initialize(*temp.stream);
        Compactor(*this, fresh).CopyFolderContent("/");
        fresh.Close();
    }
    temp.stream->Flush();

    // Step 5: close the old internals. On failure the storage is reopened on its data stream.
    try {
        CloseStorage();
    } catch (...) {
        FreeInternals();
        Opening();
        throw;
    }
    FreeInternals();

    // Step 6: write the image back. On failure the temporary file keeps the complete image.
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
            throw EQzStructuredStorage(Format("%s; reopening failed too: %s", message, std::string(reopen.what())));
        }
        throw EQzStructuredStorage(message);
    }

    // Step 7: reopen on the new image.
    Opening();
}

#include "library/import.h"

#include <algorithm>
#include <vector>

#include "library/display_text.h"
#include "library/shown_name.h"
#include "library/names.h"
#include "library/walk.h"
#include "platform/exceptions.h"
#include "platform/open_mode.h"
#include "platform/text.h"

namespace vbm::library {

using platform::Exception;
using platform::Format;
using platform::OpenMode;
using platform::Stream;
using storage::CreateStorage;
using storage::Storage;
using storage::StorageError;
using storage::StorageErrorKind;

namespace {

// The other library, closed when the import ends: Close() raises the close error; leaving without it
// (an error passing) closes silently, since the error already leaving says more.
class OpenedSource {
public:
    explicit OpenedSource(std::shared_ptr<Storage> storage) : storage_(std::move(storage)) {}
    ~OpenedSource() {
        try {
            if (storage_ && storage_->IsInitialized()) storage_->Close();
        } catch (...) {
        }
    }
    OpenedSource(const OpenedSource&) = delete;
    OpenedSource& operator=(const OpenedSource&) = delete;
    Storage& operator*() { return *storage_; }
    void Close() {
        std::shared_ptr<Storage> storage = std::move(storage_);
        storage->Close();
    }

private:
    std::shared_ptr<Storage> storage_;
};

// How many folders deep the folder at path lies: 0 for the root, 1 for "/a", 2 for "/a/b/".
int FolderDepth(const std::string& path) {
    int depth = 0;
    for (size_t i = 0; i < path.size(); ++i)
        if (path[i] != '/' && path[i] != '\\' && (i == 0 || path[i - 1] == '/' || path[i - 1] == '\\')) ++depth;
    return depth;
}

[[noreturn]] void Refuse(const std::string& path, const std::string& reason) {
    throw Exception(Format("Cannot import \"%s\": %s", ShownName(path), reason));
}

class Copier : public WalkVisitor {
public:
    Copier(Storage& source, Storage& target, const std::string& targetFolder, const ImportOptions& options)
        : source_(source),
          target_(target),
          targetFolder_(targetFolder),
          targetDepth_(FolderDepth(targetFolder)),
          options_(options) {}

    bool Visit(const WalkEntry& entry) override {
        if (const std::string problem = EntryNameProblem(entry.Name()); !problem.empty()) Refuse(entry.path, problem);
        // The walk starts at the root, so every path begins with "/".
        const std::string destination = JoinPath(targetFolder_, entry.path.substr(1));
        if (entry.IsFolder()) {
            // Nested below the target folder, a folder must stay within the depth every walk of this
            // library from its root reaches (the window's tree, ls -R, export, importing it again).
            if (entry.depth + targetDepth_ > kMaxFolderDepth)
                Refuse(entry.path, Format("folders are nested too deeply (more than %d levels)", kMaxFolderDepth));
            target_.CreateFolder(destination);
            Advance(1, 0);
            return true;
        }
        CopyFile(entry.path, destination);
        return false;
    }
    void Damage(const WalkDamage& damage) override { Refuse(damage.path, damage.reason); }

private:
    void Advance(int64_t items, int64_t bytes) {
        if (options_.progress) options_.progress(items, bytes);
    }
    // The whole content, in pieces so that the progress of a large file keeps moving; the target is
    // told the size first, so that the transaction holding the pieces makes room for all of them
    // once. A file whose content cannot be read in full ends the import ("Stream read error") rather
    // than arriving cut, and each file is one transaction: a crash leaves it whole or not there,
    // never cut short.
    void CopyFile(const std::string& from, const std::string& to) {
        const std::unique_ptr<Stream> in = source_.OpenFile(from, OpenMode::Read);
        storage::Transaction transaction(target_);
        std::unique_ptr<Stream> out = target_.OpenFile(to, OpenMode::Create);
        in->SetPosition(0);
        const int64_t size = in->Size();
        out->ExpectWrites(size);
        for (int64_t remaining = size; remaining > 0;) {
            const int64_t n = std::min<int64_t>(remaining, static_cast<int64_t>(buffer_.size()));
            in->ReadBuffer(buffer_.data(), n);
            out->WriteBuffer(buffer_.data(), n);
            remaining -= n;
            Advance(0, n);
        }
        out->SetSize(out->Position());
        out.reset();
        transaction.Commit();
        Advance(1, 0);
    }

    Storage& source_;
    Storage& target_;
    const std::string& targetFolder_;
    const int targetDepth_;
    const ImportOptions& options_;
    std::vector<char> buffer_ = std::vector<char>(64 * 1024);
};

// The first folder on the way to targetFolder (or targetFolder itself) that does not exist yet: the
// import makes it, with any folders below it on the way.
std::string FirstMissingFolder(Storage& target, const std::string& targetFolder) {
    for (size_t i = 1; i < targetFolder.size(); ++i)
        if (targetFolder[i] == '/' || targetFolder[i] == '\\') {
            const std::string folder = targetFolder.substr(0, i);
            if (!target.FolderExists(folder)) return folder;
        }
    return targetFolder;
}

}  // namespace

std::shared_ptr<Storage> OpenImportSource(const std::string& otherFile, const ImportOptions& options) {
    RefuseEmptyFile(otherFile, options.emptyFileWording);
    std::shared_ptr<Storage> source = options.newStorage ? options.newStorage() : CreateStorage();
    // Only read: nothing of the file imported from is changed, an older version is not upgraded,
    // and a damaged one is never tidied.
    source->Initialize(otherFile, OpenMode::Read);
    return source;
}

void ImportLibrary(Storage& target, const std::string& otherFile, const std::string& targetFolder,
                   const ImportOptions& options) {
    OpenedSource source(OpenImportSource(otherFile, options));
    if (target.FolderExists(targetFolder))
        throw StorageError(StorageErrorKind::Exists, Format("Folder %S already exists in code library", targetFolder));
    const std::string made = FirstMissingFolder(target, targetFolder);
    Copier copier(*source, target, targetFolder, options);
    try {
        Walk(*source, "/", copier);
    } catch (const std::exception& e) {
        // The target folder did not exist: what the import made of it, and of the folders on the way
        // to it, goes again, so that a refused or failed import leaves the library as it was.
        std::string outcome = "nothing was imported";
        try {
            if (target.FolderExists(made)) target.Delete(made);
        } catch (const std::exception& removal) {
            outcome = Format("what was copied stays in %s (removing it failed: %s)", ShownName(targetFolder),
                             ShownMessage(removal.what()));
        }
        throw Exception(Format("%s; %s", std::string(e.what()), outcome));
    }
    source.Close();
}

}  // namespace vbm::library

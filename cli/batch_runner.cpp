#include "cli/batch_runner.h"

#include <optional>

#include <memory>
#include <vector>

#include "cli/cli_support.h"
#include "cli/signal_cleanup.h"
#include "library/shown_name.h"
#include "platform/file_stream.h"
#include "platform/text.h"

namespace vbm::cli {

using platform::ConvertError;
using platform::Exception;
using platform::FileExists;
using platform::Format;
using platform::OpenMode;
using platform::SeekOrigin;
using platform::Stream;
using storage::CreateStorage;
using storage::EntryInfo;
using storage::Storage;
using storage::StorageError;
using storage::Transaction;
using storage::StorageErrorKind;

namespace {

std::vector<std::string> SplitFields(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t tab = line.find('\t', start);
        if (tab == std::string::npos) {
            fields.push_back(line.substr(start));
            return fields;
        }
        fields.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
}

int64_t ParseSize(const std::string& text) {
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
        throw ConvertError(Format("'%s' is not a valid size", text));
    return std::stoll(text);
}

// One open storage across the script; reopen replaces it.
class BatchSession {
public:
    BatchSession(std::string libraryFile, const storage::StorageOptions& options)
        : libraryFile_(std::move(libraryFile)), options_(options) {}
    ~BatchSession() { Release(); }
    BatchSession(const BatchSession&) = delete;
    BatchSession& operator=(const BatchSession&) = delete;

    void Open(OpenMode mode) {
        storage_ = CreateStorage(options_);
        storage_->Initialize(libraryFile_, mode);
    }
    // What the open found damaged; a damaged library is open read-only.
    std::string Damage() { return storage_ ? storage_->Damage() : std::string(); }
    // Lets the library go without the tidying at close, leaving it as it was found.
    void Abandon() {
        std::shared_ptr<Storage> storage = std::move(storage_);
        if (storage) storage->CloseWithoutTidying();
    }
    // Closes the storage; the close error, if any, is raised after the storage is gone.
    void Close() {
        std::shared_ptr<Storage> storage = std::move(storage_);
        if (storage) storage->Close();
    }
    void RunLine(const std::vector<std::string>& fields);

private:
    void Release() {
        try {
            Close();
        } catch (const std::exception&) {
            // Only reached when the run was already abandoned.
        }
    }
    Storage& Library() {
        if (!storage_) throw Exception("The library is not open");
        return *storage_;
    }

    std::string libraryFile_;
    storage::StorageOptions options_;
    std::shared_ptr<Storage> storage_;
};

void ExpectFields(const std::vector<std::string>& fields, size_t least, size_t most) {
    if (fields.size() < least || fields.size() > most)
        throw Exception(Format("Wrong number of fields for %s: expected %d, found %d", fields[0],
                               static_cast<int64_t>(most - 1), static_cast<int64_t>(fields.size() - 1)));
}

void BatchSession::RunLine(const std::vector<std::string>& fields) {
    const std::string& command = fields[0];
    // Each line is one transaction (compact and reopen manage their own).
    std::optional<Transaction> group;
    if (command != "compact" && command != "reopen" && storage_) group.emplace(*storage_);
    if (command == "mkdir") {
        ExpectFields(fields, 2, 2);
        Library().CreateFolder(fields[1]);
    } else if (command == "put") {
        ExpectFields(fields, 3, 3);
        // The local file is read first, so a missing one leaves the library untouched.
        const LocalContent content = ReadLocalFile(fields[2]);
        FillFile(Library(), fields[1], [&](Stream& s) {
            content.WriteTo(s);
            s.SetSize(content.Size());
        });
    } else if (command == "append") {
        ExpectFields(fields, 3, 3);
        const LocalContent content = ReadLocalFile(fields[2]);
        FillFile(Library(), fields[1], [&](Stream& s) {
            s.Seek(0, SeekOrigin::End);
            content.WriteTo(s);
        });
    } else if (command == "truncate") {
        ExpectFields(fields, 3, 3);
        const int64_t size = ParseSize(fields[2]);
        std::unique_ptr<Stream> s = Library().OpenFile(fields[1], OpenMode::ReadWrite);
        s->SetSize(size);
    } else if (command == "rm") {
        ExpectFields(fields, 2, 2);
        Library().Delete(fields[1]);
    } else if (command == "mv") {
        ExpectFields(fields, 3, 3);
        Library().Move(fields[1], fields[2]);
    } else if (command == "setattr") {
        // A missing VALUE field is an empty value: editors like to drop a trailing TAB.
        ExpectFields(fields, 3, 4);
        std::shared_ptr<EntryInfo> info = Library().GetFileInfo(fields[1]);
        if (!info) throw StorageError(StorageErrorKind::NotFound, Format("Object %s does not exist", fields[1]));
        info->SetAttribute(fields[2], fields.size() > 3 ? fields[3] : std::string());
    } else if (command == "compact") {
        ExpectFields(fields, 1, 1);
        Storage& library = Library();
        const RemovedOnSignal image = RemovedOnSignal::CompactionImage(
            storage::CompactionImagePath(libraryFile_, options_), library.LogState().logPath);
        library.Compact();
    } else if (command == "reopen") {
        ExpectFields(fields, 1, 1);
        // A close error is reported for this line, but the library is opened again all the same.
        std::string closeError;
        try {
            Close();
        } catch (const std::exception& e) {
            closeError = e.what();
        }
        Open(OpenMode::ReadWriteExclusive);
        if (!closeError.empty()) throw Exception(closeError);
    } else {
        throw Exception(Format("Unknown command %s", command));
    }
    if (group) group->Commit();
}

}  // namespace

int RunBatch(const std::string& libraryFile, const std::string& scriptFile, const CliStreams& io) {
    std::string text;
    try {
        text = ReadLocalFile(scriptFile).Text();
    } catch (const std::exception& e) {
        std::fprintf(io.err, "vbm: %s\n", e.what());
        return kExitUsage;
    }
    BatchSession session(libraryFile, io.storage);
    try {
        session.Open(FileExists(libraryFile) ? OpenMode::ReadWriteExclusive : OpenMode::Create);
    } catch (const std::exception& e) {
        std::fprintf(io.err, "vbm: %s\n", library::ShownMessage(e.what()).c_str());
        return kExitUsage;
    }
    // A damaged library is refused before any line runs, as every command that changes one is.
    if (const std::string damage = session.Damage(); !damage.empty()) {
        try {
            session.Abandon();
        } catch (const std::exception&) {
        }
        std::fprintf(io.err, "vbm: %s. No line was run; nothing was changed.\n", library::ShownMessage(damage).c_str());
        return kExitUsage;
    }
    bool failed = false;
    size_t lineNumber = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        try {
            session.RunLine(SplitFields(line));
        } catch (const std::exception& e) {
            failed = true;
            std::fprintf(io.out, "error\t%zu\t%s\n", lineNumber, library::ShownMessage(e.what()).c_str());
        }
    }
    std::fflush(io.out);
    try {
        session.Close();
    } catch (const std::exception& e) {
        // Every line that did not fail is committed: a failing close does not undo them.
        std::fprintf(io.err, "vbm: the lines that did not fail are saved, but closing the library failed: %s\n",
                     library::ShownMessage(e.what()).c_str());
    }
    return failed ? kExitError : kExitOk;
}

}  // namespace vbm::cli

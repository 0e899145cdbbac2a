#include "fuzz/fuzz_targets.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "library/integrity_check.h"
#include "library/salvage.h"
#include "platform/exceptions.h"
#include "platform/file_system.h"
#include "platform/memory_stream.h"
#include "platform/temp_file.h"
#include "platform/text.h"
#include "storage/storage.h"
#include "storage/write_ahead_log.h"

using vbm::library::CheckLibrary;
using vbm::library::LibraryCheckReport;
using vbm::platform::Exception;
using vbm::platform::FoldCase;
using vbm::platform::MemoryStream;
using vbm::platform::OpenMode;
using vbm::platform::RangeError;
using vbm::platform::SeekOrigin;
using vbm::storage::CreateStorage;
using vbm::storage::EntryKind;
using vbm::storage::EntryListing;
using vbm::storage::FolderHandle;
using vbm::storage::Storage;
using vbm::storage::StorageError;
using vbm::storage::StorageErrorKind;
using vbm::storage::Transaction;

namespace {

[[noreturn]] void Finding(const std::string& what) {
    std::fprintf(stderr, "FINDING: %s\n", what.c_str());
    std::abort();
}

// Walks a folder and everything below it, each folder chain once (records that share one are
// damage the walk must not multiply); depth is bounded by the engine's own refusal of folders that
// repeat an ancestor, and here too as a second line.
void Walk(Storage& s, const std::string& path, int depth, std::map<std::string, std::string>* files = nullptr,
          std::set<uint32_t>* walked = nullptr) {
    std::set<uint32_t> own;
    if (walked == nullptr) walked = &own;
    if (depth > 200) Finding("folder tree deeper than 200 levels: a cycle was not refused");
    std::vector<std::string> folders, names;
    try {
        for (const auto& e : s.ListEntries(path)) {
            if (e.kind == vbm::storage::EntryKind::File) names.push_back(e.name);
            else if (walked->insert(e.firstBlock).second) folders.push_back(e.name);
        }
    } catch (const Exception&) {
        return;
    }
    for (const auto& name : names) {
        if (files) (*files)[FoldCase(path + name)] = "<unreadable>";
        try {
            auto f = s.OpenFile(path + name, OpenMode::Read);
            std::string content;
            char buffer[4096];
            for (int64_t n; (n = f->Read(buffer, sizeof buffer)) > 0;) content.append(buffer, static_cast<size_t>(n));
            if (files) (*files)[FoldCase(path + name)] = content;
            auto info = s.GetFileInfo(path + name);
            if (info)
                for (const auto& a : info->AttributeNames()) info->GetAttribute(a);
        } catch (const Exception&) {
        } catch (const std::bad_alloc&) {
        }
    }
    for (const auto& name : folders) {
        try {
            if (auto info = s.GetFileInfo(path + name + "/")) info->AttributeNames();
        } catch (const Exception&) {
        }
        Walk(s, path + name + "/", depth + 1, files, walked);
    }
}

// ---- operations ---------------------------------------------------------------------------------

class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool More() const { return at_ < size_; }
    uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    uint16_t Word() { return static_cast<uint16_t>(Byte() | (Byte() << 8)); }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// Few names, so that operations meet each other; letter case and odd names included.
const char* const kNames[] = {"a",   "B",  "c", "A", "b",        "dir",      "Dir",
                              "x y", "..", ".", "",  "\xc3\xa9", "\xc3\x89", "n5"};

std::string PathFrom(Input& in) {
    const int depth = 1 + in.Byte() % 3;
    std::string path;
    for (int i = 0; i < depth; ++i) {
        path += '/';
        path += kNames[in.Byte() % (sizeof kNames / sizeof *kNames)];
    }
    return path;
}

std::string DataFrom(Input& in) {
    const uint8_t kind = in.Byte();
    size_t n = kind % 4 == 0 ? in.Word() % 5000 : in.Byte();
    std::string data(n, '\0');
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>('a' + (i * 7 + kind) % 26);
    return data;
}

// What a file should hold. Growing a file links blocks without writing them: the new bytes are
// whatever those blocks last held (zeros beyond the end of the data stream), so they are not known
// until written.
struct Content {
    std::string bytes;
    std::string known;  // one per byte: 1 where the byte is known

    static Content Of(const std::string& data) { return {data, std::string(data.size(), '\1')}; }
    size_t Size() const { return bytes.size(); }
    void Resize(size_t size) {
        bytes.resize(size, '\0');
        known.resize(size, '\0');
    }
    // Written at `at`, which is at most the size.
    void Write(size_t at, const std::string& data) {
        if (at + data.size() > Size()) Resize(at + data.size());
        bytes.replace(at, data.size(), data);
        known.replace(at, data.size(), data.size(), '\1');
    }
    // The first byte of `read` (read from offset `at`) that is not what the file holds there, or
    // npos when every known byte is.
    size_t Mismatch(const std::string& read, size_t at = 0) const {
        for (size_t i = 0; i < read.size(); ++i)
            if (at + i >= Size() || (known[at + i] && read[i] != bytes[at + i])) return i;
        return std::string::npos;
    }
    bool Holds(const std::string& whole) const {
        return whole.size() == Size() && Mismatch(whole) == std::string::npos;
    }
};

// What the files should hold: folded path -> content.
using Model = std::map<std::string, Content>;

void RenamePrefix(Model& model, const std::string& from, const std::string& to) {
    Model moved;
    for (auto it = model.begin(); it != model.end();) {
        if (it->first.compare(0, from.size(), from) == 0) {
            moved[to + it->first.substr(from.size())] = it->second;
            it = model.erase(it);
        } else {
            ++it;
        }
    }
    model.insert(moved.begin(), moved.end());
}

// The model's key of a path: folded, without a trailing "/" (the root stays "/").
std::string Key(const std::string& path) {
    std::string key = FoldCase(path);
    if (key.size() > 1 && key.back() == '/') key.pop_back();
    return key;
}

// Keys below a folder start with this.
std::string Below(const std::string& key) {
    return key == "/" ? key : key + "/";
}

void ErasePrefix(Model& model, const std::string& prefix) {
    for (auto it = model.begin(); it != model.end();)
        it = it->first.compare(0, prefix.size(), prefix) == 0 ? model.erase(it) : std::next(it);
}

// Folder handles held across the operations: each is checked after every operation against the path
// its folder is known to stand at (a moved folder's handle follows it), and new ones are opened by
// path or reached through a held one. A handle whose folder's path lists must list the same; where
// the path fails, the handle fails the same way; once the storage has dropped its folder objects
// (compaction, close, the storage destroyed) every handle raises NotOpen.
class HandlePool {
public:
    // A folder at `key` (and everything below it) is about to move: unknown until Moved.
    void Moving(const std::string& key) {
        for (Held& h : held_)
            if (h.state == State::Known && Inside(Key(h.path), key)) h.state = State::Moving;
    }
    void Moved(const std::string& key, const std::string& destination) {
        for (Held& h : held_) {
            if (h.state != State::Moving) continue;
            h.path = destination + Key(h.path).substr(key == "/" ? 0 : key.size());
            h.state = State::Known;
        }
    }
    // The move was refused: the folder stands where it stood.
    void Stayed() {
        for (Held& h : held_)
            if (h.state == State::Moving) h.state = State::Known;
    }
    // The storage may drop its folder objects (until Dropped says it did).
    void Dropping() {
        for (Held& h : held_)
            if (h.state != State::Detached) h.state = State::Unknown;
    }
    void Dropped() {
        for (Held& h : held_) h.state = State::Detached;
    }

    // After an operation: every handle checked, then one new handle made in the slot of this step
    // (the handle there before destroyed first or after, by turns).
    void Step(Storage& s, const std::string& opPath, int step) {
        for (Held& h : held_) Check(s, h);
        const size_t slot = static_cast<size_t>(step) % 4;
        if (held_.size() <= slot) held_.resize(slot + 1);
        if (step % 2 == 0) held_[slot] = Held{};
        Held made;
        if (step % 3 == 0 || !Reach(s, static_cast<size_t>(step / 4), static_cast<size_t>(step), made))
            Open(s, step % 5 == 0 ? "/" : opPath, made);
        held_[slot] = std::move(made);
    }
    void Clear(int step) {
        // Destroyed in the order of their slots, from the front or from the back.
        if (step % 2 != 0) std::reverse(held_.begin(), held_.end());
        for (Held& h : held_) h.handle.reset();
        held_.clear();
    }

private:
    enum class State { Known, Moving, Unknown, Detached };
    struct Held {
        std::unique_ptr<FolderHandle> handle;
        std::string path;  // Known: where its folder stands
        State state = State::Unknown;
    };

    static bool Inside(const std::string& key, const std::string& folder) {
        return key == folder || key.compare(0, Below(folder).size(), Below(folder)) == 0;
    }

    // What a call did: the listing, or the kind of its error (Other for an engine error that is no
    // StorageError).
    struct Outcome {
        std::optional<std::vector<EntryListing>> listing;
        StorageErrorKind kind = StorageErrorKind::Other;
        std::string message;
    };
    template <class F>
    static Outcome Try(F&& f) {
        Outcome o;
        try {
            o.listing = f();
        } catch (const StorageError& e) {
            o.kind = e.Kind();
            o.message = e.what();
        } catch (const Exception& e) {
            o.message = e.what();
        }
        return o;
    }
    static std::string Describe(const Outcome& o) {
        if (!o.listing) return "error " + std::to_string(static_cast<int>(o.kind)) + " (" + o.message + ")";
        std::string text = std::to_string(o.listing->size()) + " entries:";
        for (const EntryListing& e : *o.listing)
            text += " " + e.name + (e.kind == EntryKind::Folder ? "/" : "") + "@" + std::to_string(e.firstBlock) + ":" +
                    std::to_string(e.size) + (e.hasAttributes ? "+" : "");
        return text;
    }
    static bool Same(const Outcome& a, const Outcome& b) {
        if (a.listing.has_value() != b.listing.has_value()) return false;
        if (!a.listing) return a.kind == b.kind;
        if (a.listing->size() != b.listing->size()) return false;
        for (size_t i = 0; i < a.listing->size(); ++i) {
            const EntryListing &x = (*a.listing)[i], &y = (*b.listing)[i];
            if (x.name != y.name || x.kind != y.kind || x.size != y.size || x.firstBlock != y.firstBlock ||
                x.hasAttributes != y.hasAttributes)
                return false;
        }
        return true;
    }
    static void Expect(const Outcome& byHandle, const Outcome& byPath, const std::string& what) {
        if (!Same(byHandle, byPath))
            Finding("handle and path differ for " + what + ": handle " + Describe(byHandle) + "; path " +
                    Describe(byPath));
    }

    void Check(Storage& s, Held& h) {
        if (!h.handle) return;
        const Outcome byHandle = Try([&] { return h.handle->ListEntries(); });
        if (h.state == State::Detached) {
            if (byHandle.listing || byHandle.kind != StorageErrorKind::NotOpen)
                Finding("a handle cut loose by the storage still answers: " + Describe(byHandle));
            return;
        }
        if (h.state != State::Known) return;
        const Outcome byPath = Try([&] { return s.ListEntries(h.path); });
        if (!byPath.listing && byPath.kind == StorageErrorKind::NotFound) {
            // The folder went (deleted, or emptied by a deletion): its handle knows it too.
            if (byHandle.listing || byHandle.kind != StorageErrorKind::NotFound)
                Finding("the handle of a folder gone from " + h.path + " still answers: " + Describe(byHandle));
            h.state = State::Unknown;
            return;
        }
        Expect(byHandle, byPath, h.path);
    }

    // Opens a handle on the folder at path, as the path lists.
    void Open(Storage& s, const std::string& path, Held& made) {
        std::unique_ptr<FolderHandle> handle;
        const Outcome byHandle = Try([&] {
            handle = s.OpenFolderHandle(path);
            return handle->ListEntries();
        });
        Expect(byHandle, Try([&] { return s.ListEntries(path); }), "opening " + path);
        if (handle) made = Held{std::move(handle), Key(path), State::Known};
    }

    // Reaches a sub-folder through a held handle whose path is known; false when there is none.
    bool Reach(Storage& s, size_t from, size_t pick, Held& made) {
        if (held_.empty()) return false;
        Held& parent = held_[from % held_.size()];
        if (!parent.handle || parent.state != State::Known) return false;
        std::vector<std::string> folders;
        try {
            for (const EntryListing& e : parent.handle->ListEntries())
                if (e.kind == EntryKind::Folder && !e.name.empty() && e.name.find_first_of("/\\") == std::string::npos)
                    folders.push_back(e.name);
        } catch (const Exception&) {
            return false;
        }
        if (folders.empty()) return false;
        const std::string& name = folders[pick % folders.size()];
        const std::string path = Below(parent.path) + name;
        std::unique_ptr<FolderHandle> handle;
        const Outcome byHandle = Try([&] {
            handle = parent.handle->SubFolder(name);
            return handle->ListEntries();
        });
        Expect(byHandle, Try([&] { return s.ListEntries(path); }), "reaching " + path);
        if (handle) made = Held{std::move(handle), Key(path), State::Known};
        return true;
    }

    std::vector<Held> held_;
};

void RunOne(Storage& s, Input& in, Model& model, MemoryStream& stream, std::shared_ptr<Storage>& holder, bool trace,
            HandlePool& handles, std::vector<std::string>* named, std::string* opPath) {
    const uint8_t op = in.Byte() % 12;
    const std::string path = PathFrom(in);
    *opPath = path;
    const std::string key = Key(path);
    if (named) named->push_back(key);
    if (trace) std::fprintf(stderr, "op %d %s\n", op, path.c_str());
    switch (op) {
        case 0:
            s.CreateFolder(path);
            break;
        case 1:
        case 2: {
            const std::string data = DataFrom(in);
            auto f = s.OpenFile(path, OpenMode::Create);
            f->SetPosition(0);
            f->WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
            f->SetSize(static_cast<int64_t>(data.size()));
            model[key] = Content::Of(data);
            break;
        }
        case 3: {
            const std::string data = DataFrom(in);
            auto f = s.OpenFile(path, OpenMode::Create);
            model.emplace(key, Content{});
            f->Seek(0, SeekOrigin::End);
            f->WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
            model[key].Write(model[key].Size(), data);
            break;
        }
        case 4: {
            const int64_t n = in.Word() % 6000;
            auto f = s.OpenFile(path, OpenMode::ReadWrite);
            f->SetSize(n);
            model[key].Resize(static_cast<size_t>(n));
            break;
        }
        case 5: {
            const bool isFile = s.FileExists(path), isFolder = s.FolderExists(path);
            s.Delete(path);
            if (isFile) model.erase(key);
            if (isFolder) ErasePrefix(model, Below(key));
            break;
        }
        case 6:
        case 7: {
            const std::string destination = PathFrom(in);
            if (named) named->push_back(Key(destination));
            const bool isFile = s.FileExists(path), isFolder = s.FolderExists(path);
            if (isFolder) handles.Moving(key);
            try {
                s.Move(path, destination);
            } catch (...) {
                if (isFolder) handles.Stayed();
                throw;
            }
            if (isFolder) handles.Moved(key, Key(destination));
            if (isFile) {
                auto content = model[key];
                model.erase(key);
                model[Key(destination)] = content;
            }
            if (isFolder) RenamePrefix(model, Below(key), Below(Key(destination)));
            break;
        }
        case 8: {
            auto info = s.GetFileInfo(path);
            if (info) info->SetAttribute(kNames[in.Byte() % 4], in.Byte() % 3 ? std::string(in.Byte() % 20, 'v') : "");
            break;
        }
        case 9: {
            if (in.Byte() % 8 == 0) {
                handles.Dropping();
                s.Compact();
                handles.Dropped();
            }
            break;
        }
        case 10: {
            // The handles outlive the storage they came from.
            handles.Dropping();
            holder->Close();
            handles.Dropped();
            holder = CreateStorage();
            holder->Initialize(stream);
            break;
        }
        default: {
            s.ListFiles(path);
            s.IsFolderEmpty(path);
            break;
        }
    }
}

void CheckClean(const std::vector<uint8_t>& bytes, const char* when) {
    const LibraryCheckReport report = CheckLibrary(std::span<const uint8_t>(bytes.data(), bytes.size()));
    if (report.verdict != LibraryCheckReport::Verdict::Clean) {
        std::string text = std::string("library not clean ") + when + ":";
        for (const auto& p : report.problems) text += "\n  " + p;
        Finding(text);
    }
}

// ---- streams ------------------------------------------------------------------------------------

// Inputs that begin with these bytes run the stream operations (the bytes after them as for
// StreamPool::Run); every other input decodes as the operations above.
constexpr char kStreamMode[] = {'S', 'E', 'E', 'K'};
constexpr int64_t kBlock = 1024;

// An offset at a block boundary or one byte either side, beside the end of the file, or anywhere.
int64_t OffsetFrom(Input& in, int64_t size) {
    const uint8_t kind = in.Byte();
    switch (kind % 4) {
        case 0:
        case 1:
            return int64_t{in.Byte() % 9} * kBlock + (kind >> 2) % 3 - 1;
        case 2:
            return size + (kind >> 2) % 5 - 2;
        default:
            return in.Word() % 9000;
    }
}

// A length: whole blocks or one byte either side, the rest of the position's block (and whole blocks
// more) or one byte either side, or anything up to 6000.
int64_t LengthFrom(Input& in, int64_t position) {
    const uint8_t kind = in.Byte();
    const int64_t beside = (kind >> 2) % 3 - 1;
    int64_t n = 0;
    switch (kind % 4) {
        case 0:
            n = int64_t{in.Byte() % 5} * kBlock + beside;
            break;
        case 1:
            n = kBlock - position % kBlock + int64_t{in.Byte() % 3} * kBlock + beside;
            break;
        case 2:
            n = in.Byte();
            break;
        default:
            n = in.Word() % 6000;
            break;
    }
    return std::max<int64_t>(n, 0);
}

// Bytes no other write of the run brings at the same place.
std::string Written(int64_t n, int serial) {
    std::string data(static_cast<size_t>(n), '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(33 + (serial * 13 + i * 7) % 90);
    return data;
}

std::string Describe(const std::string& key, int64_t position, int64_t size) {
    return key + " at " + std::to_string(position) + " of " + std::to_string(size);
}

// Every file reads, through a stream of its own, as the model says.
void CheckFiles(Storage& s, const Model& model, const char* when) {
    for (const auto& [key, content] : model) {
        std::string read;
        try {
            auto f = s.OpenFile(key, OpenMode::Read);
            char buffer[4096];
            for (int64_t n; (n = f->Read(buffer, sizeof buffer)) > 0;) read.append(buffer, static_cast<size_t>(n));
        } catch (const Exception& e) {
            Finding(key + " cannot be read " + when + ": " + e.what());
        }
        if (!content.Holds(read))
            Finding(key + " reads differently " + when + ": " + std::to_string(read.size()) + " bytes of " +
                    std::to_string(content.Size()) + ", first difference at " +
                    std::to_string(std::min(read.size(), content.Mismatch(read))));
    }
}

// Streams held open across the steps, two of them (on one file or on two), and the transactions
// opened around their operations. Every read is checked against the model, and so is every seek's
// result; the positions and sizes the streams report are checked by a step of their own, so that
// the asking (which seeks) does not set right what an operation left wrong.
class StreamPool {
public:
    // One operation, `op` chosen by the caller; its arguments come from in.
    void Run(std::shared_ptr<Storage>& holder, MemoryStream& stream, HandlePool& handles, uint8_t op, Input& in,
             Model& model, bool trace) {
        Storage& s = *holder;
        Held& h = held_[(op / 10) % 2];
        Held& other = held_[1 - (op / 10) % 2];
        const int kind = op % 10;
        if (kind == 0) {
            // Open, on the other stream's file or on a path of its own.
            const uint8_t how = in.Byte();
            const std::string path = (how & 1) && other.stream ? other.key : PathFrom(in);
            h = Held{};
            auto f = s.OpenFile(path, (how & 2) ? OpenMode::ReadWrite : OpenMode::Create);
            model.emplace(Key(path), Content{});
            h = Held{std::move(f), Key(path), 0};
            if (trace) std::fprintf(stderr, "stream %d: open %s\n", (op / 10) % 2, path.c_str());
            return;
        }
        if (kind == 6) {
            if (transactions_.size() < 4) transactions_.push_back(std::make_unique<Transaction>(s));
            if (trace) std::fprintf(stderr, "begin (%zu)\n", transactions_.size());
            return;
        }
        if (kind == 7) {
            if (transactions_.empty()) return;
            // Left without a commit, a transaction commits what was done all the same.
            const bool commit = in.Byte() & 1;
            if (commit) transactions_.back()->Commit();
            transactions_.pop_back();
            if (trace) std::fprintf(stderr, "%s (%zu)\n", commit ? "commit" : "left", transactions_.size());
            return;
        }
        if (kind == 8) {
            switch (in.Byte() % 3) {
                case 0:
                    h = Held{};
                    break;
                case 1:
                    CheckHeld(model);
                    CheckFiles(s, model, "between stream operations");
                    break;
                default: {
                    if (trace) std::fprintf(stderr, "close and reopen\n");
                    handles.Dropping();
                    holder->Close();
                    handles.Dropped();
                    Closed();
                    CheckClean(stream.Bytes(), "after a close between stream operations");
                    holder = CreateStorage();
                    holder->Initialize(stream);
                    if (!holder->Damage().empty()) Finding("reopened between stream operations: " + holder->Damage());
                    CheckFiles(*holder, model, "after reopening between stream operations");
                    break;
                }
            }
            return;
        }
        if (!h.stream) return;
        Content& content = model.at(h.key);
        const auto size = static_cast<int64_t>(content.Size());
        const std::string where = Describe(h.key, h.position, size);
        try {
            switch (kind) {
                case 1: {
                    const int64_t target = OffsetFrom(in, size);
                    const auto origin = static_cast<SeekOrigin>(in.Byte() % 3);
                    const int64_t from = origin == SeekOrigin::Current ? h.position
                                         : origin == SeekOrigin::End   ? size
                                                                       : 0;
                    if (trace)
                        std::fprintf(stderr, "  seek %s to %lld\n", where.c_str(), static_cast<long long>(target));
                    int64_t got = -1;
                    try {
                        got = h.stream->Seek(target - from, origin);
                    } catch (const StorageError&) {
                        throw;
                    } catch (const Exception&) {
                        if (target >= 0 && target <= size)
                            Finding("a seek to " + std::to_string(target) + " was refused: " + where);
                        break;
                    }
                    if (target < 0 || target > size)
                        Finding("a seek to " + std::to_string(target) + " was not refused: " + where);
                    if (got != target) Finding("a seek to " + std::to_string(target) + " gave " + std::to_string(got));
                    h.position = target;
                    break;
                }
                case 2: {
                    const std::string data = Written(LengthFrom(in, h.position), ++serial_);
                    if (trace) std::fprintf(stderr, "  write %zu at %s\n", data.size(), where.c_str());
                    h.stream->WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
                    content.Write(static_cast<size_t>(h.position), data);
                    h.position += static_cast<int64_t>(data.size());
                    break;
                }
                case 3: {
                    const int64_t n = LengthFrom(in, h.position);
                    const bool whole = in.Byte() & 1;
                    const int64_t expected = std::min(n, size - h.position);
                    if (trace) std::fprintf(stderr, "  read %lld at %s\n", static_cast<long long>(n), where.c_str());
                    std::string read(static_cast<size_t>(n), '\0');
                    if (whole) {
                        bool short_ = false;
                        try {
                            h.stream->ReadBuffer(read.data(), n);
                        } catch (const StorageError&) {
                            throw;
                        } catch (const Exception&) {
                            short_ = true;
                        }
                        if (short_ != (expected < n))
                            Finding("a whole read of " + std::to_string(n) + " bytes " +
                                    (short_ ? "failed" : "succeeded") + ": " + where);
                    } else {
                        const int64_t got = h.stream->Read(read.data(), n);
                        if (got != expected)
                            Finding("a read of " + std::to_string(n) + " gave " + std::to_string(got) + ": " + where);
                    }
                    read.resize(static_cast<size_t>(expected));
                    const size_t at = content.Mismatch(read, static_cast<size_t>(h.position));
                    if (at != std::string::npos)
                        Finding("a read of " + std::to_string(n) + " differs at byte " + std::to_string(at) + ": " +
                                where);
                    h.position += expected;
                    break;
                }
                case 4: {
                    const int64_t n = std::max<int64_t>(0, OffsetFrom(in, size));
                    if (trace) std::fprintf(stderr, "  set size %lld: %s\n", static_cast<long long>(n), where.c_str());
                    h.stream->SetSize(n);
                    content.Resize(static_cast<size_t>(n));
                    for (Held& each : held_)
                        if (each.stream && each.key == h.key) each.position = std::min(each.position, n);
                    break;
                }
                case 5: {
                    // What the writes that follow will bring, or a hint they prove wrong.
                    const uint8_t how = in.Byte();
                    const int64_t n = how % 4 == 0   ? int64_t{in.Word()} * 64
                                      : how % 4 == 1 ? -int64_t{in.Byte()}
                                                     : LengthFrom(in, h.position);
                    if (trace) std::fprintf(stderr, "  expect %lld: %s\n", static_cast<long long>(n), where.c_str());
                    h.stream->ExpectWrites(n);
                    break;
                }
                default:
                    break;
            }
        } catch (const Exception& e) {
            Finding(std::string("a stream operation failed: ") + e.what() + ": " + where);
        }
    }

    // After one of the other operations: a held file rewritten or cut keeps its streams at most at its
    // end; one whose folder moved (`named`: the path and the destination) is held where it went.
    void Follow(const Model& model, const std::vector<std::string>& named) {
        for (Held& h : held_) {
            if (!h.stream) continue;
            if (!model.count(h.key) && named.size() == 2 &&
                h.key.compare(0, Below(named[0]).size(), Below(named[0])) == 0)
                h.key = Below(named[1]) + h.key.substr(Below(named[0]).size());
            const auto it = model.find(h.key);
            if (it == model.end()) Finding("a file held open went away: " + h.key);
            h.position = std::min(h.position, static_cast<int64_t>(it->second.Size()));
        }
    }

    // The storage closed: every held stream raises NotOpen, and is let go with the transactions.
    void Closed() {
        for (Held& h : held_) {
            if (!h.stream) continue;
            char byte;
            try {
                h.stream->Read(&byte, 1);
                Finding("a stream of a closed storage still reads: " + h.key);
            } catch (const StorageError& e) {
                if (e.Kind() != StorageErrorKind::NotOpen)
                    Finding(std::string("a stream of a closed storage: ") + e.what());
            }
            h = Held{};
        }
        transactions_.clear();
    }

private:
    struct Held {
        std::unique_ptr<vbm::platform::Stream> stream;
        std::string key;
        int64_t position = 0;
    };

    // Every held stream stands where the model says, its file as long as the model's.
    void CheckHeld(const Model& model) {
        for (Held& h : held_) {
            if (!h.stream) continue;
            const auto size = static_cast<int64_t>(model.at(h.key).Size());
            const int64_t position = h.stream->Position(), reported = h.stream->Size();
            if (position != h.position || reported != size)
                Finding("a stream stands at " + std::to_string(position) + " of " + std::to_string(reported) +
                        ", not " + Describe(h.key, h.position, size));
        }
    }

    Held held_[2];
    std::vector<std::unique_ptr<Transaction>> transactions_;
    int serial_ = 0;
};

}  // namespace

void FuzzOpenAndWalk(const uint8_t* data, size_t size) {
    MemoryStream stream(std::vector<uint8_t>(data, data + size));
    auto s = CreateStorage();
    try {
        s->Initialize(stream);
        Walk(*s, "/", 0);
        s->GetFileInfo("/");
    } catch (const Exception&) {
    }
    try {
        s->Close();
    } catch (const Exception&) {
    }
}

void FuzzCheck(const uint8_t* data, size_t size) {
    const LibraryCheckReport report = CheckLibrary(std::span<const uint8_t>(data, size));
    if (report.verdict == LibraryCheckReport::Verdict::Clean && report.problemCount != 0)
        Finding("clean verdict with problems");
}

void FuzzSalvage(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    MemoryStream target;
    vbm::library::SalvageReport report;
    {
        auto s = CreateStorage();
        s->Initialize(target);
        const std::vector<uint8_t> empty = target.Bytes();
        try {
            report = vbm::library::SalvageBytes(bytes, *s);
        } catch (const vbm::library::SalvageError&) {
            if (target.Bytes() != empty) Finding("nothing was salvageable, but something was written");
            s->Close();
            return;
        }
        s->Close();
    }
    CheckClean(target.Bytes(), "after salvage");
    // Every block is read a bounded number of times: the passes over the table and the orphan scans
    // never read a block twice each.
    if (report.blockReads > 8 * report.fileBlocks + 8)
        Finding("salvage read " + std::to_string(report.blockReads) + " blocks of a file of " +
                std::to_string(report.fileBlocks));
    if (CheckLibrary(bytes).verdict != LibraryCheckReport::Verdict::Clean) return;
    if (!report.AllWhole()) Finding("a clean library did not come back whole");
    if (report.attributeFilesRewritten > 0) return;
    MemoryStream copy(std::vector<uint8_t>(data, data + size));
    auto compactor = CreateStorage();
    compactor->Initialize(copy);
    compactor->Compact();
    compactor->Close();
    if (copy.Bytes() != target.Bytes()) Finding("salvage of a clean library differs from its compacted form");
}

void FuzzOperations(const uint8_t* data, size_t size) {
    MemoryStream stream;
    Model model;
    const bool streams = size >= sizeof kStreamMode && std::memcmp(data, kStreamMode, sizeof kStreamMode) == 0;
    Input in = streams ? Input(data + sizeof kStreamMode, size - sizeof kStreamMode) : Input(data, size);
    auto holder = CreateStorage();
    holder->Initialize(stream);
    const bool trace = std::getenv("VBM_FUZZ_TRACE") != nullptr;
    HandlePool handles;
    StreamPool pool;
    int steps = 0;
    for (; in.More() && steps < (streams ? 160 : 64); ++steps) {
        std::string path;
        // The held transactions refer to the storage an operation may close and replace.
        const std::shared_ptr<Storage> before = holder;
        std::vector<std::string> named;
        const uint8_t op = streams ? in.Byte() : 9;
        try {
            if (op % 10 == 9)
                RunOne(*holder, in, model, stream, holder, trace, handles, &named, &path);
            else
                pool.Run(holder, stream, handles, op, in, model, trace);
        } catch (const StorageError& e) {
            // refused: names, paths, collisions
            if (trace) std::fprintf(stderr, "  refused: %s\n", e.what());
        } catch (const RangeError&) {
        }
        if (holder != before && op % 10 == 9) pool.Closed();
        pool.Follow(model, named);
        if (!holder->IsInitialized()) Finding("storage closed by an operation");
        handles.Step(*holder, path, steps);
    }
    handles.Dropping();
    holder->Close();
    handles.Dropped();
    pool.Closed();
    handles.Step(*holder, "/", 1);  // checks that every handle is cut loose
    handles.Clear(steps);
    CheckClean(stream.Bytes(), "after the operations");
    holder = CreateStorage();
    holder->Initialize(stream);
    std::map<std::string, std::string> files;
    Walk(*holder, "/", 0, &files);
    for (const auto& [path, content] : model) {
        auto it = files.find(path);
        if (it == files.end()) Finding("file lost: " + path);
        if (!content.Holds(it->second)) Finding("file content differs: " + path);
    }
    for (const auto& [path, content] : files)
        if (!model.count(path)) Finding("file appeared: " + path);
    holder->Close();
    CheckClean(stream.Bytes(), "after reopening");

    // The saving `vbm info` reports comes from the check's reading of the tree: it must be what
    // compaction really does.
    const LibraryCheckReport report = CheckLibrary(std::span<const uint8_t>(stream.Bytes()));
    MemoryStream copy(stream.Bytes());
    auto compactor = CreateStorage();
    compactor->Initialize(copy);
    compactor->Compact();
    compactor->Close();
    if (!report.compactedSizeExact || report.compactedSize != copy.Size())
        Finding("the compacted size worked out (" + std::to_string(report.compactedSize) +
                ") is not what compaction made (" + std::to_string(copy.Size()) + ")");
}

namespace {

// Every file that reads back, by folded path.
std::map<std::string, std::string> Readable(Storage& s) {
    std::map<std::string, std::string> files;
    Walk(s, "/", 0, &files);
    for (auto it = files.begin(); it != files.end();)
        it = it->second == "<unreadable>" ? files.erase(it) : std::next(it);
    return files;
}

// Whether an operation that named `key` may have changed the file at `path` (the path itself, a
// folder above it, or a file the path runs through).
bool Named(const std::vector<std::string>& named, const std::string& path) {
    for (const std::string& key : named)
        if (path == key || key == "/" || path.compare(0, key.size() + 1, key + "/") == 0) return true;
    return false;
}

}  // namespace

void FuzzDamagedOperations(const uint8_t* data, size_t size) {
    if (size < 2) return;
    const size_t length = std::min<size_t>(size - 2, data[0] | (size_t(data[1]) << 8));
    const std::vector<uint8_t> original(data + 2, data + 2 + length);
    MemoryStream stream(original);
    auto holder = CreateStorage();
    try {
        holder->Initialize(stream);
    } catch (const Exception&) {
        if (stream.Bytes() != original) Finding("an open that failed wrote to the library");
        return;
    }
    const bool damaged = !holder->Damage().empty();
    const bool checkedClean =
        CheckLibrary(std::span<const uint8_t>(original.data(), original.size())).verdict ==
        LibraryCheckReport::Verdict::Clean;
    const std::map<std::string, std::string> before = Readable(*holder);
    Model model;
    std::vector<std::string> named;
    Input in(data + 2 + length, size - 2 - length);
    const bool trace = std::getenv("VBM_FUZZ_TRACE") != nullptr;
    HandlePool handles;
    int steps = 0;
    for (; in.More() && steps < 32; ++steps) {
        std::string path;
        try {
            RunOne(*holder, in, model, stream, holder, trace, handles, &named, &path);
        } catch (const Exception& e) {
            if (trace) std::fprintf(stderr, "  refused: %s\n", e.what());
        }
        if (!holder->IsInitialized()) Finding("storage closed by an operation");
        handles.Step(*holder, path, steps);
    }
    handles.Dropping();
    try {
        holder->Close();
    } catch (const Exception&) {
    }
    handles.Dropped();
    handles.Clear(steps);
    if (damaged) {
        // Read-only: not one byte written, not even the tidying at the close.
        if (stream.Bytes() != original) Finding("a damaged library was written to");
        return;
    }
    if (checkedClean) CheckClean(stream.Bytes(), "after operations on a clean library");
    holder = CreateStorage();
    try {
        holder->Initialize(stream);
    } catch (const Exception& e) {
        Finding(std::string("the library no longer opens: ") + e.what());
    }
    const std::map<std::string, std::string> after = Readable(*holder);
    for (const auto& [path, content] : before) {
        if (Named(named, path)) continue;
        const auto it = after.find(path);
        if (it == after.end()) Finding("a snippet no operation named is gone: " + path);
        if (it->second != content) Finding("a snippet no operation named reads differently: " + path);
    }
    try {
        holder->Close();
    } catch (const Exception&) {
    }
}

// ---- log recovery -------------------------------------------------------------------------------

namespace {

namespace fsys = std::filesystem;
using vbm::platform::ByteSpan;
using vbm::platform::File;
using vbm::platform::FileIdentity;
using vbm::platform::FileOpenRequest;
using vbm::platform::FileSystem;
using vbm::platform::ReadRequest;
using vbm::storage::Crc32;
using vbm::storage::Durability;
using vbm::storage::FrameHeadSize;
using vbm::storage::LogHeaderSize;
using vbm::storage::StorageOptions;

// The host's files without the syncs: one process sees its own writes either way, and every sync
// costs the disk's time.
class UnsyncedFile final : public File {
public:
    explicit UnsyncedFile(std::unique_ptr<File> file) : File(file->Name()), file_(std::move(file)) {}
    using File::WriteAt;
    int64_t ReadAt(void* buffer, int64_t count, int64_t offset) override {
        return file_->ReadAt(buffer, count, offset);
    }
    void ReadMany(std::span<ReadRequest> requests) override { file_->ReadMany(requests); }
    void WriteAt(std::span<const ByteSpan> pieces, int64_t offset) override { file_->WriteAt(pieces, offset); }
    int64_t Size() override { return file_->Size(); }
    void Truncate(int64_t size) override { file_->Truncate(size); }
    void Sync() override {}
    FileIdentity Identity() override { return file_->Identity(); }
    uint32_t Permissions() override { return file_->Permissions(); }

private:
    std::unique_ptr<File> file_;
};

class UnsyncedFileSystem final : public FileSystem {
public:
    std::unique_ptr<File> Open(const std::string& path, const FileOpenRequest& request) override {
        return std::make_unique<UnsyncedFile>(host_.Open(path, request));
    }
    bool Exists(const std::string& path) override { return host_.Exists(path); }
    void Remove(const std::string& path) override { host_.Remove(path); }
    void Rename(const std::string& from, const std::string& to) override { host_.Rename(from, to); }
    void SyncDirectory(const std::string&) override {}
    std::string ResolvePath(const std::string& path) override { return host_.ResolvePath(path); }

private:
    FileSystem& host_ = vbm::platform::HostFileSystem();
};

std::vector<uint8_t> ReadHostFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return {};
    std::vector<uint8_t> bytes(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

void WriteHostFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) Finding("cannot write " + path);
}

uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(b[at + i]) << (8 * i);
    return v;
}
uint64_t Le64(const std::vector<uint8_t>& b, size_t at) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(b[at + i]) << (8 * i);
    return v;
}
void PutLe(std::vector<uint8_t>& b, size_t at, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

constexpr size_t kLogHeaderUsed = 56;

// A log's header checks: its signature and its own crc32.
bool HeaderChecks(const std::vector<uint8_t>& log) {
    return log.size() >= kLogHeaderUsed && std::memcmp(log.data(), "VbmLog\r\n", 8) == 0 &&
           Crc32(log.data(), 52) == Le32(log, 52);
}

struct LogFrame {
    size_t at = 0, end = 0;
    uint32_t kind = 0;
    int64_t a = 0, b = 0;
};

// The frames that continue the header's chain, one after the other (what they say is not looked at).
std::vector<LogFrame> ChainedFrames(const std::vector<uint8_t>& log) {
    std::vector<LogFrame> frames;
    if (!HeaderChecks(log)) return frames;
    const uint64_t salt = Le64(log, 16);
    uint32_t chain = Crc32(log.data() + 16, 8);
    for (size_t at = LogHeaderSize, sequence = 1; at + FrameHeadSize <= log.size(); ++sequence) {
        const uint32_t length = Le32(log, at + 4);
        if (Le64(log, at + 8) != salt || Le64(log, at + 16) != sequence || length > log.size() - at - FrameHeadSize)
            break;
        const uint32_t next = Crc32(log.data() + at + FrameHeadSize, length, Crc32(log.data() + at, 44, chain));
        if (next != Le32(log, at + 44)) break;
        chain = next;
        const size_t end = at + FrameHeadSize + length;
        frames.push_back({at, end, Le32(log, at), static_cast<int64_t>(Le64(log, at + 24)),
                          static_cast<int64_t>(Le64(log, at + 32))});
        at = end;
    }
    return frames;
}

// Appends a frame continuing `chain` (sequence and salt as given).
void AppendFrame(std::vector<uint8_t>& log, uint32_t kind, uint64_t salt, uint64_t sequence, int64_t a, int64_t b,
                 uint32_t c, const std::vector<uint8_t>& payload, uint32_t& chain) {
    std::vector<uint8_t> head(static_cast<size_t>(FrameHeadSize), 0);
    PutLe(head, 0, kind, 4);
    PutLe(head, 4, payload.size(), 4);
    PutLe(head, 8, salt, 8);
    PutLe(head, 16, sequence, 8);
    PutLe(head, 24, static_cast<uint64_t>(a), 8);
    PutLe(head, 32, static_cast<uint64_t>(b), 8);
    PutLe(head, 40, c, 4);
    chain = Crc32(payload.data(), payload.size(), Crc32(head.data(), 44, chain));
    PutLe(head, 44, chain, 4);
    log.insert(log.end(), head.begin(), head.end());
    log.insert(log.end(), payload.begin(), payload.end());
}

// What a writer killed after a few transactions leaves on disk, and what each prefix of them is.
struct History {
    std::vector<uint8_t> library, log;
    std::vector<LogFrame> frames;
    // For t transactions replayed: the log's length through their commit frame, and the library as
    // recovered (t = 0: the header alone, the library as the last checkpoint left it).
    std::vector<size_t> commitEnds;
    std::vector<std::vector<uint8_t>> states;
};

struct LogFixture {
    std::string directory, library, log, image;
    UnsyncedFileSystem files;
    std::vector<uint8_t> base;  // the closed library the histories start from
    History histories[2];       // at the normal level (direct frames) and at the full level

    StorageOptions Options(Durability durability) {
        StorageOptions options;
        options.durability = durability;
        options.checkpointBytes = int64_t{1} << 30;
        options.fileSystem = &files;
        return options;
    }
    void Clear() {
        for (const std::string& path : {library, log, image}) fsys::remove(path);
    }
    void Lay(const std::vector<uint8_t>& libraryBytes, const std::vector<uint8_t>* logBytes,
             const std::vector<uint8_t>* imageBytes) {
        Clear();
        WriteHostFile(library, libraryBytes);
        if (logBytes) WriteHostFile(log, *logBytes);
        if (imageBytes) WriteHostFile(image, *imageBytes);
    }
};

void PutSnippet(Storage& s, const std::string& path, const std::string& content) {
    vbm::storage::Transaction t(s);
    auto f = s.OpenFile(path, OpenMode::Create);
    f->WriteBuffer(content.data(), static_cast<int64_t>(content.size()));
    f->SetSize(static_cast<int64_t>(content.size()));
    f.reset();
    t.Commit();
}

std::string Pattern(size_t n, char first) {
    std::string s(n, ' ');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(first + (i * 7 + i / 64) % 26);
    return s;
}

std::vector<uint8_t> ReadAll(vbm::platform::Stream& stream) {
    std::vector<uint8_t> bytes;
    uint8_t buffer[1 << 16];
    stream.SetPosition(0);
    for (int64_t n; (n = stream.Read(buffer, sizeof buffer)) > 0;) bytes.insert(bytes.end(), buffer, buffer + n);
    return bytes;
}

History MakeHistory(LogFixture& f, Durability durability) {
    History h;
    f.Lay(f.base, nullptr, nullptr);
    {
        auto s = CreateStorage(f.Options(durability));
        s->Initialize(f.library, OpenMode::ReadWriteExclusive);
        PutSnippet(*s, "/notes/big", Pattern(20000, 'a'));
        PutSnippet(*s, "/notes/a", "changed in place");
        s->CreateFolder("/archive");
        s->Move("/code/b.cpp", "/archive/b.cpp");
        s->GetFileInfo("/notes/work/c")->SetAttribute("lang", "en");
        {
            auto file = s->OpenFile("/notes/big", OpenMode::ReadWrite);
            file->SetSize(3000);
        }
        s->Delete("/notes/work/c");
        PutSnippet(*s, "/code/new", Pattern(5000, 'k'));
        // Killed here: the files as they stand.
        h.library = ReadHostFile(f.library);
        h.log = ReadHostFile(f.log);
        s->CloseWithoutTidying();
    }
    h.frames = ChainedFrames(h.log);
    h.commitEnds.push_back(LogHeaderSize);
    for (const LogFrame& frame : h.frames)
        if (frame.kind == 2) h.commitEnds.push_back(frame.end);
    for (const size_t end : h.commitEnds) {
        const std::vector<uint8_t> prefix(h.log.begin(), h.log.begin() + static_cast<std::ptrdiff_t>(end));
        f.Lay(h.library, &prefix, nullptr);
        auto view = vbm::storage::OpenLibraryView(f.library, f.Options(durability));
        h.states.push_back(ReadAll(view->Bytes()));
    }
    if (h.commitEnds.size() < 5) Finding("the history made too few transactions");
    return h;
}

LogFixture& TheLogFixture() {
    static LogFixture* fixture = [] {
        auto* f = new LogFixture;
        char name[] = "vbm-log-recovery-XXXXXX";
        const std::string pattern = vbm::platform::TempDirectory() + name;
        std::vector<char> path(pattern.begin(), pattern.end());
        path.push_back('\0');
        if (::mkdtemp(path.data()) == nullptr) Finding("cannot make a temporary folder");
        f->directory = path.data();
        f->library = f->directory + "/snippets.vbm";
        const std::string resolved = f->files.ResolvePath(f->library);
        f->log = vbm::storage::LogPathFor(resolved);
        f->image = vbm::storage::CompactionImagePathFor(resolved);
        {
            auto s = CreateStorage(f->Options(Durability::Normal));
            s->Initialize(f->library, OpenMode::Create);
            s->CreateFolder("/notes/work");
            s->CreateFolder("/code");
            PutSnippet(*s, "/notes/a", "alpha");
            PutSnippet(*s, "/code/b.cpp", Pattern(2500, 'c'));
            PutSnippet(*s, "/notes/work/c", "begin\r\nend.\r\n");
            s->GetFileInfo("/notes")->SetAttribute("colour", "red");
            s->Close();
        }
        f->base = ReadHostFile(f->library);
        f->histories[0] = MakeHistory(*f, Durability::Normal);
        f->histories[1] = MakeHistory(*f, Durability::Full);
        std::atexit([] { fsys::remove_all(TheLogFixture().directory); });
        return f;
    }();
    return *fixture;
}

// Every file of the library, read; with `mustRead`, a file that cannot be read is a finding.
void ReadEverySnippet(Storage& s, bool mustRead) {
    std::map<std::string, std::string> files;
    Walk(s, "/", 0, &files);
    if (!mustRead) return;
    for (const auto& [path, content] : files)
        if (content == "<unreadable>") Finding("a snippet of a recovered library does not read: " + path);
}

// A value of a forged frame: mostly small, sometimes at the edges of what recovery accepts.
int64_t ForgedValue(Input& in, int64_t librarySize) {
    switch (in.Byte() % 8) {
        case 0:
            return in.Byte();
        case 1:
            return in.Word();
        case 2:
            return librarySize + static_cast<int8_t>(in.Byte());
        case 3:
            return int64_t{in.Byte()} * 1024;
        case 4:
            return -1 - in.Byte();
        case 5:
            return INT32_MAX - in.Byte();
        case 6:
            return int64_t{INT32_MAX} + 1 + in.Byte();
        default:
            return INT64_MIN + in.Byte();
    }
}

}  // namespace

void FuzzLogRecovery(const uint8_t* data, size_t size) {
    LogFixture& f = TheLogFixture();
    Input in(data, size);
    const uint8_t mode = in.Byte() % 3;
    const uint8_t choice = in.Byte();
    const History& h = f.histories[choice & 1];
    const Durability writerDurability = (choice & 2) ? Durability::Full : Durability::Normal;
    std::vector<uint8_t> library = h.library, log;
    std::optional<std::vector<uint8_t>> image;
    // Whether every frame that continues the chain is one the writer wrote: the recovered library
    // must then be the state of the transactions that arrived whole.
    bool real = false;
    size_t expected = 0;
    const size_t recordedSize = Le64(h.log, 40);

    if (mode == 0) {
        // The input is the log.
        log.assign(data + std::min<size_t>(size, 2), data + size);
    } else if (mode == 1) {
        // The real log, cut and changed; the library's bytes beyond the recorded size (what direct
        // frames wrote) cut and changed.
        log = h.log;
        if (choice & 4) log.resize(in.Word() % (log.size() + 1));
        bool changedUnvouched = false;
        if (choice & 8) library.resize(recordedSize + in.Word() % (library.size() - recordedSize + 1));
        while (in.More()) {
            const uint8_t what = in.Byte();
            const size_t at = in.Word() | (size_t(in.Byte()) << 16);
            const uint8_t value = in.Byte();
            if (what & 1) {
                if (library.size() <= recordedSize) continue;
                const size_t p = recordedSize + at % (library.size() - recordedSize);
                library[p] ^= value;
                // Bytes beyond the recorded size that no direct frame wrote are vouched for by
                // nothing: a library changed there is not the one the writer left.
                bool vouched = value == 0;
                for (const LogFrame& frame : h.frames)
                    if (frame.kind == 4 && frame.a <= int64_t(p) && int64_t(p) < frame.a + frame.b) vouched = true;
                if (!vouched) changedUnvouched = true;
            } else if (!log.empty()) {
                log[at % log.size()] ^= value;
            }
        }
        // Forged: the header or a frame that still checks but is not the writer's.
        const std::vector<LogFrame> frames = ChainedFrames(log);
        real = std::equal(log.begin(), log.begin() + std::min(log.size(), kLogHeaderUsed), h.log.begin()) &&
               log.size() >= kLogHeaderUsed && !changedUnvouched;
        for (const LogFrame& frame : frames)
            if (frame.end > h.log.size() ||
                !std::equal(log.begin() + frame.at, log.begin() + frame.end, h.log.begin() + frame.at))
                real = false;
        // Transactions replay while their frames are whole and their direct bytes in the library.
        bool whole = true;
        for (size_t t = 1, k = 0; t < h.commitEnds.size() && whole; ++t) {
            const size_t end = h.commitEnds[t];
            // (The header's bytes beyond the ones it uses are never read.)
            whole = log.size() >= end && std::equal(log.begin(), log.begin() + kLogHeaderUsed, h.log.begin()) &&
                    std::equal(log.begin() + LogHeaderSize, log.begin() + end, h.log.begin() + LogHeaderSize);
            for (; k < h.frames.size() && h.frames[k].end <= end && whole; ++k) {
                const LogFrame& frame = h.frames[k];
                if (frame.kind != 4) continue;
                const auto from = static_cast<size_t>(frame.a), to = static_cast<size_t>(frame.a + frame.b);
                whole = to <= library.size() &&
                        std::equal(library.begin() + from, library.begin() + to, h.library.begin() + from);
            }
            if (whole) expected = t;
        }
    } else {
        // Frames forged from the input, each continuing the chain: the header checks, and frames
        // say what they like (copies of the writer's own among them).
        log.assign(h.log.begin(), h.log.begin() + LogHeaderSize);
        PutLe(log, 12, in.Byte() & 3, 4);
        PutLe(log, 52, Crc32(log.data(), 52), 4);
        const uint64_t salt = Le64(log, 16);
        uint32_t chain = Crc32(log.data() + 16, 8);
        const int64_t librarySize = static_cast<int64_t>(library.size());
        const std::string imageName = f.image.substr(f.image.rfind('/') + 1);
        for (uint64_t sequence = 1; in.More() && sequence <= 64; ++sequence) {
            const uint8_t op = in.Byte();
            std::vector<uint8_t> payload;
            int64_t a = 0, b = 0;
            uint32_t c = 0, kind = op % 8;
            switch (kind) {
                case 0: {  // one of the writer's frames, in this chain
                    const LogFrame& frame = h.frames[in.Byte() % h.frames.size()];
                    kind = frame.kind;
                    a = frame.a;
                    b = frame.b;
                    c = Le32(h.log, frame.at + 40);
                    payload.assign(h.log.begin() + frame.at + FrameHeadSize, h.log.begin() + frame.end);
                    break;
                }
                case 1: {  // a write
                    a = ForgedValue(in, librarySize);
                    const size_t n = (op & 8) ? in.Word() % 5000 : in.Byte();
                    for (size_t i = 0; i < n; ++i) payload.push_back(in.Byte());
                    break;
                }
                case 2:  // a commit
                    a = ForgedValue(in, librarySize);
                    b = (op & 8) ? ForgedValue(in, librarySize) : -1;
                    break;
                case 3:  // a compaction naming this library's image
                    a = ForgedValue(in, librarySize);
                    b = ForgedValue(in, librarySize);
                    payload.assign(imageName.begin(), imageName.end());
                    if (op & 8) payload.push_back(in.Byte());
                    break;
                case 4:  // a direct frame
                    a = ForgedValue(in, librarySize);
                    b = ForgedValue(in, librarySize);
                    c = static_cast<uint32_t>(in.Word()) << 16 | in.Word();
                    if (op & 8) payload.push_back(in.Byte());
                    break;
                case 5: {  // a direct frame naming bytes the library holds
                    a = std::min<int64_t>(in.Word(), librarySize - 1);
                    b = std::min<int64_t>(1 + in.Word(), librarySize - a);
                    c = Crc32(library.data() + a, static_cast<size_t>(b));
                    kind = 4;
                    break;
                }
                case 6: {  // a compaction whose image is there: the library as one of its states
                    const auto& state = h.states[in.Byte() % h.states.size()];
                    image = state;
                    if (op & 8) image->resize(in.Word() % (image->size() + 1));
                    a = static_cast<int64_t>(image->size());
                    b = Crc32(image->data(), image->size());
                    payload.assign(imageName.begin(), imageName.end());
                    kind = 3;
                    break;
                }
                default: {  // bytes that end the chain
                    for (size_t n = in.Byte(); n > 0; --n) log.push_back(in.Byte());
                    continue;
                }
            }
            AppendFrame(log, kind, salt, sequence, a, b, c, payload, chain);
        }
    }

    if (std::getenv("VBM_FUZZ_TRACE") != nullptr)
        std::fprintf(stderr, "mode %d, history %d, the writer's frames only: %d, transactions whole: %zu\n", mode,
                     choice & 1, real, expected);
    f.Lay(library, &log, image ? &*image : nullptr);
    const auto unchanged = [&](const char* who) {
        if (ReadHostFile(f.library) != library) Finding(std::string(who) + " changed the library file");
        if (ReadHostFile(f.log) != log) Finding(std::string(who) + " changed the log");
        if (image && ReadHostFile(f.image) != *image) Finding(std::string(who) + " changed the compaction image");
    };

    // Read-only, as `vbm check` and `vbm info` read it: the bytes as recovered.
    // (A log may say the library is up to 2 GB long: such a library is opened, but not read whole.)
    constexpr int64_t kReadWhole = 64 << 20;
    bool viewed = false;
    std::optional<std::vector<uint8_t>> recovered;
    try {
        auto view = vbm::storage::OpenLibraryView(f.library, f.Options(Durability::Normal));
        viewed = true;
        if (view->Bytes().Size() <= kReadWhole) recovered = ReadAll(view->Bytes());
        if (real && view->Log().transactions != expected)
            Finding("the reader replayed " + std::to_string(view->Log().transactions) + " transactions, not " +
                    std::to_string(expected));
    } catch (const Exception&) {
    }
    unchanged("a view");
    if (real) {
        if (!recovered) Finding("a log as its writer left it was refused");
        if (*recovered != h.states[expected]) {
            const auto state = std::find(h.states.begin(), h.states.end(), *recovered);
            Finding("the reader's library is not the state after " + std::to_string(expected) + " transactions but " +
                    (state == h.states.end() ? std::string("no state the writer made")
                                             : "the state after " + std::to_string(state - h.states.begin())));
        }
        CheckClean(*recovered, "as a reader recovers it");
    }

    // Read-only, as the window and vbm open it for reading.
    {
        auto s = CreateStorage(f.Options(Durability::Full));
        try {
            s->Initialize(f.library, OpenMode::Read);
            if (!viewed) Finding("a read-only open took a log the view refused");
            ReadEverySnippet(*s, real);
            s->Close();
        } catch (const Exception&) {
            if (real) Finding("a read-only open failed on a log as its writer left it");
        }
    }
    unchanged("a read-only open");

    // A writer: recovers into the library file what the reader read.
    {
        auto s = CreateStorage(f.Options(writerDurability));
        bool opened = false;
        try {
            s->Initialize(f.library, OpenMode::ReadWriteExclusive);
            opened = true;
        } catch (const Exception&) {
            if (real) Finding("a writer's open failed on a log as its writer left it");
        }
        if (recovered && !recovered->empty()) {
            const std::vector<uint8_t> now = ReadHostFile(f.library);
            // At the normal level the open may append to what it recovered (a first write beyond the end).
            const bool same =
                real || writerDurability == Durability::Full
                    ? now == *recovered
                    : now.size() >= recovered->size() && std::equal(recovered->begin(), recovered->end(), now.begin());
            if (!same) Finding("the writer recovered another library than the reader read");
        }
        if (opened) {
            ReadEverySnippet(*s, real);
            try {
                s->Close();
            } catch (const Exception&) {
                if (real) Finding("the close failed after a recovery");
            }
            if (real) CheckClean(ReadHostFile(f.library), "after a writer recovered it and closed");
        }
    }
    f.Clear();
}

std::vector<std::vector<uint8_t>> LogRecoverySeeds() {
    const LogFixture& f = TheLogFixture();
    const History& normal = f.histories[0];
    const History& full = f.histories[1];
    std::vector<std::vector<uint8_t>> seeds;
    const auto with = [](std::vector<uint8_t> input, const std::vector<uint8_t>& tail) {
        input.insert(input.end(), tail.begin(), tail.end());
        return input;
    };
    // The writers' logs as they are, to be changed byte by byte.
    seeds.push_back(with({0, 0}, normal.log));
    seeds.push_back(
        with({0, 1}, std::vector<uint8_t>(full.log.begin(),
                                          full.log.begin() + static_cast<std::ptrdiff_t>(full.commitEnds.back()))));
    // The writers' logs whole, cut inside a frame, with a payload byte changed; the library without
    // the last direct bytes.
    const size_t cut = normal.commitEnds[2] + 10;
    const size_t payload = normal.frames[0].at + FrameHeadSize + 1;
    seeds.push_back({1, 0});
    seeds.push_back({1, 1});
    seeds.push_back({1, 4, static_cast<uint8_t>(cut), static_cast<uint8_t>(cut >> 8)});
    seeds.push_back({1, 0, 0, static_cast<uint8_t>(payload), static_cast<uint8_t>(payload >> 8), 0, 0x20});
    seeds.push_back({1, 8, 0, 0});
    // The writer's frames again in a chain of their own, and a compaction with its image.
    std::vector<uint8_t> copies{2, 0, 2};
    for (size_t i = 0; i < normal.frames.size(); ++i) copies.insert(copies.end(), {0, static_cast<uint8_t>(i)});
    seeds.push_back(copies);
    seeds.push_back({2, 0, 0, 6, 3, 2, 0, 0});
    return seeds;
}

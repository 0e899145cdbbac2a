#include "fuzz/fuzz_targets.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "library/integrity_check.h"
#include "library/salvage.h"
#include "platform/exceptions.h"
#include "platform/memory_stream.h"
#include "platform/text.h"
#include "storage/storage.h"

using vbm::library::CheckLibrary;
using vbm::library::LibraryCheckReport;
using vbm::platform::Exception;
using vbm::platform::FoldCase;
using vbm::platform::MemoryStream;
using vbm::platform::OpenMode;
using vbm::platform::RangeError;
using vbm::platform::SeekOrigin;
using vbm::storage::CreateStorage;
using vbm::storage::Storage;
using vbm::storage::StorageError;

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

// What the files should hold: folded path -> content (nullopt: grown with unwritten bytes).
using Model = std::map<std::string, std::optional<std::string>>;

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

void RunOne(Storage& s, Input& in, Model& model, MemoryStream& stream, std::shared_ptr<Storage>& holder, bool trace,
            std::vector<std::string>* named = nullptr) {
    const uint8_t op = in.Byte() % 12;
    const std::string path = PathFrom(in);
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
            model[key] = data;
            break;
        }
        case 3: {
            const std::string data = DataFrom(in);
            auto f = s.OpenFile(path, OpenMode::Create);
            if (!model.count(key)) model[key] = std::string();
            f->Seek(0, SeekOrigin::End);
            f->WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
            if (model[key]) *model[key] += data;
            break;
        }
        case 4: {
            const int64_t n = in.Word() % 6000;
            auto f = s.OpenFile(path, OpenMode::ReadWrite);
            const int64_t size = f->Size();
            f->SetSize(n);
            // Growing links blocks without writing them: the new bytes are whatever those blocks
            // last held (zeros beyond the end of the data stream).
            if (n > size)
                model[key] = std::nullopt;
            else if (model[key])
                model[key]->resize(static_cast<size_t>(n));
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
            s.Move(path, destination);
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
            if (in.Byte() % 8 == 0) s.Compact();
            break;
        }
        case 10: {
            holder->Close();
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
    Input in(data, size);
    auto holder = CreateStorage();
    holder->Initialize(stream);
    const bool trace = std::getenv("VBM_FUZZ_TRACE") != nullptr;
    for (int steps = 0; in.More() && steps < 64; ++steps) {
        try {
            RunOne(*holder, in, model, stream, holder, trace);
        } catch (const StorageError& e) {
            // refused: names, paths, collisions
            if (trace) std::fprintf(stderr, "  refused: %s\n", e.what());
        } catch (const RangeError&) {
        }
        if (!holder->IsInitialized()) Finding("storage closed by an operation");
    }
    holder->Close();
    CheckClean(stream.Bytes(), "after the operations");
    holder = CreateStorage();
    holder->Initialize(stream);
    std::map<std::string, std::string> files;
    Walk(*holder, "/", 0, &files);
    for (const auto& [path, content] : model) {
        auto it = files.find(path);
        if (it == files.end()) Finding("file lost: " + path);
        if (content && it->second != *content) Finding("file content differs: " + path);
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
    for (int steps = 0; in.More() && steps < 32; ++steps) {
        try {
            RunOne(*holder, in, model, stream, holder, trace, &named);
        } catch (const Exception& e) {
            if (trace) std::fprintf(stderr, "  refused: %s\n", e.what());
        }
        if (!holder->IsInitialized()) Finding("storage closed by an operation");
    }
    try {
        holder->Close();
    } catch (const Exception&) {
    }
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

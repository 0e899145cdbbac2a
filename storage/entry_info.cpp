#include "storage/entry_info.h"

#include <algorithm>
#include <cstring>

#include "platform/exceptions.h"
#include "platform/text.h"
#include "storage/folder.h"
#include "storage/header.h"
#include "storage/storage_impl.h"

namespace vbm::storage {

using platform::EightBitToUtf8;
using platform::Exception;
using platform::Format;
using platform::OpenMode;
using platform::SeekOrigin;
using platform::Stream;
using platform::Utf16ToUtf8;
using platform::Utf8ToUtf16;

namespace {

// One attribute string as stored: UTF-16 units, whichever form it was read in.
struct StoredString {
    std::u16string units;
    bool empty() const { return units.empty(); }
};

// Reads one string. A header that cannot be read in full counts as the empty string (the end); a
// string that claims more characters than the file still holds is damage.
StoredString ReadString(Stream& stream, const std::string& owner) {
    StoredString result;
    uint8_t raw[4];
    if (stream.Read(raw, 4) != 4) return result;
    const uint32_t header = GetLE32(raw);
    const bool wide = (header & 0x80000000u) != 0;
    const uint64_t count = header & 0x7FFFFFFFu;
    const uint64_t bytes = wide ? 2 * count : count;
    const int64_t left = stream.Size() - stream.Position();
    if (static_cast<int64_t>(bytes) > left)
        throw StorageError(StorageErrorKind::Damaged,
                           Format("Damaged storage: the attributes of %s run past the end of their file", owner));
    // Read in pieces: memory grows with what the chain has shown, not with what the header claims.
    std::string data;
    for (uint64_t at = 0; at < bytes;) {
        const uint64_t n = std::min<uint64_t>(bytes - at, 256 * 1024);
        data.resize(static_cast<size_t>(at + n));
        stream.ReadBuffer(data.data() + at, static_cast<int64_t>(n));
        at += n;
    }
    if (wide) {
        result.units.resize(static_cast<size_t>(count));
        for (size_t k = 0; k < count; ++k)
            result.units[k] =
                static_cast<char16_t>(static_cast<uint8_t>(data[2 * k]) | (static_cast<uint8_t>(data[2 * k + 1]) << 8));
    } else {
        // 8-bit strings written by other programs: UTF-8 when valid, else Latin-1.
        result.units = Utf8ToUtf16(EightBitToUtf8(data));
    }
    return result;
}

void AppendString(std::vector<uint8_t>& out, const std::u16string& units) {
    const size_t at = out.size();
    out.resize(at + 4 + 2 * units.size());
    PutLE32(out.data() + at, static_cast<uint32_t>(units.size()) | 0x80000000u);
    for (size_t k = 0; k < units.size(); ++k) {
        out[at + 4 + 2 * k] = static_cast<uint8_t>(units[k]);
        out[at + 5 + 2 * k] = static_cast<uint8_t>(units[k] >> 8);
    }
}

}  // namespace

EntryInfoImpl::EntryInfoImpl(StorageImpl* storage, Folder* folder, std::string fileName)
    : fileName_(std::move(fileName)), folder_(storage->ShareFolder(folder)), storage_(storage) {
    storage_->RegisterAccessor(this);
}

EntryInfoImpl::~EntryInfoImpl() {
    if (storage_ != nullptr) storage_->UnregisterAccessor(this);
}

void EntryInfoImpl::DetachStorage() {
    folder_.Reset();
    storage_ = nullptr;
}

StorageImpl& EntryInfoImpl::AttachedStorage() const {
    if (storage_ == nullptr) throw StorageError(StorageErrorKind::NotOpen, "Structured storage is already destroyed");
    return *storage_;
}

std::string EntryInfoImpl::GetAttribute(const std::string& name) {
    AttachedStorage();
    auto file = folder_->OpenAttributeFile(fileName_, OpenMode::Read);
    if (!file) return "";
    const std::u16string wanted = Utf8ToUtf16(name);
    for (;;) {
        const StoredString key = ReadString(*file, fileName_);
        if (key.empty()) return "";
        const StoredString value = ReadString(*file, fileName_);
        if (key.units == wanted) return Utf16ToUtf8(value.units);
    }
}

std::vector<std::string> EntryInfoImpl::AttributeNames() {
    AttachedStorage();
    std::vector<std::string> names;
    auto file = folder_->OpenAttributeFile(fileName_, OpenMode::Read);
    if (!file) return names;
    for (;;) {
        const StoredString key = ReadString(*file, fileName_);
        if (key.empty()) return names;
        names.push_back(Utf16ToUtf8(key.units));
        ReadString(*file, fileName_);
    }
}

std::vector<std::pair<std::string, std::string>> EntryInfoImpl::Attributes() {
    AttachedStorage();
    std::vector<std::pair<std::string, std::string>> pairs;
    auto file = folder_->OpenAttributeFile(fileName_, OpenMode::Read);
    if (!file) return pairs;
    for (;;) {
        const StoredString key = ReadString(*file, fileName_);
        if (key.empty()) return pairs;
        const StoredString value = ReadString(*file, fileName_);
        pairs.emplace_back(Utf16ToUtf8(key.units), Utf16ToUtf8(value.units));
    }
}

void EntryInfoImpl::SetAttribute(const std::string& name, const std::string& value) {
    AttachedStorage().InTransaction([&] { SetAttributeNow(name, value); });
}

void EntryInfoImpl::SetAttributeNow(const std::string& name, const std::string& value) {
    StorageImpl& storage = AttachedStorage();
    storage.Blocks().CheckWritable();
    // An empty name is the end marker: a pair under it could never be read back.
    if (name.empty()) throw StorageError(StorageErrorKind::InvalidPath, "Attribute names must not be empty");
    // An accessor whose file or folder was deleted since would otherwise leave an attribute entry
    // without its main entry behind.
    if (!fileName_.empty() && folder_->FindEntry(fileName_, 0) < 0)
        throw StorageError(StorageErrorKind::NotFound, Format("Object %s no longer exists", fileName_));
    auto file = folder_->OpenAttributeFile(fileName_, OpenMode::Create);
    if (!file)
        throw Exception(Format("TQzStructuredStorage(%s): Failed to create attribute file %s.",
                               storage.StorageFileName(), fileName_));
    // Names compare as they are stored: a name given with bytes that are not UTF-8 comes back from
    // the file in another UTF-8 form, but in the same UTF-16 units.
    const std::u16string wanted = Utf8ToUtf16(name);
    std::vector<uint8_t> content;
    bool found = false;
    for (;;) {
        const StoredString key = ReadString(*file, fileName_);
        if (key.empty()) break;
        const StoredString stored = ReadString(*file, fileName_);
        if (key.units != wanted) {
            AppendString(content, key.units);
            AppendString(content, stored.units);
        } else {
            if (!value.empty()) {
                AppendString(content, key.units);
                AppendString(content, Utf8ToUtf16(value));
            }
            found = true;
        }
    }
    if (!found && !value.empty()) {
        AppendString(content, wanted);
        AppendString(content, Utf8ToUtf16(value));
    }
    AppendString(content, u"");
    file->Seek(0, SeekOrigin::Beginning);
    file->WriteBuffer(content.data(), static_cast<int64_t>(content.size()));
    file->SetSize(file->Position());
}

uint32_t EntryInfoImpl::GetFileSize() {
    AttachedStorage();
    std::unique_ptr<ChainStream> file;
    if (folder_->HasFile(fileName_)) file = folder_->OpenChildFile(fileName_, OpenMode::Read);
    if (!file) throw StorageError(StorageErrorKind::NotFound, Format("File '%s' does not exist.", fileName_));
    return static_cast<uint32_t>(file->FileSize());
}

void EntryInfoImpl::SetFileSize(uint32_t size) {
    AttachedStorage().Blocks().CheckWritable();
    std::unique_ptr<ChainStream> file;
    if (folder_->HasFile(fileName_)) file = folder_->OpenChildFile(fileName_, OpenMode::Read);
    if (!file) throw StorageError(StorageErrorKind::NotFound, Format("File '%s' does not exist.", fileName_));
    file->SetSize(static_cast<int64_t>(size));  // one batch of its own
}

}  // namespace vbm::storage

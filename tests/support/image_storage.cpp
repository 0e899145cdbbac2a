/*
 * Serves folder listings from a copy of an image's Listings(), and Resolve matches paths against
 * them while caching every folded prefix it reaches, so later lookups start from the deepest
 * folder already known.
 */
#include "tests/support/image_storage.h"

#include <algorithm>

#include "platform/text.h"

namespace vbm::test_support {

using platform::FoldCase;
using platform::SameText;

ImageStorage::ImageStorage(const LibraryImage& image) : listings_(image.Listings()) {
    // Seeding "/" means the prefix search in Resolve always ends on a cached entry.
    resolved_["/"] = LibraryImage::kRoot;
}

int64_t ImageStorage::Resolve(const std::string& path) {
    std::string key = FoldCase(path);
    std::replace(key.begin(), key.end(), '\\', '/');
    // Only absolute paths resolve; once the next line runs, every key ends in "/", as the cached
    // keys do.
    if (key.empty() || key[0] != '/') return -1;
    if (key.back() != '/') key += '/';
    // The longest prefix resolved before, then on name by name.
    size_t known = key.size();
    auto it = resolved_.find(key);
    while (it == resolved_.end()) {
        // Steps back one name at a time: "/a/b/" tries "/a/b/", then "/a/", then "/", which is
        // always present.
        known = key.rfind('/', known - 2) + 1;
        it = resolved_.find(key.substr(0, known));
    }
    int64_t folder = it->second;
    while (known < key.size() && folder >= 0) {
        const size_t slash = key.find('/', known);
        const std::string name = key.substr(known, slash - known);
        int64_t next = -1;
        // Only the first entry that matches letter case aside counts; if that entry is a file, the
        // walk ends with -1 rather than looking further.
        for (const LibraryImage::Listed& e : listings_[static_cast<size_t>(folder)])
            if (SameText(e.listing.name, name)) {
                if (e.listing.kind == storage::EntryKind::Folder) next = e.folder;
                break;
            }
        folder = next;
        known = slash + 1;
        if (folder >= 0) resolved_[key.substr(0, known)] = folder;
    }
    return folder;
}

std::vector<storage::EntryListing> ImageStorage::ListEntries(const std::string& folderPath) {
    // Counts every call, unresolved paths included.
    ++listEntries;
    const int64_t folder = Resolve(folderPath);
    if (folder < 0)
        throw storage::StorageError(storage::StorageErrorKind::NotFound, "Folder " + folderPath + " does not exist");
    std::vector<storage::EntryListing> entries;
    for (const LibraryImage::Listed& e : listings_[static_cast<size_t>(folder)]) entries.push_back(e.listing);
    return entries;
}

}  // namespace vbm::test_support

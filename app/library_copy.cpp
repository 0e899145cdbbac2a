/*
 * Copies a folder's subtree from one storage into another, depth first, and counts the work in the
 * shared Progress. CopyFolder creates each sub-folder and recurses into it, then copies the
 * folder's files. CopyBytes streams each file's contents in 64 KiB pieces and adds the bytes to
 * Progress.
 */
#include "app/library_copy.h"

#include <vector>

#include "library/names.h"
#include "storage/storage.h"

namespace vbm::app {

using library::WithTrailingSlash;
using platform::OpenMode;
using platform::Stream;
using storage::Storage;

namespace {
void CopyBytes(Stream& from, Stream& to, Progress& progress) {
    // In pieces, so the progress shown for a large snippet keeps moving.
    std::vector<char> buffer(64 * 1024);
    from.SetPosition(0);
    for (;;) {
        const int64_t n = from.Read(buffer.data(), static_cast<int64_t>(buffer.size()));
        if (n <= 0) break;
        to.WriteBuffer(buffer.data(), n);
        progress.bytes += n;
    }
    // Cuts the destination at the bytes just written, so anything it held beyond them is dropped.
    to.SetSize(to.Position());
}
}  // namespace

void CopyFolder(Storage& source, const std::string& sourcePath, Storage& destination,
                const std::string& destinationPath, Progress& progress) {
    const std::string from = WithTrailingSlash(sourcePath);
    const std::string to = WithTrailingSlash(destinationPath);

    const std::vector<std::string> folders = source.ListFolders(from);
    for (const auto& name : folders) {
        destination.CreateFolder(to + name);
        ++progress.items;
        // Only the source path gets the slash here; the destination gets its slash on the next
        // call, so from "/a/" and "b" the call gets "/a/b/" and "/x/b".
        CopyFolder(source, from + name + "/", destination, to + name, progress);
    }
    const std::vector<std::string> files = source.ListFiles(from);
    for (const auto& name : files) {
        const auto in = source.OpenFile(from + name, OpenMode::ReadWrite);
        const auto out = destination.OpenFile(to + name, OpenMode::Create);
        CopyBytes(*in, *out, progress);
        ++progress.items;
    }
}

}  // namespace vbm::app

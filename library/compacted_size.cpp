#include "library/compacted_size.h"

#include <algorithm>
#include <memory>

namespace vbm::library {

namespace {

constexpr int64_t kBlockSize = 1024;
constexpr int64_t kGroupSpan = 257;  // one table block and its 256 data blocks
constexpr int64_t kGroupBlocks = 256;

int64_t BlocksFor(int64_t size) {
    return size == 0 ? 1 : (size - 1) / kBlockSize + 1;
}

int64_t RecordSize(uint32_t nameUnits) {
    return 2 + 2 * int64_t(nameUnits) + 12;
}

// One chain of the new image: how many blocks it has, its last block and its size so far.
struct Chain {
    int64_t blocks = 1;
    int64_t last = 0;
    int64_t size = 0;
};

class Image {
public:
    Image() {
        // A new library: header, table block 1, the root folder (block 2, "00 00" written) and the
        // root's attributes (block 3, nothing written).
        root_ = Chain{1, Allocate(1), 0};
        rootAttributes_ = Chain{1, Allocate(1), 0};
        end_ = 2 * kBlockSize;
        Write(root_, 2);
    }

    Chain& Root() { return root_; }
    Chain& RootAttributes() { return rootAttributes_; }
    int64_t End() const { return end_; }

    // A new entry of folder: its block first, then its record.
    Chain NewEntry(Chain& folder, uint32_t nameUnits) {
        const Chain entry{1, Allocate(1), 0};
        Write(folder, folder.size + RecordSize(nameUnits));
        return entry;
    }
    // The chain grows to size bytes, all of them written; new blocks are taken as the write needs them.
    void Write(Chain& chain, int64_t size) {
        const int64_t more = BlocksFor(size) - chain.blocks;
        if (more > 0) {
            chain.last = Allocate(more);
            chain.blocks += more;
        }
        chain.size = size;
        if (size > 0) end_ = std::max(end_, chain.last * kBlockSize + (size - 1) % kBlockSize + 1);
    }

private:
    // Takes the next n data blocks; returns the last of them. Taking the first data block of a group
    // after the first writes that group's table block.
    int64_t Allocate(int64_t n) {
        const int64_t first = taken_;
        taken_ += n;
        const int64_t lastGroup = (taken_ - 1) / kGroupBlocks;
        if (lastGroup > 0 && lastGroup * kGroupBlocks >= first)
            end_ = std::max(end_, (lastGroup * kGroupSpan + 2) * kBlockSize);
        return BlockOf(taken_ - 1);
    }
    // The block of the k-th data block (from 0): block 2 of group 0, then on past each table block.
    static int64_t BlockOf(int64_t k) { return (k / kGroupBlocks) * kGroupSpan + 2 + k % kGroupBlocks; }

    int64_t taken_ = 0;
    int64_t end_ = 0;
    Chain root_;
    Chain rootAttributes_;
};

}  // namespace

int64_t CompactedSize(const LibraryLayout& layout) {
    Image image;
    if (layout.folders.empty()) return image.End();
    if (layout.rootAttributesSize > 0) image.Write(image.RootAttributes(), layout.rootAttributesSize);

    // A folder to copy: its layout, its chain in the new image and the entry that names it there.
    struct Pending {
        uint32_t folder;
        Chain* chain;
        Chain* parent;  // none for the root
        const LayoutEntry* entry;
    };
    // Every folder's chain lives here until the end; a deque-like vector of owned chains keeps the
    // pointers stable.
    std::vector<std::unique_ptr<Chain>> chains;
    std::vector<Pending> stack{{0, &image.Root(), nullptr, nullptr}};
    while (!stack.empty()) {
        const Pending p = stack.back();
        stack.pop_back();
        if (p.folder >= layout.folders.size()) continue;
        const LayoutFolder& folder = layout.folders[p.folder];
        if (p.entry != nullptr && p.entry->hasAttributes) {
            Chain attributes = image.NewEntry(*p.parent, p.entry->nameUnits);
            if (p.entry->attributesSize > 0) image.Write(attributes, p.entry->attributesSize);
        }
        std::vector<Chain*> subChains;
        for (const LayoutEntry& sub : folder.folders) {
            chains.push_back(std::make_unique<Chain>(image.NewEntry(*p.chain, sub.nameUnits)));
            image.Write(*chains.back(), 2);
            subChains.push_back(chains.back().get());
        }
        for (const LayoutEntry& file : folder.files) {
            Chain content = image.NewEntry(*p.chain, file.nameUnits);
            if (file.size > 0) image.Write(content, file.size);
            if (file.hasAttributes) {
                Chain attributes = image.NewEntry(*p.chain, file.nameUnits);
                if (file.attributesSize > 0) image.Write(attributes, file.attributesSize);
            }
        }
        // The first sub-folder is copied next: pushed last.
        for (size_t i = folder.folders.size(); i-- > 0;)
            stack.push_back({folder.folders[i].folder, subChains[i], p.chain, &folder.folders[i]});
    }
    return image.End();
}

}  // namespace vbm::library

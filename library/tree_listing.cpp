#include "library/tree_listing.h"

#include <string>
#include <vector>

#include "library/display_text.h"
#include "library/walk.h"
#include "platform/exceptions.h"

namespace vbm::library {

using platform::Exception;

namespace {

class Lister : public WalkVisitor {
public:
    Lister(const std::function<void(const TreeRow&)>& row, const std::function<void(const std::string&)>& damage)
        : row_(row), damage_(damage) {}

    bool Visit(const WalkEntry& entry) override {
        prefixLengths_.resize(static_cast<size_t>(entry.depth));
        prefix_.resize(prefixLengths_.back());
        TreeRow row;
        row.name = DisplayText(entry.Name());
        row.depth = entry.depth;
        row.folder = entry.IsFolder();
        if (row.folder)
            row.name += "/";
        else
            row.size = entry.listing.size;
        row.path = prefix_ + row.name;
        row_(row);
        if (row.folder) {
            prefix_ += row.name;
            prefixLengths_.push_back(prefix_.size());
        }
        return true;
    }
    void Damage(const WalkDamage& damage) override {
        if (!damage_) throw Exception(damage.Describe());
        damage_(damage.Describe());
    }

private:
    const std::function<void(const TreeRow&)>& row_;
    const std::function<void(const std::string&)>& damage_;
    // The shown path of the folder last visited, with its trailing "/"; prefixLengths_[d] is the
    // length of the part that is the path of its folder at depth d. One path, not one per depth: a
    // path per depth would hold depth squared times the name length.
    std::string prefix_;
    std::vector<size_t> prefixLengths_{0};
};

}  // namespace

void ListTree(storage::Storage& storage, const std::string& folderPath, bool descend,
              const std::function<void(const TreeRow&)>& row,
              const std::function<void(const std::string& message)>& damage) {
    Lister lister(row, damage);
    WalkOptions options;
    options.descend = descend;
    Walk(storage, folderPath, lister, options);
}

}  // namespace vbm::library

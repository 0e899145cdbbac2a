#include "library/tree_listing.h"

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
        // prefixes_[d] is the shown path of the folder at depth d, with its trailing "/".
        prefixes_.resize(static_cast<size_t>(entry.depth));
        TreeRow row;
        row.name = DisplayText(entry.Name());
        row.depth = entry.depth;
        row.folder = entry.IsFolder();
        if (row.folder)
            row.name += "/";
        else
            row.size = entry.listing.size;
        row.path = prefixes_.back() + row.name;
        row_(row);
        if (row.folder) prefixes_.push_back(row.path);
        return true;
    }
    void Damage(const WalkDamage& damage) override {
        if (!damage_) throw Exception(damage.Describe());
        damage_(damage.Describe());
    }

private:
    const std::function<void(const TreeRow&)>& row_;
    const std::function<void(const std::string&)>& damage_;
    std::vector<std::string> prefixes_{""};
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

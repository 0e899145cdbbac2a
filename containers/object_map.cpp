#include "containers/object_map.h"

#include "platform/exceptions.h"

TQzObjectMap::TQzObjectMap(bool ownsObjects) : ownsObjects_(ownsObjects) {}

TQzObjectMap::~TQzObjectMap() { TQzObjectMap::Clear(); }

void TQzObjectMap::Release(TObject* object) const {
    if (ownsObjects_) delete object;
}

int TQzObjectMap::IndexOfKey(const void* key) const {
    for (size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i].first == key) return static_cast<int>(i);
    return -1;
}

void TQzObjectMap::CheckIndex(int index) const {
    if (index < 0 || index >= Count()) throw EListError::IndexOutOfBounds(index);
}

TObject* TQzObjectMap::Items(const void* key) const {
    const int index = IndexOfKey(key);
    return index >= 0 ? entries_[index].second : nullptr;
}

void TQzObjectMap::SetItems(const void* key, TObject* value) {
    const int index = IndexOfKey(key);
    if (index < 0) {
        entries_.emplace_back(key, value);
        return;
    }
    // The map is consistent before a destructor runs: an owned value may reach back into it.
    TObject* previous = entries_[index].second;
    if (value != nullptr) entries_[index].second = value;
    else entries_.erase(entries_.begin() + index);
    if (previous != value) Release(previous);
}

void TQzObjectMap::Clear() {
    std::vector<std::pair<const void*, TObject*>> leaving;
    leaving.swap(entries_);
    for (const auto& entry : leaving) Release(entry.second);
}

const void* TQzObjectMap::FindKey(TObject* value, ValuePredicate predicate) const {
    for (const auto& [key, stored] : entries_)
        if (predicate(value, stored)) return key;
    return nullptr;
}

const void* TQzObjectMap::Keys(int index) const {
    CheckIndex(index);
    return entries_[index].first;
}

TObject* TQzObjectMap::Values(int index) const {
    CheckIndex(index);
    return entries_[index].second;
}

int TQzObjectMap::Count() const { return static_cast<int>(entries_.size()); }

bool TQzObjectMap::HasValue(TObject* value, ValuePredicate predicate) const {
    return FindKey(value, predicate) != nullptr;
}

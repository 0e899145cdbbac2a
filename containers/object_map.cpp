/*
 * Keeps (key, value) pairs in one vector searched linearly by key address; ownsObjects_ decides
 * whether Release deletes a value that leaves. Keys and Values index the same vector, so removing
 * an entry shifts every later index down by one.
 */
#include "containers/object_map.h"

#include "platform/exceptions.h"

namespace vbm::containers {

using platform::ListError;

ObjectMap::ObjectMap(bool ownsObjects) : ownsObjects_(ownsObjects) {}

ObjectMap::~ObjectMap() {
    // Qualified so that this class's Clear runs, not an override.
    ObjectMap::Clear();
}

void ObjectMap::Release(Object* object) const {
    // Deleting none does nothing, so entries stored with no value release cleanly.
    if (ownsObjects_) delete object;
}

int ObjectMap::IndexOfKey(const void* key) const {
    for (size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i].first == key) return static_cast<int>(i);
    return -1;
}

void ObjectMap::CheckIndex(int index) const {
    if (index < 0 || index >= Count()) throw ListError::IndexOutOfBounds(index);
}

Object* ObjectMap::Items(const void* key) const {
    const int index = IndexOfKey(key);
    return index >= 0 ? entries_[index].second : nullptr;
}

void ObjectMap::SetItems(const void* key, Object* value) {
    const int index = IndexOfKey(key);
    if (index < 0) {
        entries_.emplace_back(key, value);
        return;
    }
    // The map is consistent before a destructor runs: an owned value may reach back into it.
    Object* previous = entries_[index].second;
    if (value != nullptr)
        entries_[index].second = value;
    else
        entries_.erase(entries_.begin() + index);
    // Storing the value already there skips the release, so an owned object is not destroyed while
    // still stored.
    if (previous != value) Release(previous);
}

void ObjectMap::Clear() {
    std::vector<std::pair<const void*, Object*>> leaving;
    // Swapped out first, so a value's destructor that reaches back into the map finds it already
    // empty.
    leaving.swap(entries_);
    for (const auto& entry : leaving) Release(entry.second);
}

const void* ObjectMap::FindKey(Object* value, ValuePredicate predicate) const {
    for (const auto& [key, stored] : entries_)
        if (predicate(value, stored)) return key;
    return nullptr;
}

const void* ObjectMap::Keys(int index) const {
    CheckIndex(index);
    return entries_[index].first;
}

Object* ObjectMap::Values(int index) const {
    CheckIndex(index);
    return entries_[index].second;
}

int ObjectMap::Count() const {
    return static_cast<int>(entries_.size());
}

bool ObjectMap::HasValue(Object* value, ValuePredicate predicate) const {
    return FindKey(value, predicate) != nullptr;
}

}  // namespace vbm::containers

#pragma once
// ObjectMap: a map from keys compared by identity (addresses) to objects, in insertion order.
// Entries are (key, value) pairs in one sequence; lookups are a linear search for the first equal
// key, and removing an entry closes the gap. Addresses do not fit the 32-bit items of an integer
// list on a 64-bit build, so keys are kept as pointers beside their values.
// With OwnsObjects a value that leaves the map (replaced, removed, cleared, map destroyed) is
// destroyed; keys are never destroyed by the map.

#include <utility>
#include <vector>

#include "containers/object.h"

namespace vbm::containers {

class ObjectMap {
public:
    // A plain function (searched value, stored value) → true when the stored value matches.
    using ValuePredicate = bool (*)(Object* searched, Object* stored);

    explicit ObjectMap(bool ownsObjects);
    virtual ~ObjectMap();
    ObjectMap(const ObjectMap&) = delete;
    ObjectMap& operator=(const ObjectMap&) = delete;

    // The value stored for key; none when there is no entry (or the entry holds none).
    virtual Object* Items(const void* key) const;
    // Present key and a value: replaces the value in place (the old one destroyed when owned; storing
    // the value already there keeps it). Present key and none: removes the entry. Absent key: appends
    // (key, value), also when the value is none.
    virtual void SetItems(const void* key, Object* value);
    virtual void Clear();
    // The key of the first entry, in index order, for which predicate(value, stored) holds; else none.
    virtual const void* FindKey(Object* value, ValuePredicate predicate) const;

    // List error outside 0..Count-1.
    const void* Keys(int index) const;
    Object* Values(int index) const;
    int Count() const;
    bool HasValue(Object* value, ValuePredicate predicate) const;

    bool OwnsObjects() const { return ownsObjects_; }

private:
    int IndexOfKey(const void* key) const;
    void CheckIndex(int index) const;
    void Release(Object* object) const;

    std::vector<std::pair<const void*, Object*>> entries_;
    const bool ownsObjects_;
};

}  // namespace vbm::containers

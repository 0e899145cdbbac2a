/*
 * Stores callbacks as two parallel vectors, codes_ and contexts_; every change touches both at the
 * same position, so index i pairs the same code and context. Bounds are checked by CheckIndex,
 * which throws ListError.
 */
#include "containers/method_list.h"

#include "platform/exceptions.h"
#include "platform/text.h"

namespace vbm::containers {

using platform::Format;
using platform::ListError;

int MethodList::Capacity() const {
    return static_cast<int>(codes_.capacity());
}

int MethodList::Count() const {
    return static_cast<int>(codes_.size());
}

void MethodList::CheckIndex(int index, int upper) const {
    // upper is inclusive: reads pass Count()-1, so an empty list rejects every index, and Insert
    // passes Count() so appending at the end is allowed.
    if (index < 0 || index > upper) throw ListError::IndexOutOfBounds(index);
}

Callback MethodList::Items(int index) const {
    CheckIndex(index, Count() - 1);
    return {codes_[index], contexts_[index]};
}

void MethodList::SetCapacity(int capacity) {
    if (capacity < Count()) throw ListError(Format("List capacity (%d) out of bounds", capacity));
    // reserve never shrinks a vector, so a capacity between Count and the current one leaves it
    // unchanged.
    codes_.reserve(capacity);
    contexts_.reserve(capacity);
}

void MethodList::SetCount(int count) {
    if (count < 0) throw ListError(Format("List count (%d) out of bounds", count));
    // Growing appends null codes and null contexts.
    codes_.resize(count);
    contexts_.resize(count);
}

void MethodList::SetItems(int index, const Callback& callback) {
    CheckIndex(index, Count() - 1);
    codes_[index] = callback.code;
    contexts_[index] = callback.context;
}

int MethodList::Add(const Callback& callback) {
    codes_.push_back(callback.code);
    contexts_.push_back(callback.context);
    // The new last index: the first Add to an empty list returns 0.
    return Count() - 1;
}

void MethodList::Assign(const MethodList& source) {
    if (&source == this) return;
    codes_ = source.codes_;
    contexts_ = source.contexts_;
}

void MethodList::Clear() {
    codes_.clear();
    contexts_.clear();
}

bool MethodList::Contains(const Callback& callback) const {
    return IndexOf(callback) >= 0;
}

void MethodList::Delete(int index) {
    CheckIndex(index, Count() - 1);
    codes_.erase(codes_.begin() + index);
    contexts_.erase(contexts_.begin() + index);
}

int MethodList::AddIfMissing(const Callback& callback) {
    const int index = IndexOf(callback);
    // A duplicate is never appended: an equal callback's first index comes back instead.
    return index >= 0 ? index : Add(callback);
}

int MethodList::IndexOf(const Callback& callback) const {
    for (int i = 0; i < Count(); ++i)
        if (codes_[i] == callback.code && contexts_[i] == callback.context) return i;
    return -1;
}

void MethodList::Insert(int index, const Callback& callback) {
    CheckIndex(index, Count());
    codes_.insert(codes_.begin() + index, callback.code);
    contexts_.insert(contexts_.begin() + index, callback.context);
}

void MethodList::Remove(const Callback& callback) {
    const int index = IndexOf(callback);
    if (index >= 0) Delete(index);
}

}  // namespace vbm::containers

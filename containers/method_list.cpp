#include "containers/method_list.h"

#include "platform/exceptions.h"
#include "platform/text.h"

int TQzTMethodList::Capacity() const { return static_cast<int>(codes_.capacity()); }

int TQzTMethodList::Count() const { return static_cast<int>(codes_.size()); }

void TQzTMethodList::CheckIndex(int index, int upper) const {
    if (index < 0 || index > upper) throw EListError::IndexOutOfBounds(index);
}

TQzCallback TQzTMethodList::Items(int index) const {
    CheckIndex(index, Count() - 1);
    return {codes_[index], contexts_[index]};
}

void TQzTMethodList::SetCapacity(int capacity) {
    if (capacity < Count()) throw EListError(Format("List capacity (%d) out of bounds", capacity));
    codes_.reserve(capacity);
    contexts_.reserve(capacity);
}

void TQzTMethodList::SetCount(int count) {
    if (count < 0) throw EListError(Format("List count (%d) out of bounds", count));
    codes_.resize(count);
    contexts_.resize(count);
}

void TQzTMethodList::SetItems(int index, const TQzCallback& callback) {
    CheckIndex(index, Count() - 1);
    codes_[index] = callback.code;
    contexts_[index] = callback.context;
}

int TQzTMethodList::Add(const TQzCallback& callback) {
    codes_.push_back(callback.code);
    contexts_.push_back(callback.context);
    return Count() - 1;
}

void TQzTMethodList::Assign(const TQzTMethodList& source) {
    if (&source == this) return;
    codes_ = source.codes_;
    contexts_ = source.contexts_;
}

void TQzTMethodList::Clear() {
    codes_.clear();
    contexts_.clear();
}

bool TQzTMethodList::Contains(const TQzCallback& callback) const { return IndexOf(callback) >= 0; }

void TQzTMethodList::Delete(int index) {
    CheckIndex(index, Count() - 1);
    codes_.erase(codes_.begin() + index);
    contexts_.erase(contexts_.begin() + index);
}

int TQzTMethodList::AddIfMissing(const TQzCallback& callback) {
    const int index = IndexOf(callback);
    return index >= 0 ? index : Add(callback);
}

int TQzTMethodList::IndexOf(const TQzCallback& callback) const {
    for (int i = 0; i < Count(); ++i)
        if (codes_[i] == callback.code && contexts_[i] == callback.context) return i;
    return -1;
}

void TQzTMethodList::Insert(int index, const TQzCallback& callback) {
    CheckIndex(index, Count());
    codes_.insert(codes_.begin() + index, callback.code);
    contexts_.insert(contexts_.begin() + index, callback.context);
}

void TQzTMethodList::Remove(const TQzCallback& callback) {
    const int index = IndexOf(callback);
    if (index >= 0) Delete(index);
}

/*
 * Keeps a vector of signed 32-bit items, optionally held ascending by Add through the bisecting
 * Find, with decimal, hexadecimal and little-endian binary forms. Insertions pass through
 * InsertItem and removals through Delete, the only places that run the change handlers, which are
 * kept as generic callbacks in a MethodList and copied before each round. IntegerObjectList keeps
 * a parallel vector of object pointers; each override calls the IntegerList version first, so
 * bounds and sorted-list checks raise before any slot changes, then moves the slots to match.
 * Sorting swaps only through the virtual Exchange, so slots follow their items.
 */
#include "containers/integer_list.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

#include "containers/method_list.h"
#include "platform/exceptions.h"
#include "platform/stream.h"
#include "platform/text.h"

namespace vbm::containers {

using platform::ConvertError;
using platform::Exception;
using platform::Format;
using platform::ListError;
using platform::RangeError;
using platform::Stream;

namespace {

// Little-endian fields of the binary forms; memory given to the buffer forms need not be aligned.
void PutInt32(uint8_t* at, int32_t value) {
    const auto bits = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(bits >> (8 * i));
}

int32_t GetInt32(const uint8_t* at) {
    uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) bits |= static_cast<uint32_t>(at[i]) << (8 * i);
    return static_cast<int32_t>(bits);
}

constexpr int kAddressSize = sizeof(uintptr_t);

void PutAddress(uint8_t* at, const Object* object) {
    const auto bits = reinterpret_cast<uintptr_t>(object);
    for (int i = 0; i < kAddressSize; ++i) at[i] = static_cast<uint8_t>(bits >> (8 * i));
}

Object* GetAddress(const uint8_t* at) {
    uintptr_t bits = 0;
    for (int i = 0; i < kAddressSize; ++i) bits |= static_cast<uintptr_t>(at[i]) << (8 * i);
    return reinterpret_cast<Object*>(bits);
}

// from_chars takes an optional '-' and decimal digits only, no '+' or spaces; a value beyond int32
// gives result_out_of_range. Comparing ptr with end rejects trailing text, so "12x" raises
// ConvertError.
int32_t ParseDecimal(const std::string& line) {
    int32_t value = 0;
    const char* end = line.data() + line.size();
    const auto [ptr, error] = std::from_chars(line.data(), end, value, 10);
    if (line.empty() || error != std::errc() || ptr != end)
        throw ConvertError(Format("'%s' is not a valid integer value", line));
    return value;
}

// Signed order, so -1 sorts before 0; this is the comparer SetSorted sorts with.
int DefaultCompare(const IntegerList& list, int index1, int index2) {
    const int32_t a = list.Items(index1);
    const int32_t b = list.Items(index2);
    return a < b ? -1 : (a > b ? 1 : 0);
}

// Moves a vector's contents into one whose capacity is exactly the requested one when shrinking.
template <class T>
void Reserve(std::vector<T>& items, int capacity) {
    // std::vector::reserve never shrinks, so a smaller capacity needs a fresh vector reserved to
    // the wanted size, filled with the items and swapped in.
    const auto wanted = static_cast<size_t>(capacity);
    if (wanted > items.capacity()) {
        items.reserve(wanted);
    } else if (wanted < items.capacity()) {
        std::vector<T> copy;
        copy.reserve(wanted);
        copy.assign(items.begin(), items.end());
        items.swap(copy);
    }
}

}  // namespace

// ---- IntegerList --------------------------------------------------------------------------------

IntegerList::IntegerList() : handlers_(std::make_unique<MethodList>()) {}

IntegerList::~IntegerList() = default;

// upper is inclusive: Count()-1 where an existing item is meant, Count() where inserting at the
// end is allowed. On an empty list Count()-1 is -1, so every index fails.
void IntegerList::CheckIndex(int index, int upper) const {
    if (index < 0 || index > upper) throw ListError::IndexOutOfBounds(index);
}

void IntegerList::CheckCapacity(int capacity, int count) {
    if (capacity < count || capacity < 0) throw ListError(Format("List capacity (%d) out of bounds", capacity));
}

int IntegerList::Capacity() const {
    return static_cast<int>(items_.capacity());
}

int IntegerList::Count() const {
    return static_cast<int>(items_.size());
}

int32_t IntegerList::Items(int index) const {
    CheckIndex(index, Count() - 1);
    return items_[index];
}

std::string IntegerList::Text() const {
    std::string text;
    for (const int32_t value : items_) {
        text += std::to_string(value);
        text += "\r\n";
    }
    return text;
}

DuplicatePolicy IntegerList::Duplicates() const {
    return duplicates_;
}

bool IntegerList::Sorted() const {
    return sorted_;
}

void IntegerList::SetCapacity(int capacity) {
    CheckCapacity(capacity, Count());
    Reserve(items_, capacity);
}

void IntegerList::SetCount(int count) {
    if (count < 0) throw ListError(Format("List count (%d) out of bounds", count));
    items_.resize(count, 0);
}

void IntegerList::SetDuplicates(DuplicatePolicy duplicates) {
    // Checked through the underlying int, so a value cast from an out-of-range number, such as
    // static_cast<DuplicatePolicy>(5), raises RangeError instead of being stored.
    const int value = static_cast<int>(duplicates);
    if (value < static_cast<int>(DuplicatePolicy::Ignore) || value > static_cast<int>(DuplicatePolicy::Error))
        throw RangeError();
    duplicates_ = duplicates;
}

void IntegerList::SetItems(int index, int32_t value) {
    CheckIndex(index, Count() - 1);
    items_[index] = value;
}

void IntegerList::SetSorted(bool sorted) {
    if (sorted == sorted_) return;
    if (sorted) SortWith(DefaultCompare);  // runs while the flag is still clear
    sorted_ = sorted;
}

// Example: "1\r\n-2\n" adds 1 and -2 and stops at the end; "1\n\n2" adds 1, then meets an empty
// line and raises ConvertError.
void IntegerList::SetText(const std::string& text) {
    Clear();
    size_t i = 0;
    while (i < text.size()) {
        size_t j = i;
        while (j < text.size() && text[j] != '\r' && text[j] != '\n') ++j;
        Add(ParseDecimal(text.substr(i, j - i)));
        // A CR directly followed by LF is one break, skipped as two characters; any other CR or LF
        // is a break on its own.
        if (j < text.size()) j += (text[j] == '\r' && j + 1 < text.size() && text[j + 1] == '\n') ? 2 : 1;
        i = j;
    }
}

int IntegerList::Add(int32_t value) {
    // An unsorted list appends through InsertItem, which runs the handlers with the new last
    // index.
    if (!sorted_) {
        InsertItem(Count(), value);
        return Count() - 1;
    }
    int index = 0;
    // Find leaves in index either the place that keeps the order or the equal item it met, so one
    // index serves both the insertion and the Ignore answer.
    if (Find(value, index)) {
        if (duplicates_ == DuplicatePolicy::Ignore) return index;
        if (duplicates_ == DuplicatePolicy::Error)
            throw ListError(Format("List does not allow duplicates ($0%x)", value));
    }
    InsertItem(index, value);
    return index;
}

void IntegerList::Append(const IntegerList& list) {
    // A copy first: the source may be this very list, which grows while we add.
    const std::vector<int32_t> values(list.items_);
    Append(std::span<const int32_t>(values));
}

void IntegerList::Append(std::span<const int32_t> values) {
    // Capacity is raised once for all values, but each still goes through Add, so a sorted list
    // orders them and applies the duplicate policy.
    SetCapacity(Count() + static_cast<int>(values.size()));
    for (const int32_t value : values) Add(value);
}

void IntegerList::Assign(const IntegerList& list) {
    const std::vector<int32_t> values(list.items_);
    Assign(std::span<const int32_t>(values));
}

void IntegerList::Assign(std::span<const int32_t> values) {
    Clear();
    Append(values);
}

void IntegerList::Clear() {
    items_.clear();
}

void IntegerList::Delete(int index) {
    CheckIndex(index, Count() - 1);
    items_.erase(items_.begin() + index);
    // Handlers run after the erase and are given the index the removed item had.
    NotifyChange(index, ListChange::Deleted);
}

void* IntegerList::SaveToBuffer(void* memory) const {
    auto* at = static_cast<uint8_t*>(memory);
    // The memory must hold 4 + 4 * Count bytes: the count, then each item.
    PutInt32(at, Count());
    at += 4;
    for (const int32_t value : items_) {
        PutInt32(at, value);
        at += 4;
    }
    return at;
}

int IntegerList::AddIfMissing(int32_t value) {
    const int index = IndexOf(value);
    return index >= 0 ? index : Add(value);
}

void IntegerList::Exchange(int index1, int index2) {
    CheckIndex(index1, Count() - 1);
    CheckIndex(index2, Count() - 1);
    std::swap(items_[index1], items_[index2]);
}

// Example: items 1, 3, 3, 5 and value 4: mids 1 and 2 hold 3, so lo reaches 3; mid 3 holds 5, hi
// drops to 2; index 3 is where 4 would go.
bool IntegerList::Find(int32_t value, int& index) const {
    int lo = 0;
    int hi = Count() - 1;
    bool found = false;
    while (lo <= hi) {
        const int mid = lo + (hi - lo) / 2;
        if (items_[mid] < value) {
            lo = mid + 1;
        } else {
            hi = mid - 1;
            if (items_[mid] == value) {
                found = true;
                // With Accept the search goes on left of the match to the first of the run (index
                // 1 for value 3 above); otherwise lo = mid ends the loop with index = mid.
                if (duplicates_ != DuplicatePolicy::Accept) lo = mid;
            }
        }
    }
    index = lo;
    return found;
}

int32_t IntegerList::First() const {
    return Items(0);
}

void IntegerList::Insert(int index, int32_t value) {
    if (sorted_) throw Exception("Cannot insert element in sorted list.");
    CheckIndex(index, Count());
    InsertItem(index, value);
}

int32_t IntegerList::Last() const {
    return Items(Count() - 1);
}

bool IntegerList::LoadFromStream(Stream& stream) {
    Clear();
    uint8_t bytes[4];
    for (;;) {
        // One 4-byte value per round: 0 bytes is a clean end, any other short read a value cut
        // off.
        const int64_t got = stream.Read(bytes, sizeof bytes);
        if (got == 0) return true;
        if (got != sizeof bytes) return false;
        Add(GetInt32(bytes));
    }
}

void IntegerList::Move(int from, int to) {
    if (sorted_) throw Exception("Cannot move elements in sorted list.");
    CheckIndex(from, Count() - 1);
    CheckIndex(to, Count() - 1);
    // to counts in the list after the erase: items a, b, c with Move(0, 2) become b, c, a.
    const int32_t value = items_[from];
    items_.erase(items_.begin() + from);
    items_.insert(items_.begin() + to, value);
}

void IntegerList::Remove(int32_t value) {
    const int index = IndexOf(value);
    if (index >= 0) Delete(index);
}

const void* IntegerList::LoadFromBuffer(const void* memory) {
    const auto* at = static_cast<const uint8_t*>(memory);
    const int32_t count = GetInt32(at);
    at += 4;
    // The count is read as a signed value and goes to SetCapacity before any Add, so a negative
    // count raises a list error before anything is added.
    SetCapacity(count);
    for (int32_t i = 0; i < count; ++i) {
        Add(GetInt32(at));
        at += 4;
    }
    return at;
}

void IntegerList::SaveToStream(Stream& stream) const {
    std::vector<uint8_t> bytes(items_.size() * 4);
    for (size_t i = 0; i < items_.size(); ++i) PutInt32(bytes.data() + 4 * i, items_[i]);
    stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
}

std::string IntegerList::DelimitedText(const std::string& delimiter) const {
    std::string text;
    for (size_t i = 0; i < items_.size(); ++i) {
        if (i > 0) text += delimiter;
        text += std::to_string(items_[i]);
    }
    return text;
}

std::string IntegerList::HexText(const std::string& delimiter) const {
    const std::string separator = delimiter.empty() ? "\r\n" : delimiter;
    std::string text;
    for (size_t i = 0; i < items_.size(); ++i) {
        if (i > 0) text += separator;
        text += Format("%x", items_[i]);
    }
    return text;
}

bool IntegerList::Contains(int32_t value) const {
    return IndexOf(value) >= 0;
}

void IntegerList::SortWith(const Compare& compare) {
    // A set Sorted flag makes this do nothing; SetSorted calls it before setting the flag, and
    // Sort clears the flag first.
    if (sorted_ || Count() < 2) return;
    QuickSort(0, Count() - 1, compare);
}

// The classic in-place quicksort on indexes. It swaps only through the virtual Exchange so that a
// derived list moves whatever it pairs with the items, and it tracks the pivot's index as it moves.
void IntegerList::QuickSort(int lo, int hi, const Compare& compare) {
    int i = 0;
    do {
        i = lo;
        int j = hi;
        // The middle index is the pivot; e.g. 3, 1, 2 takes index 1 (value 1), swaps items 0 and 1
        // to 1, 3, 2 with p now 0, then the outer loop sorts indexes 1..2.
        int p = lo + (hi - lo) / 2;
        do {
            while (compare(*this, i, p) < 0) ++i;
            while (compare(*this, j, p) > 0) --j;
            if (i <= j) {
                Exchange(i, j);
                // Exchange moved the pivot's value, so p follows it; a stale p would compare
                // against a different value.
                if (p == i)
                    p = j;
                else if (p == j)
                    p = i;
                ++i;
                --j;
            }
        } while (i <= j);
        // Recurses into lo..j and loops on i..hi, so only the left side takes stack.
        if (lo < j) QuickSort(lo, j, compare);
        lo = i;
    } while (i < hi);
}

bool IntegerList::SameAs(const IntegerList& list) const {
    return items_ == list.items_;
}

int IntegerList::IndexOf(int32_t value) const {
    if (sorted_) {
        int index = 0;
        return Find(value, index) ? index : -1;
    }
    const auto it = std::find(items_.begin(), items_.end(), value);
    return it == items_.end() ? -1 : static_cast<int>(it - items_.begin());
}

void IntegerList::AddChangeHandler(const ChangeHandler& handler) {
    // Stored as a generic Callback code and cast back to ChangeHandler::Code in NotifyChange
    // before the call.
    handlers_->Add({reinterpret_cast<Callback::Code>(handler.code), handler.context});
}

void IntegerList::RemoveChangeHandler(const ChangeHandler& handler) {
    handlers_->Remove({reinterpret_cast<Callback::Code>(handler.code), handler.context});
}

void IntegerList::Sort() {
    // Clearing the flag first makes SortWith run even on a list already flagged sorted, e.g. after
    // SetItems broke the order.
    SetSorted(false);
    SetSorted(true);
}

void IntegerList::InsertItem(int index, int32_t value) {
    items_.insert(items_.begin() + index, value);
    NotifyChange(index, ListChange::Inserted);
}

void IntegerList::NotifyChange(int index, ListChange change) {
    if (handlers_->Count() == 0) return;
    // A snapshot: a handler may add or remove handlers while the others still have to run.
    std::vector<Callback> handlers;
    handlers.reserve(handlers_->Count());
    for (int i = 0; i < handlers_->Count(); ++i) handlers.push_back(handlers_->Items(i));
    for (const Callback& handler : handlers)
        reinterpret_cast<ChangeHandler::Code>(handler.code)(handler.context, *this, index, change);
}

// ---- IntegerObjectList --------------------------------------------------------------------------

IntegerObjectList::IntegerObjectList(bool ownsObjects) : ownsObjects_(ownsObjects) {}

// Releases owned objects through this class's Clear while the object is still an
// IntegerObjectList.
IntegerObjectList::~IntegerObjectList() {
    IntegerObjectList::Clear();
}

void IntegerObjectList::Release(Object* object) const {
    if (ownsObjects_) delete object;
}

void IntegerObjectList::SetCapacity(int capacity) {
    // Base first, so a capacity below Count raises before the slots change.
    IntegerList::SetCapacity(capacity);
    Reserve(objects_, capacity);
}

void IntegerObjectList::SetCount(int count) {
    // The base validates and resizes the items first; objects leaving the slots are gathered
    // before the resize and released after it, so their destructors see items and slots of equal
    // count.
    const int old = Count();
    IntegerList::SetCount(count);
    std::vector<Object*> leaving;
    if (count < old) leaving.assign(objects_.begin() + count, objects_.end());
    objects_.resize(count, nullptr);
    for (Object* object : leaving) Release(object);
}

int IntegerObjectList::Add(int32_t value) {
    return AddObject(value, nullptr);
}

void IntegerObjectList::Clear() {
    // Both sequences are empty before any destructor runs, so a destructor sees a consistent list.
    std::vector<Object*> leaving;
    leaving.swap(objects_);
    IntegerList::Clear();
    for (Object* object : leaving) Release(object);
}

void IntegerObjectList::Delete(int index) {
    // The base validates the index, erases the item and runs its handlers while the slot is still
    // there; only then is the slot removed and its object released.
    IntegerList::Delete(index);
    Object* leaving = objects_[index];
    objects_.erase(objects_.begin() + index);
    Release(leaving);
}

void* IntegerObjectList::SaveToBuffer(void* memory) const {
    auto* at = static_cast<uint8_t*>(memory);
    // The memory must hold 4 + Count * (4 + kAddressSize) bytes: the count, then each value
    // followed by its slot's address.
    PutInt32(at, Count());
    at += 4;
    for (size_t i = 0; i < items_.size(); ++i) {
        PutInt32(at, items_[i]);
        PutAddress(at + 4, objects_[i]);
        at += 4 + kAddressSize;
    }
    return at;
}

void IntegerObjectList::Exchange(int index1, int index2) {
    // The base checks both indexes before the slots swap, so sorting carries each object with its
    // item.
    IntegerList::Exchange(index1, index2);
    std::swap(objects_[index1], objects_[index2]);
}

void IntegerObjectList::Insert(int index, int32_t value) {
    InsertObject(index, value, nullptr);
}

bool IntegerObjectList::LoadFromStream(Stream& stream) {
    Clear();
    uint8_t bytes[4 + kAddressSize];
    for (;;) {
        const int64_t got = stream.Read(bytes, 4);
        if (got == 0) return true;
        // A value with no complete address after it counts as cut off, like a short value.
        if (got != 4 || stream.Read(bytes + 4, kAddressSize) != kAddressSize) return false;
        AddObject(GetInt32(bytes), GetAddress(bytes + 4));
    }
}

void IntegerObjectList::Move(int from, int to) {
    // The base raises in a sorted list or for a bad index before any slot moves; the slots then
    // make the same erase and insert.
    IntegerList::Move(from, to);
    Object* object = objects_[from];
    objects_.erase(objects_.begin() + from);
    objects_.insert(objects_.begin() + to, object);
}

const void* IntegerObjectList::LoadFromBuffer(const void* memory) {
    const auto* at = static_cast<const uint8_t*>(memory);
    const int32_t count = GetInt32(at);
    at += 4;
    SetCapacity(count);
    for (int32_t i = 0; i < count; ++i) {
        AddObject(GetInt32(at), GetAddress(at + 4));
        at += 4 + kAddressSize;
    }
    return at;
}

void IntegerObjectList::SaveToStream(Stream& stream) const {
    std::vector<uint8_t> bytes(items_.size() * (4 + kAddressSize));
    uint8_t* at = bytes.data();
    for (size_t i = 0; i < items_.size(); ++i) {
        PutInt32(at, items_[i]);
        PutAddress(at + 4, objects_[i]);
        at += 4 + kAddressSize;
    }
    stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
}

Object* IntegerObjectList::Objects(int index) const {
    // Also bounded by the slots: a change handler runs before the slots follow the items.
    CheckIndex(index, std::min(Count(), static_cast<int>(objects_.size())) - 1);
    return objects_[index];
}

void IntegerObjectList::SetObjects(int index, Object* object) {
    CheckIndex(index, std::min(Count(), static_cast<int>(objects_.size())) - 1);
    // The new object is stored before the old one is released, so its destructor no longer finds
    // itself in the slot; storing the same pointer releases nothing.
    Object* previous = objects_[index];
    objects_[index] = object;
    if (previous != object) Release(previous);
}

int IntegerObjectList::AddObject(int32_t value, Object* object) {
    // The only case where Add would return a present item without inserting, so the object
    // replaces the one in that slot instead of getting a slot of its own.
    if (Sorted() && Duplicates() == DuplicatePolicy::Ignore) {
        const int present = IndexOf(value);
        if (present >= 0) {
            SetObjects(present, object);
            return present;
        }
    }
    // Qualified, since the virtual Add would come back to AddObject. If it raises (Error policy)
    // no slot is inserted and the object stays the caller's.
    const int index = IntegerList::Add(value);
    objects_.insert(objects_.begin() + index, object);
    return index;
}

int IntegerObjectList::PutObject(int32_t value, Object* object) {
    // AddIfMissing reaches AddObject with no object through the virtual Add; SetObjects then fills
    // the slot, releasing a present value's previous object.
    const int index = AddIfMissing(value);
    SetObjects(index, object);
    return index;
}

int IntegerObjectList::ProvideObject(int32_t value, const Factory& factory) {
    const int index = AddIfMissing(value);
    // The factory runs only for an empty slot, so an object already present is kept.
    if (objects_[index] == nullptr) SetObjects(index, factory());
    return index;
}

Object* IntegerObjectList::ExtractObject(int index) {
    CheckIndex(index, Count() - 1);
    // The slot is emptied before Delete, so Delete's Release gets a null pointer and the object
    // survives.
    Object* object = std::exchange(objects_[index], nullptr);
    Delete(index);
    return object;
}

Object* IntegerObjectList::ObjectOf(int32_t value) const {
    const int index = IndexOf(value);
    return index >= 0 ? objects_[index] : nullptr;
}

void IntegerObjectList::FreeObjects() {
    // Each slot is nulled before delete runs, so a destructor reading the list finds no pointer to
    // itself.
    for (Object*& slot : objects_) delete std::exchange(slot, nullptr);
}

void IntegerObjectList::InsertObject(int index, int32_t value, Object* object) {
    // Raises in a sorted list before the slot is inserted; handlers run while the new item has no
    // slot yet.
    IntegerList::Insert(index, value);
    objects_.insert(objects_.begin() + index, object);
}

}  // namespace vbm::containers

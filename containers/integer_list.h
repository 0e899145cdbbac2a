#pragma once
// Integer lists.
//
// IntegerList: an ordered, growable list of signed 32-bit integers.
//  * While Sorted is set the items stay ascending (signed order) as long as values come in through
//    Add, AddIfMissing, Append, Assign, SetText, LoadFromStream or LoadFromBuffer; removals keep the
//    order. SetItems, growing the count and Exchange ignore the order and leave Sorted set.
//  * Duplicates decides what Add does with a value that is already in a sorted list: Ignore returns
//    the present index, Accept inserts before the run of equal values, Error raises
//    "List does not allow duplicates ($0%x)". An unsorted list always appends.
//  * Change handlers run in registration order after an item was inserted (Add, Insert) or deleted
//    (Delete, Remove, ExtractObject). Clear, Exchange, Move, sorting and writing Items or Count run
//    none of them.
//  * Binary forms are little-endian 32-bit values.
//
// IntegerObjectList: every item carries an object slot; items and slots always have the same
// count and move together. With OwnsObjects an object that leaves its slot (delete, clear, a
// smaller count, replacement, destruction of the list) is destroyed.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "containers/object.h"

namespace vbm::platform {
class Stream;
}  // namespace vbm::platform

namespace vbm::containers {

class MethodList;
class IntegerList;

// What a sorted list does with a value it already holds; the numbers are the stored setting.
enum class DuplicatePolicy : int { Ignore = 0, Accept = 1, Error = 2 };
// What happened to the item a change handler is told about.
enum class ListChange : int { Inserted = 0, Deleted = 1 };

// A change handler: code(context, list, index, change) runs after the item at index was inserted
// or deleted. Two handlers are the same when code and context are both equal.
struct ChangeHandler {
    using Code = void (*)(void* context, IntegerList& list, int index, ListChange change);
    Code code = nullptr;
    void* context = nullptr;

    bool operator==(const ChangeHandler&) const = default;
};

// Binds a member function void T::Method(IntegerList&, int index, ListChange change) to its object.
// Every call for the same method and object gives an equal handler, so it can be removed again.
template <auto Method, class T>
ChangeHandler ChangeHandlerOf(T& object) {
    return {[](void* context, IntegerList& list, int index, ListChange change) {
                (static_cast<T*>(context)->*Method)(list, index, change);
            },
            &object};
}

class IntegerList {
public:
    // compare(list, index1, index2): negative, zero or positive as item index1 orders before, with
    // or after item index2.
    using Compare = std::function<int(const IntegerList& list, int index1, int index2)>;

    IntegerList();
    virtual ~IntegerList();
    IntegerList(const IntegerList&) = delete;
    IntegerList& operator=(const IntegerList&) = delete;

    virtual int Capacity() const;
    virtual int Count() const;
    // List error outside 0..Count-1.
    virtual int32_t Items(int index) const;
    // Every item in decimal followed by CR LF, the last one too; empty for an empty list.
    virtual std::string Text() const;
    virtual DuplicatePolicy Duplicates() const;
    virtual bool Sorted() const;
    // List error below Count.
    virtual void SetCapacity(int capacity);
    // A larger count appends zeros, a smaller one drops items from the end; no notification.
    virtual void SetCount(int count);
    // Ignore, Accept or Error (any other value is a range error); the items are not re-checked.
    virtual void SetDuplicates(DuplicatePolicy duplicates);
    // Replaces in place: no order or duplicates check, no notification.
    virtual void SetItems(int index, int32_t value);
    // Turning it on sorts ascending (duplicates already present stay); turning it off keeps the order.
    virtual void SetSorted(bool sorted);
    // Clear, then one Add per line. Lines end at CR, LF or CR LF; a break at the very end adds no line.
    // A line that is empty or not a decimal integer (optional '-', digits, nothing else) raises
    // ConvertError; the values before it stay added.
    virtual void SetText(const std::string& text);

    // Unsorted: appends. Sorted: see Duplicates above. Returns the item's index.
    virtual int Add(int32_t value);
    // Reserves room, then Adds each item of the other list in order.
    virtual void Append(const IntegerList& list);
    virtual void Assign(const IntegerList& list);
    // Removes every item; no notification.
    virtual void Clear();
    virtual void Delete(int index);
    // Writes Count, then every item; returns the address just after the last byte written.
    virtual void* SaveToBuffer(void* memory) const;
    virtual int AddIfMissing(int32_t value);
    // Swaps two items, also in a sorted list; no notification. Sorting swaps through it.
    virtual void Exchange(int index1, int index2);
    // Bisection, whatever Sorted says. A missing value gives false and the index that keeps the
    // order; with Accept a present value gives the first of its run, otherwise the equal item
    // the bisection met first.
    virtual bool Find(int32_t value, int& index) const;
    virtual int32_t First() const;
    // Raises "Cannot insert element in sorted list." while Sorted is set.
    virtual void Insert(int index, int32_t value);
    virtual int32_t Last() const;
    // Clear, then Add one 4-byte value at a time: true when the stream ends on a value boundary,
    // false when it ends inside a value (the values read so far stay).
    virtual bool LoadFromStream(platform::Stream& stream);
    // Raises "Cannot move elements in sorted list." while Sorted is set; no notification.
    virtual void Move(int from, int to);
    virtual void Remove(int32_t value);
    // Reads a count n, sets Capacity to n, then Adds n values after the present ones; returns the
    // address just after the last byte read.
    virtual const void* LoadFromBuffer(const void* memory);
    // Every item as 4 bytes, no count in front.
    virtual void SaveToStream(platform::Stream& stream) const;

    void Append(std::span<const int32_t> values);
    void Append(std::initializer_list<int32_t> values) { Append(std::span<const int32_t>(values)); }
    void Assign(std::span<const int32_t> values);
    void Assign(std::initializer_list<int32_t> values) { Assign(std::span<const int32_t>(values)); }
    // Decimal items joined by the delimiter, none after the last.
    std::string DelimitedText(const std::string& delimiter) const;
    // Upper-case hexadecimal of each item's 32 bits, no leading zeros, joined by the delimiter
    // (CR LF when the delimiter is empty).
    std::string HexText(const std::string& delimiter) const;
    bool Contains(int32_t value) const;
    // Quicksort through Exchange; does nothing while Sorted is set or with fewer than two items.
    void SortWith(const Compare& compare);
    bool SameAs(const IntegerList& list) const;
    // Unsorted: first equal item. Sorted: the index Find gives when it finds the value. -1 if absent.
    int IndexOf(int32_t value) const;
    // Appends the handler, also when it is already registered (it then runs twice).
    void AddChangeHandler(const ChangeHandler& handler);
    // Removes the first equal handler; nothing when absent.
    void RemoveChangeHandler(const ChangeHandler& handler);
    // Sorts ascending even when Sorted is already set, and leaves Sorted set.
    void Sort();

protected:
    // Inserts at index (0..Count) whatever Sorted says, then notifies.
    void InsertItem(int index, int32_t value);
    void NotifyChange(int index, ListChange change);
    void CheckIndex(int index, int upper) const;
    static void CheckCapacity(int capacity, int count);

    std::vector<int32_t> items_;

private:
    void QuickSort(int lo, int hi, const Compare& compare);

    std::unique_ptr<MethodList> handlers_;
    DuplicatePolicy duplicates_ = DuplicatePolicy::Ignore;
    bool sorted_ = false;
};

// Binary forms carry each object slot as an address of the build's pointer width (8 bytes on a
// 64-bit build) after the item's 4-byte value. An address means something only inside the process
// that wrote it, while the object lives; an owning list that loads addresses takes ownership of
// those objects.
class IntegerObjectList : public IntegerList {
public:
    using Factory = std::function<Object*()>;

    explicit IntegerObjectList(bool ownsObjects);
    ~IntegerObjectList() override;

    bool OwnsObjects() const { return ownsObjects_; }

    void SetCapacity(int capacity) override;
    void SetCount(int count) override;
    // AddObject(value, none).
    int Add(int32_t value) override;
    void Clear() override;
    void Delete(int index) override;
    void* SaveToBuffer(void* memory) const override;
    void Exchange(int index1, int index2) override;
    // InsertObject(index, value, none).
    void Insert(int index, int32_t value) override;
    bool LoadFromStream(platform::Stream& stream) override;
    void Move(int from, int to) override;
    const void* LoadFromBuffer(const void* memory) override;
    void SaveToStream(platform::Stream& stream) const override;

    virtual Object* Objects(int index) const;
    // The previous object is destroyed when owned; putting back the object already stored keeps it.
    virtual void SetObjects(int index, Object* object);
    // Sorted with Ignore and the value present: the object goes into that item's slot. Otherwise
    // Add (its handlers run before the object is in place), then the object joins the item. When Add
    // fails the list has not taken the object.
    virtual int AddObject(int32_t value, Object* object);
    // AddIfMissing, then SetObjects.
    virtual int PutObject(int32_t value, Object* object);
    // AddIfMissing; an empty slot receives a new object from the factory.
    virtual int ProvideObject(int32_t value, const Factory& factory);
    // Hands the object back without destroying it, then deletes the item.
    virtual Object* ExtractObject(int index);
    virtual Object* ObjectOf(int32_t value) const;
    // Destroys every object, owned or not, and empties the slots; the items stay.
    virtual void FreeObjects();
    virtual void InsertObject(int index, int32_t value, Object* object);

private:
    void Release(Object* object) const;

    std::vector<Object*> objects_;
    const bool ownsObjects_;
};

}  // namespace vbm::containers

#pragma once
// MethodList: an ordered list of callbacks. A callback is the pair (code, context): the function
// to call and the object it is bound to. Two callbacks are the same when both parts are equal.
// Code and context are kept in two parallel sequences that always have the same length.

#include <vector>

namespace vbm::containers {

// The code part is stored type-erased; whoever registers a callback casts it back to the real
// function type before calling it (a round trip between function pointer types is well defined).
struct Callback {
    using Code = void (*)();
    Code code = nullptr;
    void* context = nullptr;

    bool operator==(const Callback&) const = default;
};

class MethodList {
public:
    MethodList() = default;
    virtual ~MethodList() = default;
    MethodList(const MethodList&) = delete;
    MethodList& operator=(const MethodList&) = delete;

    int Capacity() const;
    int Count() const;
    // The callback at index; list error outside 0..Count-1.
    Callback Items(int index) const;
    // Capacity below Count is a list error.
    void SetCapacity(int capacity);
    // A larger count appends empty callbacks; a smaller one drops callbacks from the end.
    void SetCount(int count);
    void SetItems(int index, const Callback& callback);

    // Appends, also when an equal callback is already there; returns its index.
    int Add(const Callback& callback);
    // Clears, then copies both sequences of the other list.
    void Assign(const MethodList& source);
    void Clear();
    bool Contains(const Callback& callback) const;
    void Delete(int index);
    int AddIfMissing(const Callback& callback);
    // The first index whose code and context both match; -1 when none does.
    int IndexOf(const Callback& callback) const;

    // 0..Count is a valid insertion index.
    void Insert(int index, const Callback& callback);
    // Removes the first equal callback; nothing when absent.
    void Remove(const Callback& callback);

private:
    void CheckIndex(int index, int upper) const;

    std::vector<Callback::Code> codes_;
    std::vector<void*> contexts_;
};

}  // namespace vbm::containers

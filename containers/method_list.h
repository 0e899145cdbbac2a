#pragma once
// TQzTMethodList: an ordered list of callbacks. A callback is the pair (code, context): the function
// to call and the object it is bound to. Two callbacks are the same when both parts are equal.
// Code and context are kept in two parallel sequences that always have the same length.

#include <vector>

// The code part is stored type-erased; whoever registers a callback casts it back to the real
// function type before calling it (a round trip between function pointer types is well defined).
struct TQzCallback {
    using Code = void (*)();
    Code code = nullptr;
    void* context = nullptr;

    bool operator==(const TQzCallback&) const = default;
};

class TQzTMethodList {
public:
    TQzTMethodList() = default;
    virtual ~TQzTMethodList() = default;
    TQzTMethodList(const TQzTMethodList&) = delete;
    TQzTMethodList& operator=(const TQzTMethodList&) = delete;

    int Capacity() const;
    int Count() const;
    // The callback at index; list error outside 0..Count-1.
    TQzCallback Items(int index) const;
    // Capacity below Count is a list error.
    void SetCapacity(int capacity);
    // A larger count appends empty callbacks; a smaller one drops callbacks from the end.
    void SetCount(int count);
    void SetItems(int index, const TQzCallback& callback);

    // Appends, also when an equal callback is already there; returns its index.
    int Add(const TQzCallback& callback);
    // Clears, then copies both sequences of the other list.
    void Assign(const TQzTMethodList& source);
    void Clear();
    bool Contains(const TQzCallback& callback) const;
    void Delete(int index);
    int AddIfMissing(const TQzCallback& callback);
    // The first index whose code and context both match; -1 when none does.
    int IndexOf(const TQzCallback& callback) const;

    // 0..Count is a valid insertion index.
    void Insert(int index, const TQzCallback& callback);
    // Removes the first equal callback; nothing when absent.
    void Remove(const TQzCallback& callback);

private:
    void CheckIndex(int index, int upper) const;

    std::vector<TQzCallback::Code> codes_;
    std::vector<void*> contexts_;
};

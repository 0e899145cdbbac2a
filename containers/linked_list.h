#pragma once
// An intrusive doubly linked list. Elements derive from TQzDoublyLinkedListObject and carry their
// own links; the list owns only its two sentinels. An empty list has head.next == tail and
// tail.previous == head; the head's previous and the tail's next are always none, and sentinels
// are never handed out.
//
// An element is either unlinked (owner, next and previous all none) or linked into exactly one
// list. Every insertion first unlinks the element, so inserting a linked element moves it.
//
// Locking: a list built with threadSafe holds a re-entrant lock around every operation that reads
// or changes links, element operations included (through the element's owner); a user may hold it
// across several operations with Lock/Unlock. An element leaves its old list (under that list's
// lock) before the new list's lock is taken, so no insertion holds two lists' locks together.

#include <atomic>
#include <memory>
#include <mutex>

class TQzDoublyLinkedList;

class TQzDoublyLinkedListObject {
public:
    TQzDoublyLinkedListObject() = default;
    // Unlinks the element from its list first.
    virtual ~TQzDoublyLinkedListObject();
    TQzDoublyLinkedListObject(const TQzDoublyLinkedListObject&) = delete;
    TQzDoublyLinkedListObject& operator=(const TQzDoublyLinkedListObject&) = delete;

    // Unlinks, then links right after reference, which must be linked in list (or be its head).
    void LinkAfter(TQzDoublyLinkedList& list, TQzDoublyLinkedListObject* reference);
    // Takes the element out of its list; nothing when it is not linked.
    void Unlink();
    // The neighbours in the list; none at either end and for an unlinked element.
    TQzDoublyLinkedListObject* Next() const;
    TQzDoublyLinkedListObject* Previous() const;
    TQzDoublyLinkedList* Owner() const { return owner_; }

private:
    friend class TQzDoublyLinkedList;

    TQzDoublyLinkedList* owner_ = nullptr;
    TQzDoublyLinkedListObject* next_ = nullptr;
    TQzDoublyLinkedListObject* previous_ = nullptr;
};

class TQzDoublyLinkedList {
public:
    explicit TQzDoublyLinkedList(bool threadSafe = false);
    // Unlinks whatever is still linked, so no element keeps pointing at a dead list; the elements
    // themselves are left alone.
    ~TQzDoublyLinkedList();
    TQzDoublyLinkedList(const TQzDoublyLinkedList&) = delete;
    TQzDoublyLinkedList& operator=(const TQzDoublyLinkedList&) = delete;

    int Count() const { return count_.load(); }
    // Destroys the elements from the tail towards the head; they must have been made with new.
    void FreeAll();
    TQzDoublyLinkedListObject* Head() const;
    // existing must be linked in this list.
    void InsertAfter(TQzDoublyLinkedListObject* existing, TQzDoublyLinkedListObject* element);
    void InsertAtHead(TQzDoublyLinkedListObject* element);
    void InsertAtTail(TQzDoublyLinkedListObject* element);
    // existing must be linked in this list.
    void InsertBefore(TQzDoublyLinkedListObject* existing, TQzDoublyLinkedListObject* element);
    bool IsEmpty() const;
    // Re-entrant: every Lock is matched by one Unlock. Nothing without a lock.
    void Lock() const;
    TQzDoublyLinkedListObject* Next(const TQzDoublyLinkedListObject* element) const;
    TQzDoublyLinkedListObject* Previous(const TQzDoublyLinkedListObject* element) const;
    // Unlink and return the first / last element; none when empty.
    TQzDoublyLinkedListObject* RemoveFromHead();
    TQzDoublyLinkedListObject* RemoveFromTail();
    TQzDoublyLinkedListObject* Tail() const;
    void Unlink(TQzDoublyLinkedListObject* element);
    // Unlinks every element from the tail towards the head, leaving them alive.
    void UnlinkAll();
    void Unlock() const;

    bool ThreadSafe() const { return lock_ != nullptr; }

private:
    friend class TQzDoublyLinkedListObject;

    // Holds the list's lock for a scope; a null list or a list without lock makes it do nothing.
    class Guard {
    public:
        explicit Guard(const TQzDoublyLinkedList* list) : list_(list) {
            if (list_ != nullptr) list_->Lock();
        }
        ~Guard() {
            if (list_ != nullptr) list_->Unlock();
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        const TQzDoublyLinkedList* list_;
    };

    // Count is read without the lock, so it is atomic; it only changes under the lock.
    std::atomic<int> count_{0};
    TQzDoublyLinkedListObject head_;
    std::unique_ptr<std::recursive_mutex> lock_;
    TQzDoublyLinkedListObject tail_;
};

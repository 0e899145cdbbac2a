#pragma once
// An intrusive doubly linked list. Elements derive from LinkedListNode and carry their own links;
// the list owns only its two sentinels. An empty list has head.next == tail and tail.previous ==
// head; the head's previous and the tail's next are always none, and sentinels are never handed out.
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

namespace vbm::containers {

class LinkedList;

class LinkedListNode {
public:
    LinkedListNode() = default;
    // Unlinks the element from its list first.
    virtual ~LinkedListNode();
    LinkedListNode(const LinkedListNode&) = delete;
    LinkedListNode& operator=(const LinkedListNode&) = delete;

    // Unlinks, then links right after reference, which must be linked in list (or be its head).
    void LinkAfter(LinkedList& list, LinkedListNode* reference);
    // Takes the element out of its list; nothing when it is not linked.
    void Unlink();
    // The neighbours in the list; none at either end and for an unlinked element.
    LinkedListNode* Next() const;
    LinkedListNode* Previous() const;
    LinkedList* Owner() const { return owner_; }

private:
    friend class LinkedList;

    LinkedList* owner_ = nullptr;
    LinkedListNode* next_ = nullptr;
    LinkedListNode* previous_ = nullptr;
};

class LinkedList {
public:
    explicit LinkedList(bool threadSafe = false);
    // Unlinks whatever is still linked, so no element keeps pointing at a dead list; the elements
    // themselves are left alone.
    ~LinkedList();
    LinkedList(const LinkedList&) = delete;
    LinkedList& operator=(const LinkedList&) = delete;

    int Count() const { return count_.load(); }
    // Destroys the elements from the tail towards the head; they must have been made with new.
    void FreeAll();
    LinkedListNode* Head() const;
    // existing must be linked in this list.
    void InsertAfter(LinkedListNode* existing, LinkedListNode* element);
    void InsertAtHead(LinkedListNode* element);
    void InsertAtTail(LinkedListNode* element);
    // existing must be linked in this list.
    void InsertBefore(LinkedListNode* existing, LinkedListNode* element);
    bool IsEmpty() const;
    // Re-entrant: every Lock is matched by one Unlock. Nothing without a lock.
    void Lock() const;
    LinkedListNode* Next(const LinkedListNode* element) const;
    LinkedListNode* Previous(const LinkedListNode* element) const;
    // Unlink and return the first / last element; none when empty.
    LinkedListNode* RemoveFromHead();
    LinkedListNode* RemoveFromTail();
    LinkedListNode* Tail() const;
    void Unlink(LinkedListNode* element);
    // Unlinks every element from the tail towards the head, leaving them alive.
    void UnlinkAll();
    void Unlock() const;

    bool ThreadSafe() const { return lock_ != nullptr; }

private:
    friend class LinkedListNode;

    // Holds the list's lock for a scope; a null list or a list without lock makes it do nothing.
    class Guard {
    public:
        explicit Guard(const LinkedList* list) : list_(list) {
            if (list_ != nullptr) list_->Lock();
        }
        ~Guard() {
            if (list_ != nullptr) list_->Unlock();
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        const LinkedList* list_;
    };

    // Count is read without the lock, so it is atomic; it only changes under the lock.
    std::atomic<int> count_{0};
    LinkedListNode head_;
    std::unique_ptr<std::recursive_mutex> lock_;
    LinkedListNode tail_;
};

}  // namespace vbm::containers

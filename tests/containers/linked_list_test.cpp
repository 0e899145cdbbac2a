/*
 * Tests an intrusive doubly linked list: elements derive from LinkedListNode and carry their own
 * Owner, Next and Previous links. The tests cover placement by each insert call, moving an element
 * that is already linked, unlinking versus freeing, and that destroying either an element or the
 * list unlinks. They also check that a list built with true guards access with a reentrant lock
 * that other threads wait on. Tags walks the list both ways to check that the links agree.
 */
#include "containers/linked_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>
#include <vector>

using namespace vbm::containers;

namespace {

struct Item : LinkedListNode {
    // alive is optional; when it is given, it counts live Items, so FreeAll can be seen destroying
    // them.
    explicit Item(int tag, int* alive = nullptr) : tag(tag), alive(alive) {
        if (alive != nullptr) ++*alive;
    }
    ~Item() override {
        if (alive != nullptr) --*alive;
    }
    int tag;
    int* alive;
};

// The tags from head to tail, checked against the walk from tail to head.
std::vector<int> Tags(const LinkedList& list) {
    std::vector<int> forward;
    for (auto* e = list.Head(); e != nullptr; e = list.Next(e)) forward.push_back(static_cast<Item*>(e)->tag);
    std::vector<int> backward;
    for (auto* e = list.Tail(); e != nullptr; e = list.Previous(e))
        backward.insert(backward.begin(), static_cast<Item*>(e)->tag);
    EXPECT_EQ(forward, backward);
    // Count must equal the number of elements reached by walking.
    EXPECT_EQ(static_cast<int>(forward.size()), list.Count());
    return forward;
}

bool Unlinked(const LinkedListNode& e) {
    // An element counts as unlinked only when its owner and both of its links are null.
    return e.Owner() == nullptr && e.Next() == nullptr && e.Previous() == nullptr;
}

}  // namespace

TEST(DoublyLinkedList, EmptyListGivesNone) {
    LinkedList list;
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(list.Head(), nullptr);
    EXPECT_EQ(list.Tail(), nullptr);
    EXPECT_EQ(list.RemoveFromHead(), nullptr);
    EXPECT_EQ(list.RemoveFromTail(), nullptr);
    // UnlinkAll and FreeAll on an empty list leave it empty.
    list.UnlinkAll();
    list.FreeAll();
    EXPECT_EQ(list.Count(), 0);
}

TEST(DoublyLinkedList, InsertionsPlaceElementsAndEndsHaveNoNeighbours) {
    LinkedList list;
    Item a(1), b(2), c(3), d(4), e(5);
    list.InsertAtTail(&b);
    list.InsertAtHead(&a);
    list.InsertAtTail(&d);
    list.InsertBefore(&d, &c);
    list.InsertAfter(&d, &e);
    EXPECT_EQ(Tags(list), (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(list.Previous(&a), nullptr);
    EXPECT_EQ(list.Next(&e), nullptr);
    EXPECT_EQ(a.Owner(), &list);
    EXPECT_FALSE(list.IsEmpty());

    EXPECT_EQ(list.RemoveFromHead(), &a);
    EXPECT_EQ(list.RemoveFromTail(), &e);
    EXPECT_TRUE(Unlinked(a));
    EXPECT_TRUE(Unlinked(e));
    list.Unlink(&c);
    EXPECT_TRUE(Unlinked(c));
    c.Unlink();  // unlinking an unlinked element does nothing
    EXPECT_EQ(Tags(list), (std::vector<int>{2, 4}));
    list.UnlinkAll();
}

TEST(DoublyLinkedList, InsertingALinkedElementMovesIt) {
    LinkedList list, other;
    Item a(1), b(2), c(3);
    list.InsertAtTail(&a);
    list.InsertAtTail(&b);
    list.InsertAtTail(&c);

    // Inserting an element that is already in the list first takes it out, then places it at the
    // new position.
    list.InsertAtHead(&c);  // the tail becomes the head
    EXPECT_EQ(Tags(list), (std::vector<int>{3, 1, 2}));
    list.InsertAtTail(&b);  // already the tail: stays
    EXPECT_EQ(Tags(list), (std::vector<int>{3, 1, 2}));
    list.InsertAtTail(&c);
    EXPECT_EQ(Tags(list), (std::vector<int>{1, 2, 3}));
    list.InsertBefore(&c, &b);  // b is c's previous already
    EXPECT_EQ(Tags(list), (std::vector<int>{1, 2, 3}));
    list.InsertAfter(&a, &c);
    EXPECT_EQ(Tags(list), (std::vector<int>{1, 3, 2}));
    list.InsertAfter(&b, &b);  // an element after itself stays where it is
    EXPECT_EQ(Tags(list), (std::vector<int>{1, 3, 2}));

    // Inserting into another list removes the element from its current list and makes the new list
    // its owner.
    other.InsertAtHead(&a);  // moves between lists
    EXPECT_EQ(Tags(list), (std::vector<int>{3, 2}));
    EXPECT_EQ(Tags(other), (std::vector<int>{1}));
    EXPECT_EQ(a.Owner(), &other);
    list.UnlinkAll();
    other.UnlinkAll();
}

TEST(DoublyLinkedList, UnlinkAllKeepsElementsAndFreeAllDestroysThem) {
    int alive = 0;
    LinkedList list;
    Item a(1, &alive), b(2, &alive);
    list.InsertAtTail(&a);
    list.InsertAtTail(&b);
    list.UnlinkAll();
    EXPECT_EQ(list.Count(), 0);
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_TRUE(Unlinked(a));
    EXPECT_TRUE(Unlinked(b));
    EXPECT_EQ(alive, 2);

    // These Items are on the heap; FreeAll deletes them and leaves the stack-based a and b alive.
    for (int i = 0; i < 3; ++i) list.InsertAtTail(new Item(i, &alive));
    list.FreeAll();
    EXPECT_EQ(alive, 2);
    EXPECT_EQ(list.Count(), 0);
    EXPECT_TRUE(list.IsEmpty());
}

TEST(DoublyLinkedList, DestroyingALinkedElementUnlinksIt) {
    LinkedList list;
    Item a(1), c(3);
    list.InsertAtTail(&a);
    {
        Item b(2);
        list.InsertAtTail(&b);
        list.InsertAtTail(&c);
        EXPECT_EQ(list.Count(), 3);
    }
    EXPECT_EQ(list.Count(), 2);
    EXPECT_EQ(Tags(list), (std::vector<int>{1, 3}));
    list.UnlinkAll();
}

TEST(DoublyLinkedList, DestroyingAListLeavesItsElementsUnlinked) {
    Item a(1);
    {
        LinkedList list;
        list.InsertAtTail(&a);
    }
    EXPECT_TRUE(Unlinked(a));
}

TEST(DoublyLinkedList, LockMakesAnotherThreadsInsertWait) {
    LinkedList list(true);
    Item a(1), b(2);
    std::atomic<bool> started{false}, inserted{false};

    // The main thread holds the lock, so the other thread's InsertAtHead blocks. The main thread
    // can still insert because the lock is reentrant for its holder. After Unlock the other insert
    // completes at the head, giving {2,1}.
    list.Lock();
    std::thread other([&] {
        started = true;
        list.InsertAtHead(&b);
        inserted = true;
    });
    while (!started) std::this_thread::yield();
    // The other thread is on its way into InsertAtHead; whatever it got to, it cannot have linked
    // its element while we hold the lock.
    for (int i = 0; i < 1000; ++i) std::this_thread::yield();
    list.InsertAtTail(&a);
    EXPECT_FALSE(inserted);
    EXPECT_EQ(Tags(list), (std::vector<int>{1}));
    list.Unlock();
    other.join();

    EXPECT_TRUE(inserted);
    EXPECT_EQ(Tags(list), (std::vector<int>{2, 1}));
    list.UnlinkAll();
}

TEST(DoublyLinkedList, NestedLockingDoesNotDeadlock) {
    LinkedList list(true);
    Item a(1), b(2);
    list.Lock();
    // Locking twice needs two Unlock calls before another thread can enter.
    list.Lock();
    list.InsertAtHead(&a);  // takes the lock again inside
    a.Unlink();             // an element operation takes it through its owner
    list.InsertAtTail(&a);
    list.Unlock();
    list.Unlock();

    // Every Lock was matched: another thread gets the list.
    std::thread other([&] { list.InsertAtTail(&b); });
    other.join();
    EXPECT_EQ(Tags(list), (std::vector<int>{1, 2}));
    list.UnlinkAll();
}

TEST(DoublyLinkedList, ConcurrentInsertAndRemoveKeepTheCount) {
    LinkedList list(true);
    constexpr int kPerThread = 500;
    // A deque keeps its elements at fixed addresses, which the intrusive links rely on. It is
    // filled before the threads start.
    std::deque<Item> items;  // elements never move once linked
    for (int i = 0; i < 2 * kPerThread; ++i) items.emplace_back(i);
    const auto worker = [&](int first) {
        for (int i = first; i < first + kPerThread; ++i) {
            list.InsertAtHead(&items[i]);
            // Every third insert also removes the tail, so the final count varies. The check
            // compares Count with the elements whose Owner is this list.
            if (i % 3 == 0) list.RemoveFromTail();
        }
    };
    std::thread one(worker, 0), two(worker, kPerThread);
    one.join();
    two.join();
    int linked = 0;
    for (const Item& item : items) linked += item.Owner() == &list ? 1 : 0;
    EXPECT_EQ(list.Count(), linked);
    EXPECT_EQ(static_cast<int>(Tags(list).size()), linked);
    list.UnlinkAll();
}

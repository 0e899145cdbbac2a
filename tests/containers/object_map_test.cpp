/*
 * Tests ObjectMap, which keys Object values by the identity of the key pointer and keeps entries
 * in insertion order. When built with true, it deletes each value it replaces, removes or clears.
 * Tracked objects count themselves in a shared integer, so each test can see which values were
 * destroyed. Writing nullptr toggles an entry: it removes a present key and adds an absent one
 * that holds none. FindKey scans the entries in order with a predicate the caller supplies.
 */
#include "containers/object_map.h"

#include <gtest/gtest.h>

#include "platform/exceptions.h"

using namespace vbm::platform;
using namespace vbm::containers;

namespace {

// Increments the caller's counter on construction and decrements it in the destructor, so alive
// equals the number of Tracked objects not yet destroyed.
struct Tracked : Object {
    explicit Tracked(int& alive, int tag = 0) : alive(alive), tag(tag) { ++alive; }
    ~Tracked() override { --alive; }
    int& alive;
    int tag;
};

// Predicate for FindKey that matches when the stored value is non-null and carries the searched
// object's tag; the null check lets it step over an entry that holds none.
bool SameTag(Object* searched, Object* stored) {
    return stored != nullptr && static_cast<Tracked*>(stored)->tag == static_cast<Tracked*>(searched)->tag;
}

// Predicate that never matches, so FindKey and HasValue must report nothing found.
bool Nothing(Object*, Object*) {
    return false;
}

// Keys are compared by identity: these distinct objects serve as keys.
struct Keys {
    int a = 0, b = 0, c = 0, d = 0;
};

}  // namespace

TEST(ObjectMap, WritingNoneRemovesAPresentKeyAndAddsAnAbsentOne) {
    int alive = 0;
    Keys k;
    ObjectMap map(true);
    map.SetItems(&k.a, new Tracked(alive, 1));
    map.SetItems(&k.b, new Tracked(alive, 2));
    // The owning map deletes the value for b as it removes the entry, so alive drops from 2 to 1.
    map.SetItems(&k.b, nullptr);
    EXPECT_EQ(map.Count(), 1);
    EXPECT_EQ(alive, 1);
    EXPECT_EQ(map.Items(&k.b), nullptr);

    map.SetItems(&k.c, nullptr);  // absent key: an entry holding none
    EXPECT_EQ(map.Count(), 2);
    EXPECT_EQ(map.Items(&k.c), nullptr);
    // The entry holding none is appended after a, at index 1.
    EXPECT_EQ(map.Keys(1), &k.c);
    map.SetItems(&k.c, nullptr);  // now present: removed again
    EXPECT_EQ(map.Count(), 1);
}

TEST(ObjectMap, ReplacingKeepsTheIndexAndDestroysTheOldValue) {
    int alive = 0;
    Keys k;
    ObjectMap map(true);
    map.SetItems(&k.a, new Tracked(alive, 1));
    map.SetItems(&k.b, new Tracked(alive, 2));
    map.SetItems(&k.c, new Tracked(alive, 3));
    map.SetItems(&k.b, new Tracked(alive, 20));
    EXPECT_EQ(alive, 3);
    EXPECT_EQ(map.Keys(1), &k.b);
    EXPECT_EQ(static_cast<Tracked*>(map.Values(1))->tag, 20);
    // The value read back is the one already stored, so replacing a value with itself does not
    // destroy it the way a real replacement does.
    map.SetItems(&k.b, map.Items(&k.b));  // storing the value already there keeps it
    EXPECT_EQ(static_cast<Tracked*>(map.Items(&k.b))->tag, 20);

    // Removing a shifts b and c down to indexes 0 and 1, leaving 2 out of range.
    map.SetItems(&k.a, nullptr);  // removing closes the gap
    EXPECT_EQ(map.Keys(0), &k.b);
    EXPECT_EQ(map.Keys(1), &k.c);
    EXPECT_THROW(map.Keys(2), ListError);
    EXPECT_THROW(map.Values(-1), ListError);
    map.Clear();
    // Clear deletes both remaining values because the map owns them.
    EXPECT_EQ(alive, 0);
    EXPECT_EQ(map.Count(), 0);
}

TEST(ObjectMap, NonOwningMapLeavesValuesAliveAndOwningMapFreesOnDestruction) {
    int alive = 0;
    Keys k;
    Tracked kept(alive);
    {
        ObjectMap map(false);
        // The map does not own, and kept lives on the stack: neither removal nor the map's
        // destruction deletes it, as the count of 1 after the block shows.
        map.SetItems(&k.a, &kept);
        map.SetItems(&k.a, nullptr);
        map.SetItems(&k.b, &kept);
    }
    EXPECT_EQ(alive, 1);
    {
        ObjectMap map(true);
        // An owned value that is never removed is deleted when the map goes out of scope, bringing
        // alive back to 1.
        map.SetItems(&k.a, new Tracked(alive));
    }
    EXPECT_EQ(alive, 1);
}

TEST(ObjectMap, FindKeyGivesTheFirstMatchingEntry) {
    int alive = 0;
    Keys k;
    ObjectMap map(true);
    map.SetItems(&k.a, new Tracked(alive, 1));
    // The entry holding none sits before the matches, so SameTag is handed nullptr for it and must
    // skip it.
    map.SetItems(&k.b, nullptr);
    map.SetItems(&k.c, new Tracked(alive, 2));
    map.SetItems(&k.d, new Tracked(alive, 2));
    Tracked probe(alive, 2), missing(alive, 9);
    // c and d both hold tag 2; c comes first in insertion order and is returned.
    EXPECT_EQ(map.FindKey(&probe, SameTag), &k.c);
    EXPECT_TRUE(map.HasValue(&probe, SameTag));
    EXPECT_EQ(map.FindKey(&missing, SameTag), nullptr);
    EXPECT_EQ(map.FindKey(&probe, Nothing), nullptr);
    EXPECT_FALSE(map.HasValue(&probe, Nothing));
}

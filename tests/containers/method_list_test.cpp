/*
 * Checks MethodList, a list of Callback values in which two callbacks are equal only when both the
 * code pointer and the context pointer match. The first test runs three callbacks, built from two
 * empty free functions and two ints, through adding, lookup, removal and insertion. The second
 * test covers three things: out-of-range indexes throwing ListError, SetCount padding with empty
 * callbacks, and Assign replacing earlier contents.
 */
#include "containers/method_list.h"

#include <gtest/gtest.h>

#include "platform/exceptions.h"

using namespace vbm::platform;
using namespace vbm::containers;

namespace {

void CodeA() {}
void CodeB() {}

}  // namespace

TEST(MethodList, CallbacksMatchOnlyWhenCodeAndContextBothMatch) {
    int x = 0, y = 0;
    // ax and ay share code but differ in context, while ax and bx share context but differ in
    // code, so each pair tests one half of the equality.
    const Callback ax{&CodeA, &x}, ay{&CodeA, &y}, bx{&CodeB, &x};
    MethodList list;
    EXPECT_EQ(list.Add(ax), 0);
    EXPECT_EQ(list.Add(ay), 1);
    EXPECT_EQ(list.Add(ax), 2);  // Add appends also when already present
    EXPECT_EQ(list.IndexOf(ax), 0);
    EXPECT_EQ(list.IndexOf(bx), -1);
    EXPECT_FALSE(list.Contains(bx));
    EXPECT_EQ(list.AddIfMissing(ay), 1);
    EXPECT_EQ(list.AddIfMissing(bx), 3);

    // After this the list holds ay, ax and bx, with the second ax moved up to index 1.
    list.Remove(ax);  // the first equal one only
    EXPECT_EQ(list.Count(), 3);
    EXPECT_EQ(list.Items(0), ay);
    EXPECT_EQ(list.Items(1), ax);
    list.Remove(Callback{&CodeB, &y});  // absent: nothing
    EXPECT_EQ(list.Count(), 3);

    list.Insert(0, bx);
    // The count is 4 after the insert at 0, so index 4 equals the count and appends at the end.
    list.Insert(4, ay);
    EXPECT_EQ(list.Items(0), bx);
    EXPECT_EQ(list.Items(4), ay);
    list.Delete(0);
    list.SetItems(0, ax);
    EXPECT_EQ(list.IndexOf(ax), 0);
}

TEST(MethodList, BoundsCountAndAssign) {
    int x = 0;
    MethodList list;
    EXPECT_THROW(list.Items(0), ListError);
    EXPECT_THROW(list.Insert(1, Callback{&CodeA, &x}), ListError);
    EXPECT_THROW(list.Delete(-1), ListError);
    // Grows the empty list to two entries, each a default Callback.
    list.SetCount(2);
    EXPECT_EQ(list.Items(1), Callback{});
    // A capacity below the current count of 2 is refused.
    EXPECT_THROW(list.SetCapacity(1), ListError);

    MethodList copy;
    copy.Add(Callback{&CodeB, &x});
    // Assign drops the earlier entry of copy rather than appending to it.
    copy.Assign(list);
    EXPECT_EQ(copy.Count(), 2);
    EXPECT_EQ(copy.IndexOf(Callback{&CodeB, &x}), -1);
    list.Clear();
    EXPECT_EQ(list.Count(), 0);
}

/*
 * Tests IntegerList, which holds int32 values and has an optional sorted mode whose Add obeys a
 * duplicates policy. It also covers change notifications for inserts and deletes, and the list's
 * text and binary forms. IntegerObjectList pairs each value with an object pointer that it may
 * own. ItemsOf snapshots the values, Recorder logs notifications, Tracked counts live objects and
 * MessageOf captures an exception's text. Many tests also check that a refused operation leaves
 * the items unchanged.
 */
#include "containers/integer_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "containers/fixed_memory_stream.h"
#include "platform/exceptions.h"
#include "platform/memory_stream.h"

using namespace vbm::platform;
using namespace vbm::containers;

namespace {

// Reads each item through the public getter, so comparisons see what callers see.
std::vector<int32_t> ItemsOf(const IntegerList& list) {
    std::vector<int32_t> items;
    for (int i = 0; i < list.Count(); ++i) items.push_back(list.Items(i));
    return items;
}

// Records every change notification as (index, operation).
struct Recorder {
    std::vector<std::pair<int, ListChange>> calls;
    void Changed(IntegerList&, int index, ListChange change) { calls.emplace_back(index, change); }
    // The handler is the pair of member function and instance. Tests later remove one by building
    // an equal handler from the same instance.
    ChangeHandler Handler() { return ChangeHandlerOf<&Recorder::Changed>(*this); }
};

// Counts live instances so tests can see which objects a list destroyed.
struct Tracked : Object {
    // alive is held by reference, so the counter must outlive every Tracked that uses it.
    explicit Tracked(int& alive, int tag = 0) : alive(alive), tag(tag) { ++alive; }
    ~Tracked() override { --alive; }
    int& alive;
    int tag;
};

// Returns the message of an E thrown by action, or "(no exception)" so that a missing throw fails
// the comparison with readable text. Exceptions of other types are not caught.
template <class E>
std::string MessageOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const E& e) {
        return e.what();
    }
    return "(no exception)";
}

}  // namespace

TEST(IntegerList, SortedAddFollowsDuplicatesPolicy) {
    struct Case {
        DuplicatePolicy duplicates;
        std::vector<int32_t> initial;
        int32_t value;
        int index;
        std::vector<int32_t> after;
        std::vector<std::pair<int, ListChange>> calls;
    } cases[] = {
        {DuplicatePolicy::Accept, {3, 5, 5, 7}, 5, 1, {3, 5, 5, 5, 7}, {{1, ListChange::Inserted}}},
        {DuplicatePolicy::Ignore, {3, 5, 7}, 5, 1, {3, 5, 7}, {}},
        {DuplicatePolicy::Error, {3, 5, 7}, 4, 1, {3, 4, 5, 7}, {{1, ListChange::Inserted}}},
        {DuplicatePolicy::Ignore, {3, 5, 7}, 8, 3, {3, 5, 7, 8}, {{3, ListChange::Inserted}}},
        {DuplicatePolicy::Accept, {-5, 3}, -7, 0, {-7, -5, 3}, {{0, ListChange::Inserted}}},
    };
    // Each case assigns unsorted values, then turns sorting on before setting the policy. The
    // recorder is registered last, so only the Add under test is logged. Example: Accept with
    // {3,5,5,7} and 5 inserts at 1, before the run of equal values. Ignore with 5 present returns
    // the found index 1 and sends no notification.
    for (const auto& c : cases) {
        IntegerList list;
        list.Assign(c.initial);
        list.SetSorted(true);
        list.SetDuplicates(c.duplicates);
        Recorder recorder;
        list.AddChangeHandler(recorder.Handler());
        EXPECT_EQ(list.Add(c.value), c.index) << c.value;
        EXPECT_EQ(ItemsOf(list), c.after) << c.value;
        EXPECT_EQ(recorder.calls, c.calls) << c.value;
    }
}

TEST(IntegerList, SortedListRefusesDuplicateWithError) {
    IntegerList list;
    list.Assign({-1, 7, 255});
    list.SetSorted(true);
    list.SetDuplicates(DuplicatePolicy::Error);
    Recorder recorder;
    list.AddChangeHandler(recorder.Handler());
    // The value is shown in hex after a dollar sign, with -1 shown as its 32-bit unsigned form.
    // Neither refusal changes the items or notifies.
    EXPECT_EQ(MessageOf<ListError>([&] { list.Add(255); }), "List does not allow duplicates ($0FF)");
    EXPECT_EQ(MessageOf<ListError>([&] { list.Add(-1); }), "List does not allow duplicates ($0FFFFFFFF)");
    EXPECT_EQ(ItemsOf(list), (std::vector<int32_t>{-1, 7, 255}));
    EXPECT_TRUE(recorder.calls.empty());
}

// Without sorted mode the policy is not consulted: Add appends and returns the new index.
TEST(IntegerList, UnsortedAlwaysAppendsEqualValues) {
    for (const DuplicatePolicy duplicates :
         {DuplicatePolicy::Ignore, DuplicatePolicy::Accept, DuplicatePolicy::Error}) {
        IntegerList list;
        list.SetDuplicates(duplicates);
        list.Add(4);
        list.Add(1);
        EXPECT_EQ(list.Add(4), 2);
        EXPECT_EQ(ItemsOf(list), (std::vector<int32_t>{4, 1, 4}));
    }
}

TEST(IntegerList, FindBisects) {
    IntegerList list;
    int index = -1;
    // On an empty list Find reports a miss with index 0, the insertion point.
    EXPECT_FALSE(list.Find(42, index));
    EXPECT_EQ(index, 0);

    list.Assign({1, 3, 5});
    struct Case {
        int32_t value;
        bool found;
        int index;
    } cases[] = {{4, false, 2}, {6, false, 3}, {0, false, 0}, {-9, false, 0}, {1, true, 0}, {3, true, 1}, {5, true, 2}};
    // On a miss, index is where the value would go to keep the order: 4 lies between 3 and 5,
    // giving 2, and 6 lies past the end, giving 3, which is Count.
    for (const auto& c : cases) {
        EXPECT_EQ(list.Find(c.value, index), c.found) << c.value;
        EXPECT_EQ(index, c.index) << c.value;
    }

    // A run of equal values: Accept gives the first of the run, the other policies the first item the
    // bisection meets.
    list.Assign({5, 5, 5, 5, 5});
    list.SetDuplicates(DuplicatePolicy::Accept);
    EXPECT_TRUE(list.Find(5, index));
    EXPECT_EQ(index, 0);
    list.SetDuplicates(DuplicatePolicy::Ignore);
    EXPECT_TRUE(list.Find(5, index));
    // With five items the bisection first meets the middle index (0+4)/2 = 2.
    EXPECT_EQ(index, 2);

    // Signed order: the extremes compare as signed values.
    list.Assign({INT32_MIN, -1, 0, INT32_MAX});
    // Both ends of the int32 range are found at their places, so the comparison holds even between
    // INT32_MIN and INT32_MAX.
    EXPECT_TRUE(list.Find(INT32_MIN, index));
    EXPECT_EQ(index, 0);
    EXPECT_TRUE(list.Find(INT32_MAX, index));
    EXPECT_EQ(index, 3);
}

TEST(IntegerList, SortedModeSortsOnceAndKeepsDuplicates) {
    IntegerList list;
    list.SetDuplicates(DuplicatePolicy::Error);
    // The Error policy does not stop Assign from storing 5 twice. Turning sorted mode on sorts in
    // place and keeps both copies.
    list.Assign({5, 1, 5});
    list.SetSorted(true);
    EXPECT_EQ(ItemsOf(list), (std::vector<int32_t>{1, 5, 5}));

    // Writing an item may break the order; lookups then bisect the order as it is.
    list.SetItems(0, 9);
    EXPECT_TRUE(list.Sorted());
    // 9 is present at index 0, yet IndexOf misses it, because the bisection of {9,5,5} does not
    // reach it.
    EXPECT_EQ(list.IndexOf(9), -1);
    list.SetSorted(true);                                           // same value: no re-sort
    list.SortWith([](const IntegerList&, int, int) { return 0; });  // sorted: does nothing
    EXPECT_EQ(ItemsOf(list), (std::vector<int32_t>{9, 5, 5}));
    // An explicit Sort reorders even though the list is already marked sorted, and the mark stays
    // set.
    list.Sort();
    EXPECT_EQ(ItemsOf(list), (std::vector<int32_t>{5, 5, 9}));
    EXPECT_TRUE(list.Sorted());

    list.SetSorted(false);
    // Once sorted mode is cleared, Add appends at the end.
    list.Add(1);
    EXPECT_EQ(ItemsOf(list), (std::vector<int32_t>{5, 5, 9, 1}));
}

TEST(IntegerList, QuicksortAgreesWithStdSort) {
    // The fixed seed makes runs repeatable. Ranges 2 and 10 give many equal values, and 1 << 30
    // gives mostly distinct ones.
    std::mt19937 random(7);
    for (const int size : {2, 3, 4, 5, 8, 17, 100, 1000}) {
        for (const int range : {2, 10, 1 << 30}) {
            std::vector<int32_t> values(size);
            std::uniform_int_distribution<int32_t> pick(-range, range);
            for (auto& v : values) v = pick(random);
            IntegerList list;
            list.Assign(values);
            list.Sort();
            std::sort(values.begin(), values.end());
            EXPECT_EQ(ItemsOf(list), values) << size << " " << range;
        }
    }
}

TEST(IntegerList, SortWithUsesTheGivenOrderAndLeavesSortedClear) {
    IntegerList list;
    list.Assign({2, 9, -4, 7, 2});
    Recorder recorder;
    list.AddChangeHandler(recorder.Handler());
    // The comparer returns a negative, zero or positive result; b - a gives descending order, and
    // the small values here keep the subtraction in range.
    list.SortWith([](const IntegerList& l, int a, int b) { return l.Items(b) - l.Items(a); });
    EXPECT_EQ(ItemsOf(list), (std::vector<int32_t>{9, 7, 2, 2, -4}));
    EXPECT_FALSE(list.Sorted());
    EXPECT_TRUE(recorder.calls.empty());
}

TEST(IntegerList, SortedListRefusesInsertAndMoveWithGeneralErrors) {
    IntegerList list;
    list.Assign({1, 2});
    list.SetSorted(true);
    // ListError is caught first, so only other Exception types yield their text. This checks that
    // Insert and Move on a sorted list throw a general Exception, not ListError.
    const auto generalMessage = [](const std::function<void()>& action) {
        try {
            action();
        } catch (const ListError&) {
            return std::string("(list error)");
        } catch (const Exception& e) {
            return std::string(e.what());
        }
        return std::string("(no exception)");
    };
    EXPECT_EQ(generalMessage([&] { list.Insert(0, 0); }), "Cannot insert element in sorted list.");
    EXPECT_EQ(generalMessage([&] { list.Move(0, 1); }), "Cannot move elements in sorted list.");
    list.Exchange(0, 1);  // allowed, order ignored
    EXPECT_EQ(ItemsOf(list), (std::vector<int32_t>{2, 1}));
}

TEST(IntegerList, IndexErrorsLeaveTheListUnchanged) {
    IntegerList list;
    list.Assign({10, 20, 30});
    // Each index is one past the end or negative, and the message names the offending index. Move
    // checks both its source and its target.
    const std::pair<std::function<void()>, std::string> cases[] = {
        {[&] { list.Items(3); }, "List index (3) out of bounds"},
        {[&] { list.SetItems(-1, 0); }, "List index (-1) out of bounds"},
        {[&] { list.Delete(3); }, "List index (3) out of bounds"},
        {[&] { list.Insert(4, 0); }, "List index (4) out of bounds"},
        {[&] { list.Exchange(0, 3); }, "List index (3) out of bounds"},
        {[&] { list.Move(3, 0); }, "List index (3) out of bounds"},
        {[&] { list.Move(0, 3); }, "List index (3) out of bounds"},
    };
    for (const auto& [action, message] : cases) EXPECT_EQ(MessageOf<ListError>(action), message);
    // Capacity 2 is below the 3 items held, and a negative count is refused; neither changes the
    // items.
    EXPECT_THROW(list.SetCapacity(2), ListError);
    EXPECT_THROW(list.SetCount(-1), ListError);
    EXPECT_EQ(ItemsOf(list), (std::vector<int32_t>{10, 20, 30}));

    list.Insert(3, 40);  // Count itself is a valid insertion index
    EXPECT_EQ(list.Last(), 40);
    list.Clear();
    EXPECT_THROW(list.First(), ListError);
    EXPECT_THROW(list.Last(), ListError);
}

TEST(IntegerList, CountCapacityMoveAndExchange) {
    IntegerList list;
    list.SetCapacity(10);
    // Only a lower bound on the capacity is checked.
    EXPECT_GE(list.Capacity(), 10);
    list.Assign({1, 2, 3, 4});
    // Move takes the item out and reinserts it at the target index: moving index 0 to 3 in
    // {1,2,3,4} gives {2,3,4,1}.
    list.Move(0, 3);
    EXPECT_EQ(ItemsOf(list), (std::vector<int32_t>{2, 3, 4, 1}));
    list.Move(3, 1);
    EXPECT_EQ(ItemsOf(list), (std::vector<int32_t>{2, 1, 3, 4}));
    // Growing the count fills new items with 0, and shrinking drops items from the end.
    list.SetCount(6);
    EXPECT_EQ(ItemsOf(list), (std::vector<int32_t>{2, 1, 3, 4, 0, 0}));
    list.SetCount(2);
    EXPECT_EQ(ItemsOf(list), (std::vector<int32_t>{2, 1}));
    // With 2 items left, the capacity can be cut to exactly 2.
    list.SetCapacity(2);
    EXPECT_EQ(list.Capacity(), 2);
    // A policy value outside the enumeration throws RangeError.
    EXPECT_THROW(list.SetDuplicates(static_cast<DuplicatePolicy>(3)), RangeError);
}

TEST(IntegerList, ChangeHandlersRunInRegistrationOrderForInsertAndDeleteOnly) {
    IntegerList list;
    std::vector<std::string> log;
    struct Named {
        std::vector<std::string>* log;
        std::string name;
        void Changed(IntegerList& l, int index, ListChange change) {
            // Logs name:index/change=Count. The change codes read 0 for Add and Insert and 1 for
            // Remove, and Count shows the list as it is after the change.
            log->push_back(name + ":" + std::to_string(index) + "/" + std::to_string(static_cast<int>(change)) + "=" +
                           std::to_string(l.Count()));
        }
    } a{&log, "a"}, b{&log, "b"};
    list.AddChangeHandler(ChangeHandlerOf<&Named::Changed>(a));
    list.AddChangeHandler(ChangeHandlerOf<&Named::Changed>(b));
    list.AddChangeHandler(ChangeHandlerOf<&Named::Changed>(a));  // registered twice: runs twice

    list.Add(7);  // handlers see the list after the change
    EXPECT_EQ(log, (std::vector<std::string>{"a:0/0=1", "b:0/0=1", "a:0/0=1"}));
    log.clear();
    list.Insert(0, 5);
    list.Remove(7);
    list.Remove(99);  // absent: nothing
    // Insert(0, 5) makes {5,7}, so Remove(7) deletes index 1 and leaves 1 item.
    EXPECT_EQ(log, (std::vector<std::string>{"a:0/0=2", "b:0/0=2", "a:0/0=2", "a:1/1=1", "b:1/1=1", "a:1/1=1"}));

    log.clear();
    // Append's own notifications are discarded unchecked. The calls that follow must send none.
    list.Append({3, 1});
    log.clear();
    list.Exchange(0, 1);
    list.Move(0, 2);
    list.SetItems(0, 4);
    list.SetCount(5);
    list.SetCount(1);
    list.Sort();
    list.Clear();
    EXPECT_TRUE(log.empty());

    list.RemoveChangeHandler(ChangeHandlerOf<&Named::Changed>(a));  // the first of the two
    Named never{&log, "never"};
    list.RemoveChangeHandler(ChangeHandlerOf<&Named::Changed>(never));  // absent: nothing
    list.Add(1);
    // With the first a removed, the remaining order is b, then the later a.
    EXPECT_EQ(log, (std::vector<std::string>{"b:0/0=1", "a:0/0=1"}));
}

TEST(IntegerList, HandlerMayRemoveItselfWhileTheOthersStillRun) {
    IntegerList list;
    struct SelfRemoving {
        int runs = 0;
        void Changed(IntegerList& l, int, ListChange) {
            ++runs;
            // Removes its own registration during dispatch. The second handler still runs for the
            // first Add, and this one does not run on the second Add.
            l.RemoveChangeHandler(ChangeHandlerOf<&SelfRemoving::Changed>(*this));
        }
    } first;
    Recorder second;
    list.AddChangeHandler(ChangeHandlerOf<&SelfRemoving::Changed>(first));
    list.AddChangeHandler(second.Handler());
    list.Add(1);
    list.Add(2);
    EXPECT_EQ(first.runs, 1);
    EXPECT_EQ(second.calls.size(), 2u);
}

TEST(IntegerList, TextForms) {
    IntegerList list;
    EXPECT_EQ(list.Text(), "");
    EXPECT_EQ(list.DelimitedText(","), "");
    EXPECT_EQ(list.HexText(""), "");

    list.Assign({1, -2});
    // Text ends every value with CRLF, while DelimitedText puts the delimiter only between values.
    EXPECT_EQ(list.Text(), "1\r\n-2\r\n");
    EXPECT_EQ(list.DelimitedText(","), "1,-2");
    list.Assign({10, 255, -1});
    // HexText writes uppercase hex with no prefix, shows -1 as FFFFFFFF, and uses CRLF when the
    // delimiter is empty.
    EXPECT_EQ(list.HexText(""), "A\r\nFF\r\nFFFFFFFF");
    EXPECT_EQ(list.HexText(", "), "A, FF, FFFFFFFF");
}

TEST(IntegerList, SetTextParsesLinesAndStopsAtTheFirstBadOne) {
    struct Case {
        std::string text;
        std::vector<int32_t> items;
        bool fails;
    } cases[] = {
        {"1\r\n2\r\n", {1, 2}, false},
        {"1\r2\n3", {1, 2, 3}, false},
        {"-2147483648\n2147483647", {INT32_MIN, INT32_MAX}, false},
        {"", {}, false},
        {"1\n\n2", {1}, true},
        {"1\r\n\r\n", {1}, true},
        {"4\nx", {4}, true},
        {"2147483648", {}, true},
        {" 1", {}, true},
        {"1 ", {}, true},
        {"-", {}, true},
    };
    // Each case starts from {99}. Success replaces the items. On failure 99 is gone but the lines
    // parsed before the bad one remain, e.g. "4\nx" leaves {4}. CR, LF and CRLF all end a line. An
    // empty line inside the text, surrounding spaces, a bare minus and values above INT32_MAX all
    // fail, while one trailing line break is accepted.
    for (const auto& c : cases) {
        IntegerList list;
        list.Assign({99});
        if (c.fails)
            EXPECT_THROW(list.SetText(c.text), ConvertError) << c.text;
        else
            list.SetText(c.text);
        EXPECT_EQ(ItemsOf(list), c.items) << c.text;
    }

    IntegerList sorted;
    sorted.SetSorted(true);
    // Sorted mode with the default policy drops the second 3 without throwing.
    sorted.SetText("3\n1\n3\n2");
    EXPECT_EQ(ItemsOf(sorted), (std::vector<int32_t>{1, 2, 3}));
}

TEST(IntegerList, StreamFormIsLittleEndianWithoutCount) {
    IntegerList list;
    list.Assign({1, -2});
    MemoryStream stream;
    list.SaveToStream(stream);
    // Each value is 4 little-endian bytes, with -2 as FE FF FF FF, and no count in front, so
    // loading reads until the stream ends.
    EXPECT_EQ(stream.Bytes(), (std::vector<uint8_t>{1, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF}));

    IntegerList loaded;
    loaded.Assign({7});
    stream.SetPosition(0);
    // The load replaces the earlier {7}.
    EXPECT_TRUE(loaded.LoadFromStream(stream));
    EXPECT_TRUE(loaded.SameAs(list));

    MemoryStream cut(std::vector<uint8_t>{5, 0, 0, 0, 6, 0});
    // Six bytes hold one whole value and two stray bytes. The whole value is kept and the load
    // reports false.
    EXPECT_FALSE(loaded.LoadFromStream(cut));
    EXPECT_EQ(ItemsOf(loaded), (std::vector<int32_t>{5}));

    MemoryStream empty;
    // An empty stream loads as success with no items.
    EXPECT_TRUE(loaded.LoadFromStream(empty));
    EXPECT_EQ(loaded.Count(), 0);

    uint8_t small[6] = {};
    FixedMemoryStream tooSmall(small, sizeof small);
    // Two values need 8 bytes but only 6 fit, and the fixed stream's WriteError propagates.
    EXPECT_THROW(list.SaveToStream(tooSmall), WriteError);
}

TEST(IntegerList, BufferFormCarriesTheCountAndAppends) {
    IntegerList list;
    list.Assign({3, -4});
    uint8_t buffer[16] = {};
    // Returns the pointer just past the written bytes: a 4-byte count plus 2 × 4 bytes of values
    // is 12.
    EXPECT_EQ(list.SaveToBuffer(buffer), buffer + 12);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 12),
              (std::vector<uint8_t>{2, 0, 0, 0, 3, 0, 0, 0, 0xFC, 0xFF, 0xFF, 0xFF}));

    IntegerList loaded;
    loaded.Add(9);
    // Loading from a buffer appends after the existing 9 instead of replacing it.
    EXPECT_EQ(loaded.LoadFromBuffer(buffer), buffer + 12);
    EXPECT_EQ(ItemsOf(loaded), (std::vector<int32_t>{9, 3, -4}));

    // The stored count becomes the capacity, which may not fall below the items already held.
    EXPECT_THROW(loaded.LoadFromBuffer(buffer), ListError);
    // The refused load adds nothing.
    EXPECT_EQ(ItemsOf(loaded), (std::vector<int32_t>{9, 3, -4}));
}

TEST(IntegerList, AppendAssignAndLookups) {
    IntegerList list;
    list.Assign({3, 1});
    list.Append(list);  // appending a list to itself doubles it once
    EXPECT_EQ(ItemsOf(list), (std::vector<int32_t>{3, 1, 3, 1}));
    // Assigning a list to itself keeps its items.
    list.Assign(list);
    EXPECT_EQ(ItemsOf(list), (std::vector<int32_t>{3, 1, 3, 1}));
    EXPECT_EQ(list.IndexOf(1), 1);
    EXPECT_EQ(list.IndexOf(2), -1);
    // AddIfMissing returns the index of a present 3, or appends 2 at index 4.
    EXPECT_EQ(list.AddIfMissing(3), 0);
    EXPECT_EQ(list.AddIfMissing(2), 4);
    EXPECT_TRUE(list.Contains(2));

    IntegerList sorted;
    sorted.SetSorted(true);
    // Appending into a sorted list sorts the values, and the default policy drops the repeats.
    // SameAs compares values in order, so {1,2,3} matches other but not {3,1,3,1,2}.
    sorted.Append(list);
    EXPECT_EQ(ItemsOf(sorted), (std::vector<int32_t>{1, 2, 3}));
    EXPECT_FALSE(sorted.SameAs(list));
    IntegerList other;
    other.Assign({1, 2, 3});
    EXPECT_TRUE(sorted.SameAs(other));
}

// ---- IntegerObjectList --------------------------------------------------------------------------

TEST(IntegerObjectList, OwningListDestroysObjectsThatLeave) {
    int alive = 0;
    {
        // true makes the list own its objects.
        IntegerObjectList list(true);
        for (int i = 0; i < 6; ++i) list.AddObject(i, new Tracked(alive, i));
        // Deleting an item destroys its object, so 6 objects become 5. SetCount(3) then destroys
        // the objects of the two dropped items.
        list.Delete(0);
        EXPECT_EQ(alive, 5);
        list.SetCount(3);
        EXPECT_EQ(alive, 3);
        // Replacing slot 0 destroys the old object and keeps the new one, so the count of live
        // objects stays at 3.
        list.SetObjects(0, new Tracked(alive, 100));
        EXPECT_EQ(alive, 3);
        list.SetObjects(0, list.Objects(0));  // storing the same object keeps it
        EXPECT_EQ(static_cast<Tracked*>(list.Objects(0))->tag, 100);

        // The items are now {1,2,3} with object tags 100, 2 and 3. Extracting index 1 removes the
        // item and hands its object to the caller without destroying it.
        Object* extracted = list.ExtractObject(1);
        EXPECT_EQ(static_cast<Tracked*>(extracted)->tag, 2);
        EXPECT_EQ(alive, 3);
        delete extracted;

        // FreeObjects destroys the objects but keeps the values {1,3} with null slots.
        list.FreeObjects();
        EXPECT_EQ(alive, 0);
        EXPECT_EQ(ItemsOf(list), (std::vector<int32_t>{1, 3}));
        EXPECT_EQ(list.Objects(1), nullptr);

        list.AddObject(5, new Tracked(alive));
        list.AddObject(6, new Tracked(alive));
        // Clear destroys the owned objects. The object added next is left for the list's
        // destructor.
        list.Clear();
        EXPECT_EQ(alive, 0);
        list.AddObject(7, new Tracked(alive));
    }
    EXPECT_EQ(alive, 0);  // destroying the list destroys what it still owns
}

TEST(IntegerObjectList, NonOwningListLeavesObjectsAliveExceptFreeObjects) {
    int alive = 0;
    Tracked a(alive), b(alive);
    IntegerObjectList list(false);
    list.AddObject(1, &a);
    // Without ownership, Delete and Clear leave a and b alive. They are removed before
    // FreeObjects, which would delete them too.
    list.Delete(0);
    list.AddObject(2, &b);
    list.Clear();
    EXPECT_EQ(alive, 2);

    list.AddObject(3, new Tracked(alive));
    list.FreeObjects();  // frees whatever it holds, owned or not
    EXPECT_EQ(alive, 2);
}

TEST(IntegerObjectList, ObjectsMoveWithTheirItems) {
    int alive = 0;
    IntegerObjectList list(true);
    // Each valued item carries a Tracked with the same tag, so paired() can check the link after
    // every reshuffle. 99 marks the slot without an object.
    for (const int32_t v : {40, 10, 30, 20, 10, 50, -5, 0}) list.AddObject(v, new Tracked(alive, v));
    list.InsertObject(1, 15, new Tracked(alive, 15));
    list.Insert(0, 99);  // an empty slot
    list.Exchange(0, 2);
    list.Move(0, 5);
    list.Delete(3);
    const auto paired = [&] {
        for (int i = 0; i < list.Count(); ++i) {
            const auto* object = static_cast<Tracked*>(list.Objects(i));
            if (list.Items(i) == 99) {
                if (object != nullptr) return false;
            } else if (object == nullptr || object->tag != list.Items(i)) {
                return false;
            }
        }
        return true;
    };
    EXPECT_TRUE(paired());
    // Afterwards every value must still have its own object.
    list.Sort();  // the quicksort swaps through Exchange, so slots follow
    EXPECT_TRUE(paired());
    const std::vector<int32_t> items = ItemsOf(list);
    EXPECT_TRUE(std::is_sorted(items.begin(), items.end()));
    EXPECT_THROW(list.InsertObject(0, 1, nullptr), Exception);
}

TEST(IntegerObjectList, SortedIgnoreReplacesTheObjectOfAPresentValue) {
    int alive = 0;
    IntegerObjectList list(true);
    list.SetSorted(true);
    list.AddObject(3, new Tracked(alive, 1));
    list.AddObject(7, new Tracked(alive, 2));
    Recorder recorder;
    list.AddChangeHandler(recorder.Handler());
    // Adding a present value under the default policy returns its index 1 and keeps the count. It
    // destroys the old object, which is why alive stays 2, and sends no notification.
    EXPECT_EQ(list.AddObject(7, new Tracked(alive, 3)), 1);
    EXPECT_EQ(list.Count(), 2);
    EXPECT_EQ(alive, 2);
    EXPECT_EQ(static_cast<Tracked*>(list.ObjectOf(7))->tag, 3);
    EXPECT_TRUE(recorder.calls.empty());

    // With Error the duplicate is refused and the list does not take the object.
    list.SetDuplicates(DuplicatePolicy::Error);
    // refused lives on the stack. The Error policy throws before the list takes the object, so the
    // list never deletes it.
    Tracked refused(alive);
    EXPECT_THROW(list.AddObject(3, &refused), ListError);
    EXPECT_EQ(list.Count(), 2);
}

TEST(IntegerObjectList, PutProvideAndObjectOf) {
    int alive = 0;
    IntegerObjectList list(true);
    int made = 0;
    const auto factory = [&]() -> Object* {
        ++made;
        return new Tracked(alive, 42);
    };
    // ProvideObject calls the factory only when the value's slot has no object. A second call for
    // 8 returns index 0 without calling it.
    EXPECT_EQ(list.ProvideObject(8, factory), 0);
    EXPECT_EQ(list.ProvideObject(8, factory), 0);
    EXPECT_EQ(made, 1);
    // PutObject replaces the object of a present value, destroying the old one so alive stays 1.
    // It appends a value that is absent, here with a null slot, which ProvideObject then fills.
    EXPECT_EQ(list.PutObject(8, new Tracked(alive, 43)), 0);
    EXPECT_EQ(list.PutObject(9, nullptr), 1);
    EXPECT_EQ(alive, 1);
    EXPECT_EQ(list.ProvideObject(9, factory), 1);
    EXPECT_EQ(made, 2);
    EXPECT_EQ(static_cast<Tracked*>(list.ObjectOf(8))->tag, 43);
    EXPECT_EQ(list.ObjectOf(10), nullptr);
}

TEST(IntegerObjectList, ValueCopiesGetEmptySlots) {
    int alive = 0;
    IntegerObjectList source(true);
    source.AddObject(1, new Tracked(alive));
    IntegerObjectList list(false);
    // Copying values from another list, parsing text and appending plain values all leave null
    // slots. So does growing the count.
    list.Append(source);
    list.SetText("5\n6");
    list.Append({2});
    EXPECT_EQ(ItemsOf(list), (std::vector<int32_t>{5, 6, 2}));
    for (int i = 0; i < list.Count(); ++i) EXPECT_EQ(list.Objects(i), nullptr);
    list.SetCount(5);
    EXPECT_EQ(list.Objects(4), nullptr);
}

TEST(IntegerObjectList, BinaryFormsCarryAddressesWithinTheProcess) {
    int alive = 0;
    Tracked a(alive, 1), b(alive, 2);
    IntegerObjectList list(false);
    list.AddObject(-1, &a);
    list.AddObject(2, nullptr);
    list.AddObject(3, &b);
    // Each pair is 4 value bytes followed by a raw pointer of sizeof(void*) bytes. The pointers
    // are only meaningful within the same process while the objects live.
    const int pair = 4 + static_cast<int>(sizeof(void*));

    MemoryStream stream;
    list.SaveToStream(stream);
    EXPECT_EQ(stream.Size(), 3 * pair);
    IntegerObjectList loaded(false);
    stream.SetPosition(0);
    EXPECT_TRUE(loaded.LoadFromStream(stream));
    EXPECT_EQ(ItemsOf(loaded), (std::vector<int32_t>{-1, 2, 3}));
    EXPECT_EQ(loaded.Objects(0), &a);
    EXPECT_EQ(loaded.Objects(1), nullptr);
    EXPECT_EQ(loaded.Objects(2), &b);

    // pair + 6 keeps the first whole pair and the second pair's value plus 2 address bytes. Only
    // the first pair loads, and the load reports false.
    stream.SetSize(pair + 6);  // the second pair is cut inside its address
    stream.SetPosition(0);
    EXPECT_FALSE(loaded.LoadFromStream(stream));
    EXPECT_EQ(ItemsOf(loaded), (std::vector<int32_t>{-1}));

    // The buffer form adds a 4-byte count before the pairs.
    std::vector<uint8_t> buffer(4 + 3 * pair);
    EXPECT_EQ(list.SaveToBuffer(buffer.data()), buffer.data() + buffer.size());
    IntegerObjectList fromBuffer(false);
    EXPECT_EQ(fromBuffer.LoadFromBuffer(buffer.data()), buffer.data() + buffer.size());
    EXPECT_EQ(fromBuffer.Objects(2), &b);
    EXPECT_EQ(ItemsOf(fromBuffer), (std::vector<int32_t>{-1, 2, 3}));
}

TEST(IntegerObjectList, ExtractObjectNotifiesTheDeletion) {
    int alive = 0;
    IntegerObjectList list(true);
    list.AddObject(1, new Tracked(alive));
    list.AddObject(2, new Tracked(alive));
    Recorder recorder;
    list.AddChangeHandler(recorder.Handler());
    // ExtractObject sends Deleted for index 0. The unique_ptr takes the object and destroys it at
    // scope end.
    std::unique_ptr<Object> extracted(list.ExtractObject(0));
    EXPECT_EQ(recorder.calls, (std::vector<std::pair<int, ListChange>>{{0, ListChange::Deleted}}));
    EXPECT_EQ(alive, 2);
    EXPECT_EQ(ItemsOf(list), (std::vector<int32_t>{2}));
}

/*
 * Drives a doubly linked list with a cursor through its moves, indexed access, insertion, erasure,
 * sorting, printing and self-check. Small helpers build lists with predictable ids and read them
 * back as vectors, so a test states the expected order as plain numbers. Reading a list back moves
 * its cursor, and many steps depend on where the step before left it, so the order of calls within
 * a test matters. Other tests reach through the access struct to cut or bend links, look at the
 * outcome, and put the links back before the list goes.
 */
#include "containers/lin_list.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "support/expect_error.h"

namespace quillon {

// Reaches the links and the cursor, to corrupt a list on purpose or to see where
// its cursor stands. Every corruption is undone before the list is destroyed.
struct LinListTestAccess {
    // These accessors return references to the list's own fields, so a test can assign through
    // them as well as read: `Access::item_count(l)--` changes the count stored in the list itself.
    static ListNode*& first(LinList& l) { return l.first; }
    static ListNode*& last(LinList& l) { return l.last; }
    static int& item_count(LinList& l) { return l.item_count; }
    static ListNode*& current(LinList& l) { return l.current; }
    static int& current_index(LinList& l) { return l.current_index; }
};

namespace {

using Access = LinListTestAccess;

// A two-dimensional item whose MBR is derived from its id; `tag` tells equal ids apart.
ListItem* make_item(int id, int tag = 0) {
    // Dimension 2 gives four MBR values, a lower and an upper bound per axis or any other pairing,
    // as the tests rely just on the numbers: id 3 gets 30, 31, 32, 33. The tests don't delete an
    // item after inserting it; the list gives it up on erase or on its own destruction.
    auto* item = new ListItem(2);
    item->id = id;
    item->level = tag;
    for (int i = 0; i < 4; i++) item->mbr[i] = static_cast<float>(id * 10 + i);
    return item;
}

// The list from first to last, each item as id*10 + tag, checking the MBR on the way.
std::vector<int> forward(LinList& l) {
    // The walk runs off the end, so the list has no current element afterwards. A test that needs
    // a cursor has to set it again with get or a move. The tag must stay within 0 to 9 for id*10 +
    // tag to be unambiguous.
    std::vector<int> out;
    for (ListItem* it = l.move_to_first(); it != nullptr; it = l.move_to_next()) {
        EXPECT_EQ(it->mbr[3], static_cast<float>(it->id * 10 + 3)) << "item " << it->id << " lost its MBR";
        out.push_back(it->id * 10 + it->level);
    }
    return out;
}

std::vector<int> backward(LinList& l) {
    // Each item goes in at the front of the vector, so a walk from last to first still yields
    // first-to-last order and can be compared directly with the result of forward.
    std::vector<int> out;
    for (ListItem* it = l.move_to_last(); it != nullptr; it = l.move_to_prev())
        out.insert(out.begin(), it->id * 10 + it->level);
    return out;
}

std::vector<int> ids(LinList& l) {
    // Both walks must agree before the ids are trusted, since a broken prev link would not show in
    // a forward walk. A mismatch is recorded as a failure, but the ids are still returned.
    EXPECT_EQ(forward(l), backward(l)) << "prev links disagree with next links";
    std::vector<int> out;
    for (ListItem* it = l.move_to_first(); it != nullptr; it = l.move_to_next()) out.push_back(it->id);
    return out;
}

std::string check_output(const LinList& l) {
    ::testing::internal::CaptureStderr();
    // check reports on stderr rather than by a return value, so its captured text is the result:
    // an empty string means that it found nothing wrong.
    l.check();
    return ::testing::internal::GetCapturedStderr();
}

// A list whose element at index i has id i.
void fill(LinList& l, int n) {
    // insert puts an item at the front, so the ids go in from high to low: n = 3 inserts 2, 1, 0
    // and leaves 0, 1, 2. The list has no current element afterwards.
    for (int id = n - 1; id >= 0; id--) l.insert(make_item(id));
}

ListNode* node_at(LinList& l, int i) {
    // Follows the next links directly instead of calling get, so the cursor stays where it is. The
    // index must be below the number of nodes, because the links are followed without a null
    // check.
    ListNode* node = Access::first(l);
    while (i-- > 0) node = node->next;
    return node;
}

TEST(LinListTest, InsertPutsTheNewestFirst) {
    LinList l;
    EXPECT_EQ(l.move_to_first(), nullptr);
    EXPECT_EQ(l.move_to_last(), nullptr);
    EXPECT_EQ(l.get(0), nullptr);
    EXPECT_EQ(Access::current_index(l), -1);
    for (int id : {1, 2, 3}) l.insert(make_item(id));
    EXPECT_EQ(l.count(), 3);
    EXPECT_EQ(l.move_to_first()->id, 3);
    EXPECT_EQ(l.move_to_last()->id, 1);
    EXPECT_EQ(l.get(0)->id, 3);
    EXPECT_EQ(l.get(2)->id, 1);
    // get(2) left the cursor on the last of three elements, so this step runs off the end and
    // drops the cursor. The second call then starts with no current element and must return null
    // as well.
    EXPECT_EQ(l.move_to_next(), nullptr);
    EXPECT_EQ(l.move_to_next(), nullptr) << "no current element any more";
    EXPECT_EQ(l.move_to_first()->id, 3);
    EXPECT_EQ(l.move_to_prev(), nullptr);
    EXPECT_EQ(Access::current_index(l), -1);
    // Gives the list a current element, so that the checks after the insert show the cursor being
    // cleared and not merely still unset.
    l.get(1);
    l.insert(make_item(4));
    EXPECT_EQ(Access::current(l), nullptr) << "insert clears the cursor";
    EXPECT_EQ(Access::current_index(l), -1);
    EXPECT_EQ(ids(l), (std::vector<int>{4, 3, 2, 1}));
}

// Each step is run with the links that a wrong starting point would need cut, so a
// walk from anywhere but the nearest node ends in the inconsistency error.
TEST(LinListTest, IndexAccessStartsFromTheNearestNode) {
    LinList l;
    fill(l, 7);
    // Takes the addresses of link fields, nulls those links during a single get, then writes the
    // saved values back. The cursor survives from one call to the next, so the steps below form a
    // chain: each expectation assumes the index reached by the step before it, and reordering them
    // changes which starting point is nearest.
    auto get_without = [&](int i, std::vector<ListNode**> links) {
        std::vector<ListNode*> saved;
        for (ListNode** link : links) saved.push_back(*link), *link = nullptr;
        ListItem* item = l.get(i);
        for (size_t k = 0; k < links.size(); k++) *links[k] = saved[k];
        return item;
    };
    ListNode* n0 = node_at(l, 0);
    ListNode* n3 = node_at(l, 3);
    ListNode* n6 = node_at(l, 6);
    EXPECT_EQ(get_without(2, {&n6->prev})->id, 2);             // no cursor, 2 < 7/2: from first
    EXPECT_EQ(get_without(3, {&n0->next, &n6->prev})->id, 3);  // one step on from the cursor
    EXPECT_EQ(get_without(6, {&n3->next})->id, 6);             // 6-3 > 7-1-6: from last
    EXPECT_EQ(get_without(0, {&n6->prev})->id, 0);             // 6-0 > 0: from first
    EXPECT_EQ(get_without(4, {&n3->next})->id, 4);             // 4-0 > 7-1-4: from last
    EXPECT_EQ(get_without(2, {&n0->next})->id, 2);             // 4-2 > 2 fails: back from the cursor
    EXPECT_EQ(get_without(5, {&n3->next})->id, 5);             // 5-2 > 7-1-5: from last
    EXPECT_EQ(get_without(2, {&n3->prev})->id, 2);             // 5-2 > 2: from first
    EXPECT_EQ(get_without(4, {&n6->prev})->id, 4);             // 4-2 > 7-1-4 fails: on from the cursor
    EXPECT_EQ(l.get(6)->id, 6);
    EXPECT_EQ(l.move_to_next(), nullptr);                          // no cursor now
    EXPECT_EQ(get_without(3, {&n0->next})->id, 3);             // 3 < 7/2 fails: from last
    EXPECT_EQ(Access::current_index(l), 3);

    // The fixed seed makes the sequence repeatable. Each get starts from the cursor left by the
    // previous one, so random targets try many pairs of old and new index; fill makes id and index
    // equal, which gives the expected value directly.
    std::mt19937 rng(7);
    for (int step = 0; step < 200; step++) {
        int i = static_cast<int>(rng() % 7);
        ASSERT_EQ(l.get(i)->id, i) << "seed 7, step " << step;
        ASSERT_EQ(Access::current_index(l), i);
    }
}

TEST(LinListTest, GetOutsideTheListKeepsTheCursor) {
    LinList l;
    fill(l, 5);
    l.get(2);
    EXPECT_EQ(l.get(5), nullptr);
    EXPECT_EQ(l.get(-1), nullptr);
    EXPECT_EQ(Access::current_index(l), 2);
    // Checks the current node as well as its index: moving on from index 2 has to reach id 3,
    // which it would not if a failed get had disturbed the node.
    EXPECT_EQ(l.move_to_next()->id, 3);
}

TEST(LinListTest, EraseChoosesTheNextCursor) {
    struct Case {
        int size;
        int erase_at;
        int cursor_id;  // -1: no current element
        int cursor_index;
    };
    const Case cases[] = {
        {5, 2, 3, 2},   // middle: the following element takes the place
        {5, 0, 1, 0},   // first: the new first
        {5, 4, -1, -1}, // last: none
        {2, 1, -1, -1},
        {1, 0, -1, -1}, // only element
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.size << " erase " << c.erase_at);
        LinList l;
        fill(l, c.size);
        l.get(c.erase_at);
        EXPECT_TRUE(l.erase_current());
        EXPECT_EQ(l.count(), c.size - 1);
        EXPECT_EQ(Access::current_index(l), c.cursor_index);
        if (c.cursor_id < 0) {
            EXPECT_EQ(Access::current(l), nullptr);
            EXPECT_EQ(l.move_to_next(), nullptr);
        } else {
            // With first nulled, a get that walked from the head could not find the element. The
            // call must therefore be answered from the cursor that erase_current left, which
            // proves that its node and its index agree.
            ListNode* saved = Access::first(l);
            Access::first(l) = nullptr;  // the hit must not walk
            ListItem* here = l.get(c.cursor_index);
            Access::first(l) = saved;
            ASSERT_NE(here, nullptr);
            EXPECT_EQ(here->id, c.cursor_id);
        }
        std::vector<int> expected;
        for (int id = 0; id < c.size; id++)
            if (id != c.erase_at) expected.push_back(id);
        EXPECT_EQ(ids(l), expected);
        EXPECT_EQ(check_output(l), "");
        // Erasing the sole element must clear both end pointers, and a further erase has no
        // current element to remove, so it returns false.
        if (c.size == 1) {
            EXPECT_EQ(Access::first(l), nullptr);
            EXPECT_EQ(Access::last(l), nullptr);
            EXPECT_FALSE(l.erase_current());
        }
    }
}

TEST(LinListTest, ErasingFromTheFrontEmptiesTheList) {
    LinList l;
    fill(l, 4);
    EXPECT_FALSE(l.erase_current()) << "no current element after insert";
    for (int id = 0; id < 4; id++) {
        ASSERT_EQ(l.move_to_first()->id, id);
        ASSERT_TRUE(l.erase_current());
    }
    EXPECT_EQ(l.count(), 0);
    EXPECT_EQ(l.move_to_first(), nullptr);
    EXPECT_FALSE(l.erase_current());
    EXPECT_EQ(check_output(l), "");
}

TEST(LinListTest, CheckOfAConsistentListPrintsNothing) {
    for (int n : {0, 1, 2, 7}) {
        LinList l;
        fill(l, n);
        // Puts the cursor in the middle, so check also runs on a list with a current element. For
        // n = 0 the index is already outside the list and no cursor is set.
        l.get(n / 2);
        EXPECT_EQ(check_output(l), "") << n;
    }
}

TEST(LinListTest, CheckReportsEachInconsistency) {
    // A node that belongs to no list, used as a wrong target for prev or last. It is declared
    // outside the loop, so it outlives each list built there.
    ListNode stray;
    struct Case {
        const char* name;
        int size;
        std::function<void(LinList&)> corrupt;
        // The complete stderr text, compared exactly, so an extra report fails the case too. In
        // the anz messages the first number is the count of nodes found and the second the stored
        // count: three nodes with the count lowered by one give "3 != 2".
        std::string message;
    };
    const Case cases[] = {
        {"anz one low", 3, [](LinList& l) { Access::item_count(l)--; }, "LinList::check: anz (3 != 2) passt nicht"},
        {"anz one low, one element", 1, [](LinList& l) { Access::item_count(l)--; },
         "LinList::check: anz (1 != 0) passt nicht"},
        {"anz one high", 3, [](LinList& l) { Access::item_count(l)++; }, "LinList::check: anz (3 != 4) passt nicht"},
        {"prev link", 4, [](LinList& l) { node_at(l, 2)->prev = node_at(l, 0); },
         "LinList::check: Rueckwaertsverkettung fehlerhaft"},
        {"head prev", 2, [&](LinList& l) { Access::first(l)->prev = &stray; },
         "LinList::check: Listenkopf.prev ungleich NULL"},
        {"last", 3, [](LinList& l) { Access::last(l) = node_at(l, 1); }, "LinList::check: last ungleich Listenende"},
        {"empty with last", 0, [&](LinList& l) { Access::last(l) = &stray; },
         "LinList::check: first == NULL, last != NULL"},
        {"empty with anz", 0, [](LinList& l) { Access::item_count(l) = 2; }, "LinList::check: first == NULL, anz != 0"},
        {"empty with both", 0,
         [&](LinList& l) {
             Access::last(l) = &stray;
             Access::item_count(l) = 1;
         },
         "LinList::check: first == NULL, last != NULLLinList::check: first == NULL, anz != 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinList l;
        fill(l, c.size);
        // Saved so the list can be repaired before it is destroyed.
        ListNode* first = Access::first(l);
        ListNode* last = Access::last(l);
        int item_count = Access::item_count(l);
        std::vector<ListNode*> prevs;
        // Records the prev links in next order. None of the corruptions touches a next link, so
        // the repair loop below meets the same nodes in the same order and can hand each its saved
        // value back by position.
        for (ListNode* n = first; n != nullptr; n = n->next) prevs.push_back(n->prev);
        c.corrupt(l);
        EXPECT_EQ(check_output(l), c.message);
        Access::first(l) = first;
        Access::last(l) = last;
        Access::item_count(l) = item_count;
        size_t k = 0;
        for (ListNode* n = first; n != nullptr; n = n->next) n->prev = prevs[k++];
        EXPECT_EQ(check_output(l), "");
    }
}

TEST(LinListTest, SortedInsertPutsANewItemBeforeEqualIds) {
    struct Case {
        bool ascending;
        std::vector<int> expected;  // id*10 + insertion number
    };
    const Case cases[] = {
        {true, {12, 34, 33, 51}},
        {false, {51, 34, 33, 12}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ascending);
        OrderedLinList l;
        EXPECT_TRUE(l.ascending);
        // The direction is set while the list is still empty, so each sorted_insert finds the list
        // already in the order it is to keep.
        l.ascending = c.ascending;
        int tag = 0;
        for (int id : {5, 1, 3, 3}) {
            // Sets a cursor for sorted_insert to clear; in the first round the list is empty and
            // this does nothing. The items go in as 51, 12, 33, 34, so the second item with id 3
            // must land ahead of the first in either direction.
            l.get(0);
            l.sorted_insert(make_item(id, ++tag));
            EXPECT_EQ(Access::current_index(l), -1);
            EXPECT_EQ(Access::current(l), nullptr);
        }
        EXPECT_EQ(l.count(), 4);
        EXPECT_EQ(forward(l), c.expected);
        EXPECT_EQ(backward(l), c.expected);
        EXPECT_EQ(check_output(l), "");
    }
}

TEST(LinListTest, SortOrdersByIdInBothDirections) {
    OrderedLinList l;
    l.sort(true);  // an empty list is fine
    EXPECT_EQ(l.count(), 0);
    const int inserted[] = {4, 1, 3, -2, 5, 1, 0};
    // The tag is derived from the id so that the later check can tell whether an item's fields
    // moved together. Negative ids get 9 because -2 % 10 is -2 in C++. Both items with id 1 carry
    // tag 1, so their order relative to each other is not tested.
    for (int id : inserted) l.insert(make_item(id, id < 0 ? 9 : id % 10));
    l.get(3);
    l.sort(true);
    EXPECT_TRUE(l.ascending);
    EXPECT_EQ(Access::current_index(l), -1);
    EXPECT_EQ(ids(l), (std::vector<int>{-2, 0, 1, 1, 3, 4, 5}));
    l.sort(false);
    EXPECT_FALSE(l.ascending);
    EXPECT_EQ(ids(l), (std::vector<int>{5, 4, 3, 1, 1, 0, -2}));
    for (ListItem* it = l.move_to_first(); it != nullptr; it = l.move_to_next())
        EXPECT_EQ(it->level, it->id < 0 ? 9 : it->id % 10) << "items move whole";
    // The direction set by sort also rules later ordered inserts.
    l.sorted_insert(make_item(2, 2));
    EXPECT_EQ(ids(l), (std::vector<int>{5, 4, 3, 2, 1, 1, 0, -2}));
    EXPECT_EQ(check_output(l), "");
}

TEST(LinListTest, PrintShowsIdAndTheFirstFourMbrValues) {
    LinList l;
    // A one-dimensional item sets just two MBR values, yet print is expected to show four columns,
    // with zeros in the last two. It is inserted first and therefore printed second.
    auto* flat = new ListItem(1);
    flat->id = 7;
    flat->mbr[0] = 1.5f;
    flat->mbr[1] = 2.0f;
    l.insert(flat);
    l.insert(make_item(3));
    ::testing::internal::CaptureStdout();
    l.print();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "3 30.000000 31.000000 32.000000 33.000000\n"
              "7 1.500000 2.000000 0.000000 0.000000\n");
}

// Items a list lets go come back from make_list_item: cleared, and with room for the
// dimension asked for even when the items kept were made for a smaller one.
TEST(LinListTest, ItemsComeBackClearedWithRoomForTheirDimension) {
    // The dimensions go up, down and up again, so a released item may be too small or larger than
    // needed for the next round. That is why the capacity is checked with at least 2 * dims and
    // not for equality. The inner block destroys the list, releasing its items before the next
    // dimension starts.
    for (int dims : {1, 3, 2, 8}) {
        SCOPED_TRACE("dimension " + std::to_string(dims));
        {
            LinList l;
            for (int id = 1; id <= 40; id++) {
                ListItem* item = make_list_item(dims);
                ASSERT_EQ(item->dimension, dims);
                ASSERT_EQ(item->id, 0);
                ASSERT_EQ(item->level, 0);
                ASSERT_GE(item->mbr_floats, 2 * dims);
                for (int k = 0; k < 2 * dims; k++) item->mbr[k] = static_cast<float>(id * 100 + k);
                item->id = id;
                item->level = dims;
                l.insert(item);
            }
            // Erased items go back while the list lives; the others when it goes.
            for (int i = 0; i < 10; i++) {
                // The list runs from id 40 down to 1, so index 3 first holds 37. Each erase moves
                // the following element into that place, so ten rounds at the same index remove
                // ids 37 to 28.
                ASSERT_NE(l.get(3), nullptr);
                ASSERT_TRUE(l.erase_current());
            }
            ASSERT_EQ(l.count(), 30);
            int expected = 40;
            for (ListItem* it = l.move_to_first(); it != nullptr; it = l.move_to_next(), expected--) {
                if (expected == 37) expected -= 10;  // positions 3 to 12 were erased: ids 37 .. 28
                ASSERT_EQ(it->id, expected);
                for (int k = 0; k < 2 * dims; k++) ASSERT_EQ(it->mbr[k], static_cast<float>(expected * 100 + k));
            }
        }
    }
}

TEST(LinListFailureTest, GetOnABrokenChain) {
    LinList l;
    fill(l, 6);
    ListNode* n1 = node_at(l, 1);
    ListNode* n2 = n1->next;
    // fill leaves no cursor and 2 < 6/2, so get(2) starts at first and meets the cut right after
    // index 1. The link is restored afterwards, and the same get then succeeds, showing that the
    // list remains usable after the error.
    n1->next = nullptr;
    EXPECT_TRUE(testing_support::throws_error([&] { l.get(2); }, ErrorKind::inconsistent,
                                              "^LinList::get: List seems to be inkonsistent$"));
    n1->next = n2;
    EXPECT_EQ(l.get(2)->id, 2);
}

}  // namespace
}  // namespace quillon

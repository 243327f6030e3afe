/*
 * Checks a doubly linked list that has two sentinel nodes, a built-in cursor and elements it
 * doesn't own. The tests drive it through the list_* functions, then read its links, cursor and
 * count directly, so they depend on the structure's layout as well as its results. Adding, walking
 * and removing all share the one cursor, and most of the cases settle where it stands afterwards.
 * The status codes seen here are 0 for success, 1 for a null handle, 2 for no memory and 3 for
 * nothing to remove.
 */
#include "frames/list.h"

#include <gtest/gtest.h>
#include <stddef.h>

#include <vector>

#include "frames/alloc_hooks.h"

namespace {

class ListTest : public ::testing::Test {
  protected:
    void SetUp() override {
        frames_test_reset();
        list = list_create();
        // A fatal failure in SetUp keeps the test body from running, so the tests may use list
        // without checking it.
        ASSERT_NE(list, nullptr);
    }
    void TearDown() override {
        // A test that destroys the list itself must set the pointer to null, or it would be
        // destroyed twice.
        if (list != nullptr) {
            EXPECT_EQ(list_destroy(list), 0);
        }
        frames_test_reset();
    }

    // Adds elements 0..n-1 (pointers into values).
    void fill(int n) {
        // An element is known by its address, since the ints all stay 0. n may be at most 16, the
        // size of values. A failed ASSERT leaves only this helper, not the test that called it.
        for (int i = 0; i < n; ++i) ASSERT_EQ(list_add_tail(list, &values[i]), 0);
    }

    // Elements from head to tail, following the links; also checks the back links.
    std::vector<void*> contents() const {
        // Walks the raw links instead of calling list_first and list_next, because those move the
        // cursor that many tests check afterwards.
        std::vector<void*> out;
        // Starts at the head sentinel, so the first node's back link is checked as well. On an
        // empty list the loop is skipped and tail.prev must be head.
        const list_node_t* prev = &list->head;
        for (const list_node_t* n = list->head.next; n != &list->tail; n = n->next) {
            EXPECT_EQ(n->prev, prev) << "broken back link";
            out.push_back(n->data);
            prev = n;
        }
        EXPECT_EQ(list->tail.prev, prev) << "tail does not point at the last node";
        EXPECT_EQ(out.size(), list->count) << "count does not match the nodes";
        return out;
    }

    // Index of the cursor's node, -1 for head, -2 for tail.
    int cursorIndex() const {
        if (list->cursor == &list->head) return -1;
        if (list->cursor == &list->tail) return -2;
        // The distance from the start of values is the element's index, so this holds only while
        // the cursor's node points into that array.
        return static_cast<int>(static_cast<int*>(list->cursor->data) - values);
    }

    // The state of an empty list: the sentinels link to each other, and each one's outer link
    // points to itself, so neither end has a null link.
    void expectEmptyLinks() const {
        EXPECT_EQ(list->count, 0u);
        EXPECT_EQ(list->head.prev, &list->head);
        EXPECT_EQ(list->head.next, &list->tail);
        EXPECT_EQ(list->tail.prev, &list->head);
        EXPECT_EQ(list->tail.next, &list->tail);
        EXPECT_EQ(list->head.data, nullptr);
        EXPECT_EQ(list->tail.data, nullptr);
        EXPECT_EQ(list->cursor, &list->head);
    }

    list_t* list = nullptr;
    // Backing storage for elements; the list holds pointers to these slots, never copies of them.
    int values[16] = {};
};

// Field order is part of the module's contract.
static_assert(offsetof(list_node_t, prev) < offsetof(list_node_t, next));
static_assert(offsetof(list_node_t, next) < offsetof(list_node_t, data));
static_assert(offsetof(list_t, head) < offsetof(list_t, tail));
static_assert(offsetof(list_t, tail) < offsetof(list_t, cursor));
static_assert(offsetof(list_t, cursor) < offsetof(list_t, count));
static_assert(sizeof(list_t::count) == 4);

TEST_F(ListTest, NewListHasLinkedSentinelsAndCursorOnHead) {
    expectEmptyLinks();
}

// Runs without the fixture, as it needs no list. Functions with a status return 1, those that
// return an element give null.
TEST(List, NullHandleIsRefused) {
    EXPECT_EQ(list_destroy(nullptr), 1);
    int x = 0;
    EXPECT_EQ(list_add_tail(nullptr, &x), 1);
    EXPECT_EQ(list_remove_all(nullptr), 1);
    EXPECT_EQ(list_first(nullptr), nullptr);
    EXPECT_EQ(list_next(nullptr), nullptr);
    EXPECT_EQ(list_remove(nullptr), 1);
}

TEST_F(ListTest, AddTailAppendsAndMovesCursorOnlyFromSentinel) {
    ASSERT_EQ(list_add_tail(list, &values[0]), 0);
    EXPECT_EQ(cursorIndex(), 0) << "cursor on head moves to the new node";
    ASSERT_EQ(list_add_tail(list, &values[1]), 0);
    EXPECT_EQ(cursorIndex(), 0) << "cursor on an element node stays";
    EXPECT_EQ(contents(), (std::vector<void*>{&values[0], &values[1]}));

    // Set by hand to put the cursor on the tail sentinel before adding.
    list->cursor = &list->tail;
    ASSERT_EQ(list_add_tail(list, &values[2]), 0);
    EXPECT_EQ(cursorIndex(), 2) << "cursor on tail moves to the new node";
    EXPECT_EQ(list->count, 3u);
}

TEST_F(ListTest, AddTailAcceptsNullElement) {
    // A stored null looks the same as "no element" when returned by list_first, so the count and
    // the cursor have to prove that the node exists.
    ASSERT_EQ(list_add_tail(list, nullptr), 0);
    EXPECT_EQ(list->count, 1u);
    EXPECT_EQ(list_first(list), nullptr);
    EXPECT_EQ(list->cursor, list->head.next) << "the cursor still moved to the node";
}

TEST_F(ListTest, FirstAndNextWalkAllElements) {
    fill(4);
    std::vector<void*> walked;
    // The loop stops at the first null returned, so this way of walking suits only lists without
    // null elements.
    for (void* e = list_first(list); e != nullptr; e = list_next(list)) walked.push_back(e);
    EXPECT_EQ(walked, contents());
    EXPECT_EQ(walked.size(), 4u);
}

TEST_F(ListTest, FirstAndNextOnEmptyListKeepCursor) {
    EXPECT_EQ(list_first(list), nullptr);
    EXPECT_EQ(list->cursor, &list->head);
    EXPECT_EQ(list_next(list), nullptr);
    EXPECT_EQ(list->cursor, &list->head);
}

TEST_F(ListTest, NextAtLastElementReturnsNullAndKeepsCursor) {
    fill(3);
    list_first(list);
    EXPECT_EQ(list_next(list), &values[1]);
    EXPECT_EQ(list_next(list), &values[2]);
    EXPECT_EQ(list_next(list), nullptr);
    EXPECT_EQ(cursorIndex(), 2);
    // A second call at the end gives the same answer, so running past the last element never wraps
    // round or loses the position.
    EXPECT_EQ(list_next(list), nullptr);
    EXPECT_EQ(cursorIndex(), 2);
}

TEST_F(ListTest, NextFromSentinels) {
    fill(2);
    list->cursor = &list->head;
    EXPECT_EQ(list_next(list), &values[0]) << "from head, next is the first element";
    list->cursor = &list->tail;
    EXPECT_EQ(list_next(list), nullptr);
    EXPECT_EQ(list->cursor, &list->tail);
}

TEST_F(ListTest, RemoveMovesCursorAsStated) {
    struct Case {
        const char* name;
        int size;
        int removeAt;  // index of the cursor's node
        std::vector<int> left;
        int cursorAfter;  // -1 head
    };
    // After a removal the cursor goes to the previous node, or to the new first node if the first
    // was removed, or to head if nothing is left. Taking 1 out of 0, 1, 2 leaves it on 0; taking
    // out 0 leaves it on 1.
    const std::vector<Case> cases{
            {"only element", 1, 0, {}, -1},       {"first of three", 3, 0, {1, 2}, 1},
            {"middle of three", 3, 1, {0, 2}, 0}, {"last of three", 3, 2, {0, 1}, 1},
            {"first of two", 2, 0, {1}, 1},       {"last of two", 2, 1, {0}, 0},
    };
    for (const auto& c : cases) {
        // All rows share the fixture's list, so what the row before left behind is cleared first.
        ASSERT_EQ(list_remove_all(list), 0);
        fill(c.size);
        list_first(list);
        // From index 0, removeAt steps bring the cursor to the node to be removed.
        for (int i = 0; i < c.removeAt; ++i) list_next(list);
        ASSERT_EQ(cursorIndex(), c.removeAt) << "case " << c.name;

        EXPECT_EQ(list_remove(list), 0) << "case " << c.name;
        std::vector<void*> expected;
        for (int i : c.left) expected.push_back(&values[i]);
        EXPECT_EQ(contents(), expected) << "case " << c.name;
        EXPECT_EQ(cursorIndex(), c.cursorAfter) << "case " << c.name;
    }
}

TEST_F(ListTest, RemoveAfterFirstOnOneElementLeavesEmptyListWithCursorOnHead) {
    fill(1);
    EXPECT_EQ(list_first(list), &values[0]);
    EXPECT_EQ(list_remove(list), 0);
    expectEmptyLinks();
    // The emptied list works as a new one.
    ASSERT_EQ(list_add_tail(list, &values[5]), 0);
    EXPECT_EQ(cursorIndex(), 5);
}

TEST_F(ListTest, RemoveWithNothingToRemove) {
    EXPECT_EQ(list_remove(list), 3) << "empty list";
    fill(2);
    // The sentinels hold no element and must not be unlinked, even though the list has two
    // elements at this point.
    list->cursor = &list->head;
    EXPECT_EQ(list_remove(list), 3) << "cursor on head";
    list->cursor = &list->tail;
    EXPECT_EQ(list_remove(list), 3) << "cursor on tail";
    EXPECT_EQ(contents().size(), 2u) << "nothing was removed";
}

TEST_F(ListTest, FirstThenRemoveTakesElementsInOrder) {
    fill(5);
    std::vector<void*> taken;
    // list_first puts the cursor back on the front before each removal, so the list drains from
    // the front. It returns null once the list is empty, which ends the loop.
    while (void* e = list_first(list)) {
        taken.push_back(e);
        ASSERT_EQ(list_remove(list), 0);
    }
    ASSERT_EQ(taken.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(taken[i], &values[i]);
    expectEmptyLinks();
}

TEST_F(ListTest, RemovingFirstDuringWalkLandsOnNewFirst) {
    fill(6);
    // Drop the even elements during one walk.
    std::vector<void*> visited;
    for (void* e = list_first(list); e != nullptr; e = list_next(list)) {
        visited.push_back(e);
        // Later removals put the cursor on the previous node, so nothing more is skipped: with 2
        // removed it stands on 1 and the next is 3; with 4 removed it stands on 3 and the next is
        // 5.
        if ((static_cast<int*>(e) - values) % 2 == 0) {
            ASSERT_EQ(list_remove(list), 0);
        }
    }
    // Removing the first node puts the cursor on the new first node, which the next list_next
    // then skips: 0 removed -> cursor on 1 -> next is 2.
    EXPECT_EQ(visited,
              (std::vector<void*>{&values[0], &values[2], &values[3], &values[4], &values[5]}));
    EXPECT_EQ(contents(), (std::vector<void*>{&values[1], &values[3], &values[5]}));
}

TEST_F(ListTest, RemoveAllRelinksAsNew) {
    fill(4);
    // Moves the cursor to the second element, so that its return to head is a visible change.
    list_first(list);
    list_next(list);
    EXPECT_EQ(list_remove_all(list), 0);
    expectEmptyLinks();
    EXPECT_EQ(values[0], 0) << "elements are not touched";
    EXPECT_EQ(list_remove_all(list), 0) << "an empty list empties again";
    expectEmptyLinks();
}

TEST_F(ListTest, DestroyReleasesNodesNotElements) {
    // Heap elements: ASan reports a double release if destroy freed them, a leak if nodes stay.
    std::vector<int*> elems;
    for (int i = 0; i < 3; ++i) {
        elems.push_back(new int(i));
        ASSERT_EQ(list_add_tail(list, elems.back()), 0);
    }
    EXPECT_EQ(list_destroy(list), 0);
    // Stops TearDown from destroying the list a second time.
    list = nullptr;
    for (int* e : elems) delete e;
}

TEST_F(ListTest, AddTailWithoutMemoryLeavesListUnchanged) {
    fill(2);
    // Fails one node allocation. The add must then return 2 with links, count and cursor as they
    // were.
    frames_test_fail_next_allocations(FRAMES_ALLOC_NODE, 1);
    EXPECT_EQ(list_add_tail(list, &values[2]), 2);
    EXPECT_EQ(contents(), (std::vector<void*>{&values[0], &values[1]}));
    EXPECT_EQ(cursorIndex(), 0);
    EXPECT_EQ(list_add_tail(list, &values[2]), 0) << "only the injected allocation fails";
    EXPECT_EQ(list->count, 3u);
}

TEST_F(ListTest, AddTailWithoutMemoryOnEmptyListKeepsCursorOnHead) {
    frames_test_fail_next_allocations(FRAMES_ALLOC_NODE, 1);
    EXPECT_EQ(list_add_tail(list, &values[0]), 2);
    expectEmptyLinks();
}

// Stays outside the fixture, whose SetUp would use up a list allocation of its own. For the same
// reason the hooks are reset by hand at the end.
TEST(List, CreateWithoutMemoryGivesNull) {
    frames_test_fail_next_allocations(FRAMES_ALLOC_LIST, 1);
    EXPECT_EQ(list_create(), nullptr);
    list_t* list = list_create();
    EXPECT_NE(list, nullptr) << "only the injected allocation fails";
    EXPECT_EQ(list_destroy(list), 0);
    frames_test_reset();
}

}  // namespace

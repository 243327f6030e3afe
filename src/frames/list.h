#pragma once

#include <stdint.h>

// A doubly linked list of untyped element pointers with two sentinels and a cursor. It owns its
// nodes, never its elements, and is not thread-safe.
//
// Results: 0 success, 1 null handle, 2 no memory, 3 nothing to remove.

struct list_node_t {
    list_node_t* prev;
    list_node_t* next;
    void* data;
};

struct list_t {
    list_node_t head;  // prev -> head, next -> first node (tail when empty)
    list_node_t tail;  // prev -> last node (head when empty), next -> tail
    list_node_t* cursor;
    uint32_t count;
};

list_t* list_create(void);
int list_destroy(list_t* list);
// Appends after the last node; a cursor on a sentinel moves to the new node.
int list_add_tail(list_t* list, void* data);
int list_remove_all(list_t* list);
// Moves the cursor to the first node and returns its element; null (cursor kept) when empty.
void* list_first(list_t* list);
// Moves the cursor one node on and returns its element; null (cursor kept) when empty or when
// the cursor is on the last node.
void* list_next(list_t* list);
// Removes the cursor's node (not its element); the cursor moves to the predecessor, or, when that
// is head, on to the new first node (head again when the list is now empty). 3 when the list is
// empty or the cursor is on a sentinel.
int list_remove(list_t* list);

// Keeps untyped elements in nodes linked between two sentinels embedded in list_t, so adding and
// removing need no special case for the links at the ends. One cursor per list serves both walking
// and removal: list_first or list_next places it, list_remove acts on it. It rests on head while
// the list is empty and on a real node otherwise.
#define LOG_TAG "list"
#include "frames/list.h"

#include <stdlib.h>
#include <utils/Log.h>

#include "frames/alloc_internal.h"

namespace {

// The links hold the addresses of the sentinels inside this list_t, so it must not be copied or
// moved by value.
void link_empty(list_t* list) {
    list->head.prev = &list->head;
    list->head.next = &list->tail;
    list->head.data = nullptr;
    list->tail.prev = &list->head;
    list->tail.next = &list->tail;
    list->tail.data = nullptr;
    list->cursor = &list->head;
    list->count = 0;
}

// Leaves the sentinels pointing at freed nodes; the caller must relink or free the list next.
void free_nodes(list_t* list) {
    list_node_t* node = list->head.next;
    while (node != &list->tail) {
        list_node_t* next = node->next;
        free(node);
        node = next;
    }
}

bool is_sentinel(const list_t* list, const list_node_t* node) {
    return node == &list->head || node == &list->tail;
}

}  // namespace

list_t* list_create(void) {
    auto* list = static_cast<list_t*>(frames_internal::allocate(FRAMES_ALLOC_LIST, sizeof(list_t)));
    if (list == nullptr) return nullptr;
    link_empty(list);
    return list;
}

int list_destroy(list_t* list) {
    if (list == nullptr) return 1;
    free_nodes(list);
    free(list);
    return 0;
}

int list_add_tail(list_t* list, void* data) {
    if (list == nullptr) return 1;
    auto* node = static_cast<list_node_t*>(
            frames_internal::allocate(FRAMES_ALLOC_NODE, sizeof(list_node_t)));
    if (node == nullptr) return 2;
    list_node_t* last = list->tail.prev;
    node->prev = last;
    node->next = &list->tail;
    node->data = data;
    last->next = node;
    list->tail.prev = node;
    // Applies when the first node arrives, so that list_remove has a node to act on even without
    // list_first.
    if (is_sentinel(list, list->cursor)) list->cursor = node;
    list->count++;
    return 0;
}

int list_remove_all(list_t* list) {
    if (list == nullptr) return 1;
    free_nodes(list);
    link_empty(list);
    return 0;
}

void* list_first(list_t* list) {
    if (list == nullptr || list->count == 0) return nullptr;
    list->cursor = list->head.next;
    return list->cursor->data;
}

void* list_next(list_t* list) {
    if (list == nullptr || list->count == 0) return nullptr;
    list_node_t* next = list->cursor->next;
    // From tail, next is tail itself; from head, it is the first node.
    if (next == &list->tail) return nullptr;
    list->cursor = next;
    return next->data;
}

// With A, B, C and the cursor on B, removal leaves it on A, and list_next then gives C; removing A
// instead leaves it on B.
int list_remove(list_t* list) {
    if (list == nullptr) return 1;
    list_node_t* node = list->cursor;
    if (list->count == 0 || is_sentinel(list, node)) return 3;
    list_node_t* prev = node->prev;
    prev->next = node->next;
    node->next->prev = prev;
    free(node);
    list->count--;
    // head->next is the new first node, or tail when empty; an empty list keeps the cursor on head.
    if (prev == &list->head) {
        list->cursor = list->count != 0 ? list->head.next : &list->head;
    } else {
        list->cursor = prev;
    }
    return 0;
}

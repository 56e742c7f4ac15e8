// The one sequence container: a doubly linked list of untyped content pointers with a count, a byte total and a cursor.
// Owns its items (tracked heap); owns no contents except where a "remove" operation releases them. Never logs.
#include "util/LinkedList.h"

#include <cstring>

#include "util/Heap.h"

// Contents met by the releasing operations come from the tracked heap; a null content is simply skipped.
static void LinkedList_releaseContent(void* content)
{
    if (content != nullptr)
        HEAP_FREE(content);
}

// The item (unless its owner holds it) and then, when asked, its content: an item held inside its content is never
// read once the content has gone. The caller reads what it needs of the item first.
static void LinkedList_releaseItem(LinkedListItem* item, bool withContent)
{
    void* content = item->content;
    if (!item->held)
        HEAP_FREE(item);
    if (withContent)
        LinkedList_releaseContent(content);
}

LinkedList* LinkedList_create()
{
    auto* list = static_cast<LinkedList*>(HEAP_ALLOC(sizeof(LinkedList)));
    if (list != nullptr)
        LinkedList_initialize(list);
    return list;
}

void LinkedList_initialize(LinkedList* list)
{
    list->first = nullptr;
    list->last = nullptr;
    list->current = nullptr;
    list->count = 0;
    list->size = 0;
}

void LinkedList_empty(LinkedList* list)
{
    LinkedListItem* item = list->first;
    while (item != nullptr) {
        LinkedListItem* following = item->next;
        LinkedList_releaseItem(item, true);
        item = following;
    }
    LinkedList_initialize(list);
}

void LinkedList_free(LinkedList* list)
{
    LinkedList_empty(list);
    HEAP_FREE(list);
}

void LinkedList_freeNoContent(LinkedList* list)
{
    LinkedListItem* item = list->first;
    while (item != nullptr) {
        LinkedListItem* following = item->next;
        LinkedList_releaseItem(item, false);
        item = following;
    }
    HEAP_FREE(list);
}

// The byte total `size`: the two appends add the declared size, the unlink family (detach, remove and their "With"
// forms) subtracts it and LinkedList_empty resets it. removeHead, popTail and recycleHead leave it as it is, so the
// total means something only for lists that shrink through the unlink family or LinkedList_empty.
void LinkedList_append(LinkedList* list, void* content, int size)
{
    // A failed allocation has already been reported by the heap; the content is simply not added.
    auto* item = static_cast<LinkedListItem*>(HEAP_ALLOC(sizeof(LinkedListItem)));
    if (item != nullptr) {
        LinkedList_appendNoAlloc(list, content, item, size);
        item->held = 0;
    }
}

void LinkedList_appendNoAlloc(LinkedList* list, void* content, LinkedListItem* item, int size)
{
    item->held = 1;
    item->content = content;
    item->size = size;
    item->next = nullptr;
    item->prev = list->last;
    if (list->count == 0)
        list->first = item;
    else
        list->last->next = item;
    list->last = item;
    ++(list->count);
    list->size += size;
}

// Without a compare function a content matches its key by pointer identity.
static bool LinkedList_matches(LinkedListItem* item, void* key, ListCompare compare)
{
    return (compare == nullptr) ? (item->content == key) : (compare(item->content, key) != 0);
}

LinkedListItem* LinkedList_findItem(LinkedList* list, void* key, ListCompare compare)
{
    if (list->count == 0) // a stale cursor is never consulted on an empty list
        return nullptr;
    if (list->current != nullptr && LinkedList_matches(list->current, key, compare))
        return list->current;

    LinkedListItem* item = nullptr;
    while (LinkedList_next(list, &item) != nullptr) {
        if (LinkedList_matches(item, key, compare)) {
            list->current = item;
            return item;
        }
    }
    return nullptr; // not found: the cursor stays where it was
}

LinkedListItem* LinkedList_find(LinkedList* list, void* content)
{
    return LinkedList_findItem(list, content, nullptr);
}

LinkedListItem* LinkedList_next(LinkedList* list, LinkedListItem** position)
{
    *position = (*position == nullptr) ? list->first : (*position)->next;
    return *position;
}

LinkedListItem* LinkedList_previous(LinkedList* list, LinkedListItem** position)
{
    *position = (*position == nullptr) ? list->last : (*position)->prev;
    return *position;
}

int LinkedList_unlink(LinkedList* list, void* key, ListCompare compare, int release)
{
    LinkedListItem* savedCursor = list->current;
    LinkedListItem* item = LinkedList_findItem(list, key, compare);
    if (item == nullptr)
        return 0;

    if (item->prev == nullptr)
        list->first = item->next;
    else
        item->prev->next = item->next;
    if (item->next == nullptr)
        list->last = item->prev;
    else
        item->next->prev = item->prev;

    LinkedListItem* following = item->next;
    list->size -= item->size;
    LinkedList_releaseItem(item, release != 0);

    // The cursor stays valid: when it was on the removed item it moves to the one that followed.
    list->current = (savedCursor == item) ? following : savedCursor;
    --(list->count);
    return 1;
}

int LinkedList_detach(LinkedList* list, void* content)
{
    return LinkedList_unlink(list, content, nullptr, 0);
}

int LinkedList_detachWith(LinkedList* list, void* key, ListCompare compare)
{
    return LinkedList_unlink(list, key, compare, 0);
}

int LinkedList_remove(LinkedList* list, void* content)
{
    return LinkedList_unlink(list, content, nullptr, 1);
}

int LinkedList_removeWith(LinkedList* list, void* key, ListCompare compare)
{
    return LinkedList_unlink(list, key, compare, 1);
}

// Leaves `size` alone: lists that shrink from the head keep no meaningful byte total.
int LinkedList_removeHead(LinkedList* list)
{
    if (list->count == 0)
        return 0;
    LinkedListItem* head = list->first;
    if (list->current == head)
        list->current = head->next;
    if (list->last == head)
        list->last = nullptr;
    list->first = head->next;
    if (list->first != nullptr)
        list->first->prev = nullptr;
    LinkedList_releaseItem(head, true);
    --(list->count);
    return 0;
}

// Leaves `size` alone, like LinkedList_removeHead.
void* LinkedList_popTail(LinkedList* list)
{
    if (list->count == 0)
        return nullptr;
    LinkedListItem* tail = list->last;
    if (list->current == tail)
        list->current = tail->prev;
    if (list->first == tail)
        list->first = nullptr;
    list->last = tail->prev;
    if (list->last != nullptr)
        list->last->next = nullptr;
    void* content = tail->content;
    LinkedList_releaseItem(tail, false);
    --(list->count);
    return content;
}

// Drops the oldest entry and appends the newest by reusing the head item: a bounded list without allocation.
void LinkedList_recycleHead(LinkedList* list, void* content, int size)
{
    if (list->count == 0) {
        LinkedList_append(list, content, size);
        return;
    }
    LinkedListItem* item = list->first;
    LinkedList_releaseContent(item->content);
    item->content = content;
    item->size = size;
    if (list->count == 1)
        return;

    if (list->current == item)
        list->current = item->next;
    list->first = item->next;
    list->first->prev = nullptr;
    item->prev = list->last;
    list->last->next = item;
    list->last = item;
    item->next = nullptr;
}

int LinkedList_intCompare(void* content, void* key)
{
    return *static_cast<int*>(content) == *static_cast<int*>(key);
}

int LinkedList_stringCompare(void* content, void* key)
{
    return strcmp(static_cast<char*>(content), static_cast<char*>(key)) == 0;
}

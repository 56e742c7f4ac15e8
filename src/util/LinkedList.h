// The one sequence container: a doubly linked list of untyped content pointers with a count, a byte total and a cursor.
// Knows nothing of what it holds; items come from the tracked heap, contents are released only by the "remove" family.
#pragma once

struct LinkedListItem {
    LinkedListItem* prev;
    LinkedListItem* next;
    void* content;
    int size;
    unsigned int held : 1; // the item lives inside its owner (LinkedList_appendNoAlloc): the list never releases it
};

struct LinkedList {
    LinkedListItem* first;
    LinkedListItem* last;
    LinkedListItem* current; // the cursor: last item found; the removal operations keep it valid
    int count;
    int size;                // total of the sizes declared when appending (see the .cpp for which calls adjust it)
};

// A compare function answers non-zero when the content matches the key.
typedef int (*ListCompare)(void* content, void* key);

LinkedList* LinkedList_create();
void LinkedList_initialize(LinkedList* list);
void LinkedList_empty(LinkedList* list);
void LinkedList_free(LinkedList* list);
void LinkedList_freeNoContent(LinkedList* list);

void LinkedList_append(LinkedList* list, void* content, int size);
// The item is the caller's, typically a member of the content itself, so that a record in a list costs no block
// of its own: the list links it and unlinks it, and never releases it (a removal still releases the content).
// LinkedList_recycleHead is for lists of items of their own only.
void LinkedList_appendNoAlloc(LinkedList* list, void* content, LinkedListItem* item, int size);

LinkedListItem* LinkedList_findItem(LinkedList* list, void* key, ListCompare compare);
LinkedListItem* LinkedList_find(LinkedList* list, void* content);
// Iteration idiom: LinkedListItem* item = nullptr; while (LinkedList_next(list, &item)) use(item->content);
LinkedListItem* LinkedList_next(LinkedList* list, LinkedListItem** position);
LinkedListItem* LinkedList_previous(LinkedList* list, LinkedListItem** position);

int LinkedList_unlink(LinkedList* list, void* key, ListCompare compare, int release);
int LinkedList_detach(LinkedList* list, void* content);
int LinkedList_detachWith(LinkedList* list, void* key, ListCompare compare);
int LinkedList_remove(LinkedList* list, void* content);
int LinkedList_removeWith(LinkedList* list, void* key, ListCompare compare);
int LinkedList_removeHead(LinkedList* list);
void* LinkedList_popTail(LinkedList* list);
void LinkedList_recycleHead(LinkedList* list, void* content, int size);

int LinkedList_intCompare(void* content, void* key);
int LinkedList_stringCompare(void* content, void* key);

// Behaviour of the linked list: the cursor, the byte total, the bounded recycling and which calls release contents.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "log/Log.h"
#include "util/Heap.h"
#include "util/LinkedList.h"

namespace {

// Google Test calls an environment's SetUp once, before the first test, so the tracked heap and
// the log are ready by the time a fixture reads the heap total or allocates a number.
class LinkedListEnvironment : public testing::Environment {
public:
    void SetUp() override
    {
        Heap_initialize();
        Log_initialize();
    }
};
// Registering from a namespace-scope initializer takes effect before main runs the tests. Google
// Test takes ownership of the environment, so nothing here deletes it.
testing::Environment* const environment = testing::AddGlobalTestEnvironment(new LinkedListEnvironment);

// The number comes from the tracked heap because the list releases contents itself and the tests
// compare heap totals. The caller owns it until it is appended.
int* newNumber(int value)
{
    auto* number = static_cast<int*>(HEAP_ALLOC(sizeof(int)));
    *number = value;
    return number;
}

// Tests compare two readings of this total and never expect an absolute value, since the log and
// the test's own numbers may hold memory as well.
size_t heapInUse()
{
    return Heap_get_info()->current_size;
}

// Walks with a local item pointer. Null asks for the first item, and the walk ends when
// LinkedList_next returns null, so an empty list gives an empty vector. The list's own cursor is
// not used.
std::vector<int> numbersOf(LinkedList* list)
{
    std::vector<int> numbers;
    LinkedListItem* item = nullptr;
    while (LinkedList_next(list, &item) != nullptr)
        numbers.push_back(*static_cast<int*>(item->content));
    return numbers;
}

// A list of tracked numbers 1..n, released with its contents at the end of each test.
class LinkedListTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Read before the list is created, so the comparison in TearDown covers the list head as
        // well as items and contents.
        heapBefore = heapInUse();
        list = LinkedList_create();
    }
    void TearDown() override
    {
        // This releases the contents still linked. A test that takes content out without releasing
        // it must free it itself, or the totals differ.
        LinkedList_free(list);
        EXPECT_EQ(heapInUse(), heapBefore) << "the test leaked or released too much";
    }
    // Appends 1..n with size 0, so list->size is unaffected. Index i of the result holds the value
    // i + 1, and tests use these pointers to find items by identity. A pointer dangles once the
    // list has released that content.
    std::vector<int*> fill(int n)
    {
        std::vector<int*> contents;
        for (int value = 1; value <= n; ++value) {
            contents.push_back(newNumber(value));
            LinkedList_append(list, contents.back(), 0);
        }
        return contents;
    }
    LinkedList* list = nullptr;
    size_t heapBefore = 0;
};

TEST_F(LinkedListTest, FindInEmptyListIgnoresStaleCursor)
{
    int key = 1;
    // This item belongs to no list but holds the very key searched for, so a find that tried the
    // cursor before noticing the list is empty would match it, by pointer as well as by value.
    LinkedListItem stale{nullptr, nullptr, &key, 0};
    list->current = &stale;
    EXPECT_EQ(LinkedList_findItem(list, &key, nullptr), nullptr);
    EXPECT_EQ(LinkedList_findItem(list, &key, LinkedList_intCompare), nullptr);
    // The stale item lives on this function's stack, so the cursor must let go of it before
    // TearDown works on the list.
    list->current = nullptr;
}

TEST_F(LinkedListTest, FindSetsCursorAndIterationDoesNot)
{
    auto contents = fill(3);
    // Without a compare function the match is by pointer, so this finds the item holding the value
    // 2 and leaves the cursor on it.
    LinkedListItem* found = LinkedList_find(list, contents[1]);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->content, contents[1]);
    EXPECT_EQ(list->current, found);

    EXPECT_EQ(numbersOf(list), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(list->current, found);

    std::vector<int> backwards;
    // A null item makes LinkedList_previous start at the last item, mirroring LinkedList_next.
    LinkedListItem* item = nullptr;
    while (LinkedList_previous(list, &item) != nullptr)
        backwards.push_back(*static_cast<int*>(item->content));
    EXPECT_EQ(backwards, (std::vector<int>{3, 2, 1}));
}

TEST_F(LinkedListTest, FindWithCompareMatchesByValue)
{
    fill(3);
    // The key is a local variable, so its address matches no content and a hit can come only from
    // comparing values.
    int key = 3;
    LinkedListItem* found = LinkedList_findItem(list, &key, LinkedList_intCompare);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(*static_cast<int*>(found->content), 3);
    int missing = 9;
    EXPECT_EQ(LinkedList_findItem(list, &missing, LinkedList_intCompare), nullptr);
    EXPECT_EQ(list->current, found) << "a failed find keeps the cursor";
}

// Removing through the unlink family keeps the cursor valid.
TEST_F(LinkedListTest, RemovalKeepsCursorValid)
{
    struct Case {
        int cursorAt;   // index of the item under the cursor
        int removeAt;   // index of the item removed
        int cursorThen; // value under the cursor afterwards, 0 for null
    };
    const Case cases[] = {
        {1, 1, 3}, // the cursor's own item: it moves to the following one
        {2, 2, 0}, // the tail under the cursor: no following item
        {0, 1, 1}, // another item: the cursor stays
        {2, 0, 3},
    };
    for (const Case& c : cases) {
        // Each case leaves two items behind. Emptying the list releases them, so the next fill
        // starts again at 1, 2, 3.
        LinkedList_empty(list);
        auto contents = fill(3);
        // Called for its side effect of placing the cursor. In the last case it lands on the value
        // 3, and removing index 0 must leave it there.
        LinkedList_find(list, contents[c.cursorAt]);
        // The removed content is released here, so contents[c.removeAt] must not be read below.
        // The checks go through the list's cursor instead.
        ASSERT_EQ(LinkedList_remove(list, contents[c.removeAt]), 1);
        if (c.cursorThen == 0)
            EXPECT_EQ(list->current, nullptr) << "cursor " << c.cursorAt << " remove " << c.removeAt;
        else {
            ASSERT_NE(list->current, nullptr);
            EXPECT_EQ(*static_cast<int*>(list->current->content), c.cursorThen)
                << "cursor " << c.cursorAt << " remove " << c.removeAt;
        }
        EXPECT_EQ(list->count, 2);
    }
}

TEST_F(LinkedListTest, RemovingAbsentContentChangesNothing)
{
    auto contents = fill(3);
    LinkedList_find(list, contents[1]);
    // The appended sizes were 0, so the total is set to a non-zero value that a mistaken update or
    // reset would visibly change.
    list->size = 42;
    // A plain copy of the head, enough to compare its links, cursor, count and total after the
    // failed calls.
    LinkedList before = *list;
    // The value 7 is outside 1..3 and its address is no content's address, so matching fails by
    // pointer and by value alike.
    int absent = 7;
    EXPECT_EQ(LinkedList_remove(list, &absent), 0);
    EXPECT_EQ(LinkedList_removeWith(list, &absent, LinkedList_intCompare), 0);
    EXPECT_EQ(LinkedList_detach(list, &absent), 0);
    EXPECT_EQ(memcmp(&before, list, sizeof(LinkedList)), 0);
}

TEST_F(LinkedListTest, SizeFollowsAppendAndUnlinkOnly)
{
    int* first = newNumber(1);
    int* second = newNumber(2);
    int* third = newNumber(3);
    LinkedList_append(list, first, 10);
    LinkedList_append(list, second, 20);
    LinkedList_append(list, third, 0);
    EXPECT_EQ(list->size, 30) << "a size of 0 leaves the total alone";
    // Removing the first item takes its 10 off the total of 30.
    ASSERT_EQ(LinkedList_remove(list, first), 1);
    EXPECT_EQ(list->size, 20);
    // The head is now the item of size 20. It goes, yet the total stays at 20 with just the
    // zero-size item left, and emptying the list is what brings it back to 0.
    LinkedList_removeHead(list);
    EXPECT_EQ(list->size, 20) << "removeHead leaves the total alone";
    LinkedList_empty(list);
    EXPECT_EQ(list->size, 0);
}

TEST_F(LinkedListTest, DetachAndPopTailKeepContent)
{
    auto contents = fill(3);
    // Detaching unlinks the item but leaves the number allocated, which is why contents[0] can
    // still be read at the end.
    ASSERT_EQ(LinkedList_detach(list, contents[0]), 1);
    int key = 2;
    ASSERT_EQ(LinkedList_detachWith(list, &key, LinkedList_intCompare), 1);
    // The values 1 and 2 are already out, so the tail is also the last remaining item, and popping
    // it must clear both ends of the list.
    EXPECT_EQ(LinkedList_popTail(list), contents[2]);
    EXPECT_EQ(list->count, 0);
    EXPECT_EQ(list->first, nullptr);
    EXPECT_EQ(list->last, nullptr);
    EXPECT_EQ(LinkedList_popTail(list), nullptr);
    for (size_t position = 0; position < contents.size(); ++position) { // still intact, and still ours to release
        EXPECT_EQ(*contents[position], static_cast<int>(position) + 1);
        // The list gave these numbers up, so without this release the heap check in TearDown would
        // fail.
        HEAP_FREE(contents[position]);
    }
}

TEST_F(LinkedListTest, RemoveHeadOnEmptyAndSingleItemLists)
{
    // The result is 0 on an empty list and also after the successful removal below, so it cannot
    // tell the two apart. The checks look at the count and the links instead.
    EXPECT_EQ(LinkedList_removeHead(list), 0);
    EXPECT_EQ(list->count, 0);
    EXPECT_EQ(list->first, nullptr);

    auto contents = fill(1);
    LinkedList_find(list, contents[0]);
    EXPECT_EQ(LinkedList_removeHead(list), 0);
    EXPECT_EQ(list->first, nullptr);
    EXPECT_EQ(list->last, nullptr);
    EXPECT_EQ(list->current, nullptr);
    EXPECT_EQ(list->count, 0);
}

TEST_F(LinkedListTest, RemoveHeadMovesCursorAndRelinks)
{
    auto contents = fill(3);
    LinkedList_find(list, contents[0]);
    // Read after the list is filled, so the drop below comes from removing the head alone.
    size_t inUse = heapInUse();
    LinkedList_removeHead(list);
    EXPECT_LT(heapInUse(), inUse) << "the head's content is released";
    ASSERT_NE(list->current, nullptr);
    EXPECT_EQ(list->current->content, contents[1]);
    EXPECT_EQ(list->first->prev, nullptr);
    EXPECT_EQ(numbersOf(list), (std::vector<int>{2, 3}));
}

TEST_F(LinkedListTest, RecycleHeadOnOneItemReplacesInPlace)
{
    fill(1);
    LinkedListItem* item = list->first;
    size_t inUse = heapInUse();
    // The new number is allocated before the call and the old one is released inside it. Both have
    // the same size, so the total in use comes out even.
    LinkedList_recycleHead(list, newNumber(9), 5);
    EXPECT_EQ(heapInUse(), inUse) << "the old content went as the new one came";
    EXPECT_EQ(list->first, item);
    EXPECT_EQ(list->last, item);
    EXPECT_EQ(item->size, 5);
    EXPECT_EQ(numbersOf(list), (std::vector<int>{9}));
}

TEST_F(LinkedListTest, RecycleHeadDropsOldestAndAppendsNewest)
{
    auto contents = fill(3);
    LinkedList_find(list, contents[0]);
    // Kept to show later that the same item, moved from head to tail, carries the new content.
    LinkedListItem* reused = list->first;
    size_t inUse = heapInUse();
    LinkedList_recycleHead(list, newNumber(4), 0);
    EXPECT_EQ(heapInUse(), inUse);
    EXPECT_EQ(numbersOf(list), (std::vector<int>{2, 3, 4}));
    EXPECT_EQ(list->last, reused) << "no allocation: the head item is reused";
    EXPECT_EQ(list->first->prev, nullptr);
    EXPECT_EQ(list->last->next, nullptr);
    EXPECT_EQ(list->last->prev->content, contents[2]);
    ASSERT_NE(list->current, nullptr);
    EXPECT_EQ(list->current->content, contents[1]) << "the cursor left the recycled item";
    EXPECT_EQ(list->count, 3);
}

TEST_F(LinkedListTest, RecycleHeadOnEmptyListAppends)
{
    // There is no head to reuse, so the call has to behave like an append: one item, and a total
    // that goes from 0 to 8.
    LinkedList_recycleHead(list, newNumber(1), 8);
    EXPECT_EQ(list->count, 1);
    EXPECT_EQ(list->size, 8);
}

TEST_F(LinkedListTest, EmptiedHeadCanBeReused)
{
    fill(3);
    LinkedList_empty(list);
    EXPECT_EQ(list->first, nullptr);
    EXPECT_EQ(list->last, nullptr);
    EXPECT_EQ(list->current, nullptr);
    EXPECT_EQ(list->count, 0);
    fill(2);
    EXPECT_EQ(numbersOf(list), (std::vector<int>{1, 2}));
}

TEST_F(LinkedListTest, RemoveWithStringCompare)
{
    const char* names[] = {"alpha", "beta", "gamma"};
    // The sizes count the terminator: 6 for "alpha", 5 for "beta" and 6 for "gamma", 17 in all.
    // Removing "beta" leaves the 12 expected at the end.
    for (const char* name : names)
        LinkedList_append(list, HEAP_STRDUP(name), static_cast<int>(strlen(name) + 1));
    char key[] = "beta";
    EXPECT_EQ(LinkedList_removeWith(list, key, LinkedList_stringCompare), 1);
    // The first call took the one match, so the same key now finds nothing and the result is 0.
    EXPECT_EQ(LinkedList_removeWith(list, key, LinkedList_stringCompare), 0);
    EXPECT_EQ(list->count, 2);
    EXPECT_EQ(list->size, 12);
}

TEST(LinkedListOwnership, FreeNoContentLeavesContents)
{
    LinkedList* list = LinkedList_create();
    int* content = newNumber(5);
    LinkedList_append(list, content, 0);
    size_t inUse = heapInUse();
    // Releases the list but not the number, so the heap total drops while the content stays
    // readable and must be freed separately.
    LinkedList_freeNoContent(list);
    EXPECT_GT(inUse, heapInUse());
    EXPECT_EQ(*content, 5);
    HEAP_FREE(content);
}

TEST(LinkedListOwnership, InitializedHeadEmbeddedInRecord)
{
    struct Holder {
        int id;
        LinkedList list;
    } holder{};
    // The head is part of the holder and was not allocated by LinkedList_create, so it is
    // initialized in place and later emptied, not freed.
    LinkedList_initialize(&holder.list);
    size_t before = heapInUse();
    LinkedList_append(&holder.list, newNumber(1), 0);
    LinkedList_empty(&holder.list);
    EXPECT_EQ(heapInUse(), before);
}

// Items held inside their contents: every way out of the list releases the content (when it releases at all)
// and never the item, which goes with its content. Under the sanitizer this also shows no item is read afterwards.
TEST(LinkedListOwnership, ItemsHeldInsideTheirContentsGoWithThem)
{
    // The list item is a member of the record, so both share one allocation. Releasing the item on
    // its own would hand the heap a pointer into the middle of a block.
    struct Record {
        int value;
        LinkedListItem item;
    };
    auto make = [](int value) {
        auto* record = static_cast<Record*>(HEAP_ALLOC(sizeof(Record)));
        record->value = value;
        return record;
    };
    size_t before = heapInUse();
    LinkedList* list = LinkedList_create();
    Record* records[5];
    for (int n = 0; n < 5; ++n) {
        records[n] = make(n);
        // Links the item supplied by the record instead of allocating one, so the heap total does
        // not grow with the append.
        LinkedList_appendNoAlloc(list, records[n], &records[n]->item, 0);
    }
    size_t filled = heapInUse();
    // Of records 0 to 4, this releases 2 and removeHead releases 0. popTail and detach then hand
    // back 4 and 3 unreleased, which leaves record 1 in the list.
    EXPECT_EQ(LinkedList_remove(list, records[2]), 1);
    EXPECT_EQ(LinkedList_removeHead(list), 0);
    EXPECT_EQ(LinkedList_popTail(list), records[4]);
    EXPECT_EQ(LinkedList_detach(list, records[3]), 1);
    // The heap total counts block sizes rounded up to a multiple of 16, so a 40-byte record would
    // count as 48 and two of them as 96.
    EXPECT_EQ(heapInUse(), filled - 2 * ((sizeof(Record) + 15) / 16 * 16)) << "only the two removed records went";
    HEAP_FREE(records[4]);
    HEAP_FREE(records[3]);
    LinkedList_free(list); // releases the last record, records[1]
    EXPECT_EQ(heapInUse(), before);
}

} // namespace

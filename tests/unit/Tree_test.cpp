// Behaviour of the red-black tree: the colour rules after every change, the two indexes, node reuse on removal,
// replacement on a duplicate key, and the plain-allocation mode of the heap's own index.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "log/Log.h"
#include "util/Heap.h"
#include "util/Tree.h"

namespace {

// The heap counters and the log must be ready before a test creates a tree, so both are set up
// once for the whole run.
class TreeEnvironment : public testing::Environment {
public:
    void SetUp() override
    {
        Heap_initialize();
        Log_initialize();
    }
};
// Registering at namespace scope makes this run before main; googletest takes ownership of the
// object and deletes it.
testing::Environment* const environment = testing::AddGlobalTestEnvironment(new TreeEnvironment);

// Tests read this figure before and after their work to see what the tree allocated or released.
// Memory from plain malloc does not show here, which TreeUntracked relies on.
size_t heapInUse()
{
    return Heap_get_info()->current_size;
}

// Reads the content as an int, so a record type used with these helpers must have its integer key
// as its first member.
int keyOf(const TreeNode* node)
{
    return *static_cast<int*>(node->content);
}

// Checks parent links, order, no red node with a red child, equal black heights; returns the black height.
int checkSubtree(Tree* tree, TreeNode* node, int index, ::testing::AssertionResult* failure)
{
    // An empty child counts as one black level, so a red leaf returns 1 and a black leaf 2.
    if (node == nullptr)
        return 1;
    for (TreeNode* child : node->child) {
        if (child == nullptr)
            continue;
        if (child->parent != node)
            *failure = testing::AssertionFailure() << "broken parent link below " << keyOf(node);
        if (node->red && child->red)
            *failure = testing::AssertionFailure() << "red node " << keyOf(node) << " has a red child";
    }
    // A positive result means the second argument belongs below child 1, zero or less that it
    // belongs below child 0. With Tree_intCompare, node 5 and child 9 give a positive value, so 9
    // must be child 1. An equal key is rejected only on the child 1 side. Only direct children are
    // compared; keysInOrder shows the order of the whole sequence.
    TreeCompare compare = tree->index[index].compare;
    if (node->child[0] != nullptr && compare(node->content, node->child[0]->content, 1) > 0)
        *failure = testing::AssertionFailure() << "child 0 of " << keyOf(node) << " is on the wrong side";
    if (node->child[1] != nullptr && compare(node->content, node->child[1]->content, 1) <= 0)
        *failure = testing::AssertionFailure() << "child 1 of " << keyOf(node) << " is on the wrong side";
    int left = checkSubtree(tree, node->child[0], index, failure);
    int right = checkSubtree(tree, node->child[1], index, failure);
    // A later failure overwrites an earlier one, so the message reports the last broken rule met,
    // not the first.
    if (left != right)
        *failure = testing::AssertionFailure() << "black heights differ below " << keyOf(node);
    // Returning the left height is enough, as a difference from the right one has already been
    // recorded as a failure.
    return left + (node->red ? 0 : 1);
}

// The root is checked here because checkSubtree only looks at a node in relation to its children.
// An empty index passes.
testing::AssertionResult isRedBlack(Tree* tree, int index = 0)
{
    testing::AssertionResult result = testing::AssertionSuccess();
    TreeNode* root = tree->index[index].root;
    if (root != nullptr && root->red)
        return testing::AssertionFailure() << "red root";
    if (root != nullptr && root->parent != nullptr)
        return testing::AssertionFailure() << "root has a parent";
    checkSubtree(tree, root, index, &result);
    return result;
}

// Counts nodes on the longest path down: 0 for an empty tree, 1 for a single node.
int heightOf(const TreeNode* node)
{
    return (node == nullptr) ? 0 : 1 + std::max(heightOf(node->child[0]), heightOf(node->child[1]));
}

std::vector<int> keysInOrder(Tree* tree, int index = 0)
{
    std::vector<int> keys;
    TreeNode* node = nullptr;
    // Passing null asks for the first node, and a null result ends the walk, so an empty index
    // gives an empty vector.
    while ((node = Tree_nextElementIndex(tree, node, index)) != nullptr)
        keys.push_back(keyOf(node));
    return keys;
}

// The shape of an index: (key, colour) in pre-order, with -1 for each empty child.
void shapeOf(const TreeNode* node, std::vector<int>* shape)
{
    if (node == nullptr) {
        shape->push_back(-1);
        return;
    }
    // The colour goes in the lowest bit: key 7 is stored as 14 when black and 15 when red. Keys
    // are not negative here, so no node can be mistaken for the -1 of an empty child. Those
    // markers make two differently shaped trees with the same keys give different vectors.
    shape->push_back(keyOf(node) * 2 + (node->red ? 1 : 0));
    shapeOf(node->child[0], shape);
    shapeOf(node->child[1], shape);
}

// A tree over a fixed pool of integer keys whose contents the tests never release.
class TreeTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Taken before Tree_create, so that the check in TearDown covers the tree record as well
        // as its nodes.
        heapBefore = heapInUse();
        tree = Tree_create(Tree_intCompare);
        for (int key = 0; key < static_cast<int>(std::size(pool)); ++key)
            pool[key] = key;
    }
    void TearDown() override
    {
        if (HasFailure()) // the tree may be broken: walking it could crash and hide the report
            return;
        TreeNode* node;
        // Starts again from the first node each time, because a removal can move contents between
        // nodes and a remembered position could be stale. The tree has to be empty before
        // Tree_free, which releases contents still held, and the pool did not come from the heap.
        while ((node = Tree_nextElement(tree, nullptr)) != nullptr)
            Tree_removeNodeIndex(tree, node, 0);
        Tree_free(tree);
        EXPECT_EQ(heapInUse(), heapBefore) << "nodes or the record were not released";
    }
    // Both ends are included, and each entry has size 1, so tree->size grows by the number of new
    // keys.
    void addRange(int from, int to)
    {
        for (int key = from; key <= to; ++key)
            Tree_add(tree, &pool[key], 1);
    }
    Tree* tree = nullptr;
    int pool[1001];
    size_t heapBefore = 0;
};

TEST_F(TreeTest, RandomAddsAndRemovalsKeepRedBlackRulesAndOrder)
{
    // The fixed seed repeats the same sequence on each run, so a failing step number can be
    // reproduced.
    std::mt19937 random(20240611);
    std::uniform_int_distribution<int> pick(0, 299);
    std::set<int> reference;
    // A drawn key is added when absent and removed when present, which keeps the tree at around
    // half of the 300 keys and exercises both operations throughout.
    for (int step = 0; step < 6000; ++step) {
        int key = pick(random);
        if (reference.count(key) == 0) {
            // The key doubles as the entry's size, so a removal that subtracts the wrong entry's
            // size shows up in the final sum.
            ASSERT_EQ(Tree_add(tree, &pool[key], key), nullptr);
            reference.insert(key);
        } else {
            // Alternate the removal paths: by content, by key, and by a node already found.
            void* removed = nullptr;
            switch (step % 3) {
            case 0: removed = Tree_remove(tree, &pool[key]); break;
            case 1: removed = Tree_removeKey(tree, &key); break;
            default: removed = Tree_removeNodeIndex(tree, Tree_find(tree, &key), 0); break;
            }
            ASSERT_EQ(removed, &pool[key]);
            reference.erase(key);
        }
        ASSERT_TRUE(isRedBlack(tree)) << "after step " << step;
        ASSERT_EQ(keysInOrder(tree), std::vector<int>(reference.begin(), reference.end())) << "after step " << step;
        ASSERT_EQ(tree->count, static_cast<int>(reference.size()));
    }
    int expectedSize = 0;
    for (int key : reference)
        expectedSize += key;
    EXPECT_EQ(tree->size, expectedSize);
}

TEST_F(TreeTest, AscendingInsertsStayWithinTwiceLogHeight)
{
    for (int key = 1; key <= 1000; ++key) {
        Tree_add(tree, &pool[key], 0);
        // The red-black bound for n nodes is 2 * log2(n + 1): at most 2 levels after one insert
        // and 19 after 1000. Without rebalancing, ascending keys would form a chain 1000 levels
        // deep.
        ASSERT_LE(heightOf(tree->index[0].root), 2 * std::log2(key + 1)) << "after " << key << " inserts";
    }
    ASSERT_TRUE(isRedBlack(tree));
    std::vector<int> expected;
    for (int key = 1; key <= 1000; ++key)
        expected.push_back(key);
    EXPECT_EQ(keysInOrder(tree), expected);
}

TEST_F(TreeTest, DuplicateKeyReplacesContentAndKeepsShape)
{
    addRange(1, 20);
    std::vector<int> shapeBefore;
    shapeOf(tree->index[0].root, &shapeBefore);
    int sizeBefore = tree->size;

    // Equal to pool[7] but at another address, so the test can tell which one the tree holds. It
    // is static because TearDown still walks the tree, with this content in it, after the test
    // body has returned.
    static int duplicate = 7;
    EXPECT_EQ(Tree_add(tree, &duplicate, 5), &pool[7]);
    EXPECT_EQ(tree->count, 20);
    // The old entry's size 1 gives way to 5, so the total goes from 20 to 24 while the count stays
    // 20.
    EXPECT_EQ(tree->size, sizeBefore + 5 - 1);
    std::vector<int> shapeAfter;
    shapeOf(tree->index[0].root, &shapeAfter);
    EXPECT_EQ(shapeAfter, shapeBefore);
    EXPECT_EQ(Tree_find(tree, &pool[7])->content, &duplicate);
    ASSERT_TRUE(isRedBlack(tree));
}

TEST_F(TreeTest, EmptyIndexFindsAndRemovesNothing)
{
    int key = 3;
    EXPECT_EQ(Tree_find(tree, &key), nullptr);
    EXPECT_EQ(Tree_findContentIndex(tree, &key, 0), nullptr);
    EXPECT_EQ(Tree_remove(tree, &key), nullptr);
    EXPECT_EQ(Tree_removeKey(tree, &key), nullptr);
    EXPECT_EQ(Tree_nextElement(tree, nullptr), nullptr);
    EXPECT_EQ(tree->count, 0);
}

TEST_F(TreeTest, RemovingTheOnlyNodeEmptiesTheIndex)
{
    Tree_add(tree, &pool[4], 10);
    EXPECT_EQ(Tree_removeKey(tree, &pool[4]), &pool[4]);
    EXPECT_EQ(tree->index[0].root, nullptr);
    EXPECT_EQ(tree->count, 0);
    EXPECT_EQ(tree->size, 0);
}

TEST_F(TreeTest, RemovingNodeWithTwoChildrenReusesItForTheSuccessor)
{
    addRange(1, 15);
    TreeNode* node = tree->index[0].root;
    ASSERT_NE(node->child[0], nullptr);
    ASSERT_NE(node->child[1], nullptr);
    // The successor and both contents are read before the removal, because afterwards the node
    // holds a different content.
    TreeNode* successor = Tree_nextElement(tree, node);
    void* successorContent = successor->content;
    void* ownContent = node->content;

    // The result is the content that was removed, not the one the node carries afterwards. Code
    // that keeps a node pointer across a removal must expect this change.
    EXPECT_EQ(Tree_removeNodeIndex(tree, node, 0), ownContent);
    EXPECT_EQ(node->content, successorContent) << "the node passed in now carries the next content in order";
    EXPECT_EQ(Tree_find(tree, successorContent), node);
    EXPECT_EQ(tree->count, 14);
    ASSERT_TRUE(isRedBlack(tree));
}

TEST_F(TreeTest, FreeReleasesTrackedContents)
{
    Tree* owned = Tree_create(Tree_intCompare);
    // Taken after Tree_create, so the figure includes the record; once Tree_free has released that
    // too, usage falls below it.
    size_t before = heapInUse();
    for (int key = 0; key < 50; ++key) {
        // Contents come from the tracked heap because Tree_free releases them there. As 7 and 50
        // share no factor, key * 7 % 50 gives each value from 0 to 49 once, in mixed order (8
        // gives 6), so no add replaces an earlier content.
        auto* content = static_cast<int*>(HEAP_ALLOC(sizeof(int)));
        *content = key * 7 % 50;
        Tree_add(owned, content, sizeof(int));
    }
    EXPECT_GT(heapInUse(), before);
    Tree_free(owned);
    EXPECT_LT(heapInUse(), before) << "contents, nodes and the record all went";
}

// Records with an integer key (index 0) and a name (index 1).
struct Named {
    // Must stay the first member, since keyOf reads the start of the record as an int.
    int id;
    char name[12];
};

// With contentFlag set, other is a whole record, as when two contents are compared; otherwise it
// is the bare name passed to a lookup.
int nameCompare(void* content, void* other, int contentFlag)
{
    const char* key = contentFlag ? static_cast<Named*>(other)->name : static_cast<char*>(other);
    // The sign is opposite to that of Tree_intCompare: for a node "name05" and a key "name09" the
    // result is negative, so the later name goes to child 0 and this index runs in descending name
    // order.
    return strcmp(static_cast<Named*>(content)->name, key);
}

class TwoIndexTreeTest : public testing::Test {
protected:
    void SetUp() override
    {
        tree = Tree_create(Tree_intCompare);
        Tree_addIndex(tree, nameCompare);
        for (int id = 0; id < 40; ++id) {
            records[id].id = id;
            // As 17 and 40 share no factor, the names are all different and their order differs
            // from that of the ids: id 1 is "name17", id 2 "name34", id 3 "name11".
            snprintf(records[id].name, sizeof(records[id].name), "name%02d", (id * 17) % 40);
            Tree_add(tree, &records[id], 1);
        }
    }
    void TearDown() override
    {
        // Records a test has already taken out are tried again, so the result is ignored. The
        // records belong to the fixture and must leave the tree before Tree_free.
        for (Named& record : records)
            Tree_remove(tree, &record);
        EXPECT_EQ(tree->index[0].root, nullptr);
        EXPECT_EQ(tree->index[1].root, nullptr);
        Tree_free(tree);
    }
    // tree->count is one figure for the whole tree, so each index is walked to show that it holds
    // the same number of nodes.
    int countOf(int index)
    {
        int count = 0;
        TreeNode* node = nullptr;
        while ((node = Tree_nextElementIndex(tree, node, index)) != nullptr)
            ++count;
        return count;
    }
    Tree* tree = nullptr;
    Named records[40];
};

TEST_F(TwoIndexTreeTest, BothIndexesHoldEveryContent)
{
    EXPECT_EQ(tree->count, 40);
    EXPECT_EQ(countOf(0), 40);
    EXPECT_EQ(countOf(1), 40);
    EXPECT_TRUE(isRedBlack(tree, 0));
    EXPECT_TRUE(isRedBlack(tree, 1));
    char key[] = "name17";
    TreeNode* byName = Tree_findIndex(tree, key, 1);
    ASSERT_NE(byName, nullptr);
    EXPECT_EQ(static_cast<Named*>(byName->content), &records[1]);
}

TEST_F(TwoIndexTreeTest, RemovingByKeyOfEitherIndexRemovesFromBoth)
{
    int id = 5;
    EXPECT_EQ(Tree_removeKey(tree, &id), &records[5]);
    EXPECT_EQ(Tree_findIndex(tree, records[5].name, 1), nullptr);

    char name[12];
    // The key is a copy, so the match depends on its characters and not on an address inside the
    // record.
    strcpy(name, records[9].name);
    EXPECT_EQ(Tree_removeKeyIndex(tree, name, 1), &records[9]);
    id = 9;
    EXPECT_EQ(Tree_find(tree, &id), nullptr);

    EXPECT_EQ(tree->count, 38);
    EXPECT_EQ(countOf(0), 38);
    EXPECT_EQ(countOf(1), 38);
    EXPECT_TRUE(isRedBlack(tree, 0));
    EXPECT_TRUE(isRedBlack(tree, 1));
}

TEST_F(TwoIndexTreeTest, RemoveOfContentMissingFromSecondIndexReturnsNull)
{
    // Takes the record out of the name index alone, leaving the two indexes out of step.
    ASSERT_EQ(Tree_removeIndex(tree, &records[3], 1), &records[3]);
    // A null result here does not mean that nothing changed: the record has left index 0. The two
    // calls together lower the count only once, from 40 to 39.
    EXPECT_EQ(Tree_remove(tree, &records[3]), nullptr);
    int id = 3;
    EXPECT_EQ(Tree_find(tree, &id), nullptr) << "it was still removed from index 0";
    EXPECT_EQ(tree->count, 39);

    ASSERT_EQ(Tree_removeIndex(tree, &records[4], 1), &records[4]);
    id = 4;
    EXPECT_EQ(Tree_removeKey(tree, &id), nullptr);
}

// Records that hold their own node: the tree allocates nothing for them, every node found is the record's own,
// and the colour rules and order hold through adds, removals of every kind and replacements on a duplicate key.
TEST(TreeHeldNodes, RandomChangesUseOnlyTheRecordsOwnNodes)
{
    struct Held {
        int key;
        TreeNode node;
    };
    static Held records[2][300]; // two records per key, so that a duplicate key swaps one for the other
    Tree* tree = Tree_create(Tree_intCompare);
    // Tells the tree where in each content the node for index 0 lies, as a byte offset. It is set
    // before the first add, so no node is ever allocated.
    Tree_holdNodes(tree, 0, static_cast<int>(offsetof(Held, node)));
    size_t before = heapInUse();
    std::mt19937 random(20261225);
    std::uniform_int_distribution<int> pick(0, 299);
    int which[300] = {0}; // which of a key's two records is in the tree
    std::set<int> reference;
    for (int step = 0; step < 6000; ++step) {
        int key = pick(random);
        // Each fifth step adds even when the key is present, which forces a replacement.
        if (reference.count(key) == 0 || step % 5 == 0) {
            // A present key gets its other record, so if record 0 is in the tree, record 1
            // replaces it and record 0 is returned. An absent key reuses the record it had last.
            int other = reference.count(key) ? 1 - which[key] : which[key];
            Held* record = &records[other][key];
            record->key = key;
            void* replaced = Tree_add(tree, record, 1);
            // Compared before which and reference are updated, as both must still describe the
            // state before the add.
            ASSERT_EQ(replaced, reference.count(key) ? &records[which[key]][key] : nullptr) << "step " << step;
            which[key] = other;
            reference.insert(key);
        } else {
            Held* record = &records[which[key]][key];
            void* removed = nullptr;
            switch (step % 3) {
            case 0: removed = Tree_remove(tree, record); break;
            case 1: removed = Tree_removeKey(tree, &key); break;
            default: removed = Tree_removeNodeIndex(tree, Tree_find(tree, &key), 0); break;
            }
            ASSERT_EQ(removed, record) << "step " << step;
            reference.erase(key);
        }
        ASSERT_TRUE(isRedBlack(tree)) << "after step " << step;
        ASSERT_EQ(keysInOrder(tree), std::vector<int>(reference.begin(), reference.end())) << "after step " << step;
        ASSERT_EQ(heapInUse(), before) << "no node was allocated";
    }
    // The node found must be the one inside the record, even after removals of nodes with two
    // children. Contents therefore cannot be moved between nodes here as they are with allocated
    // nodes.
    for (int key : reference)
        ASSERT_EQ(Tree_find(tree, &key), &records[which[key]][key].node);
    // The records are static storage, so they are taken out before Tree_free could release them as
    // contents.
    while (TreeNode* node = Tree_nextElement(tree, nullptr))
        Tree_removeNodeIndex(tree, node, 0);
    Tree_free(tree);
}

TEST(TreeUntracked, HeapTrackingClearNeverTouchesTheTrackedHeap)
{
    size_t before = heapInUse();
    // The peak is compared too, as it would reveal a tracked allocation that was released again
    // before the end.
    size_t maxBefore = Heap_get_info()->max_size;
    // The record comes from malloc because Tree_free releases it plainly when heap_tracking is 0.
    auto* tree = static_cast<Tree*>(malloc(sizeof(Tree)));
    Tree_initialize(tree, Tree_intCompare);
    // Set before the first add, so that nodes are allocated and released in the same way.
    tree->heap_tracking = 0;
    for (int key = 0; key < 100; ++key) {
        auto* content = static_cast<int*>(malloc(sizeof(int)));
        *content = (key * 37) % 100;
        Tree_add(tree, content, sizeof(int));
    }
    // A removal hands the content back to the caller, who frees it. The odd keys stay for
    // Tree_free to release.
    for (int key = 0; key < 100; key += 2)
        free(Tree_removeKey(tree, &key));
    EXPECT_TRUE(isRedBlack(tree));
    Tree_free(tree); // plain release of nodes, contents and record
    EXPECT_EQ(heapInUse(), before);
    EXPECT_EQ(Heap_get_info()->max_size, maxBefore);
}

TEST(TreeCompare, GenericComparesSendGreaterKeysToChildOne)
{
    int small = 3, large = 9;
    EXPECT_EQ(Tree_intCompare(&small, &small, 1), 0);
    EXPECT_GT(Tree_intCompare(&small, &large, 0), 0);
    EXPECT_LT(Tree_intCompare(&large, &small, 0), 0);

    void* low = reinterpret_cast<void*>(uintptr_t{0x10});
    // With all bits set, this address would be -1 in a signed comparison and sort below 0x10.
    void* high = reinterpret_cast<void*>(~uintptr_t{0}); // compared unsigned
    EXPECT_GT(Tree_ptrCompare(low, high, 0), 0);
    EXPECT_LT(Tree_ptrCompare(high, low, 0), 0);
    EXPECT_EQ(Tree_ptrCompare(low, low, 0), 0);

    char alpha[] = "alpha", beta[] = "beta";
    // The later string gives a negative result, the reverse of the integer and pointer compares,
    // so in an index it goes to child 0.
    EXPECT_LT(Tree_stringCompare(alpha, beta, 0), 0); // as strcmp
    EXPECT_EQ(Tree_stringCompare(alpha, alpha, 0), 0);
}

} // namespace

// The ordered map: a red-black tree of untyped content pointers with up to two indexes over the same contents.
// Knows nothing of what it holds; the owner supplies the compare functions.
#pragma once

// compare(node content, other, other-is-content flag): 0 for a match, positive sends the search to child 1.
// With the flag set `other` is a record of the same kind; clear, it is a bare key.
typedef int (*TreeCompare)(void* content, void* other, int contentFlag);

struct TreeNode {
    TreeNode* parent;
    TreeNode* child[2]; // 0 the smaller side, 1 the greater side
    void* content;
    int size;
    unsigned int red : 1;
};

constexpr int TREE_MAX_INDEXES = 2;

struct Tree {
    struct {
        TreeNode* root;
        TreeCompare compare;
        int node_offset; // positive: each content holds its node of this index at this offset (Tree_holdNodes)
    } index[TREE_MAX_INDEXES];
    int indexes;
    int count;                       // counted on index 0 only
    int size;                        // declared sizes, kept on index 0 only
    unsigned int heap_tracking : 1;  // clear for a tree that must not allocate through the tracked heap
};

Tree* Tree_create(TreeCompare compare);
void Tree_initialize(Tree* tree, TreeCompare compare);
void Tree_addIndex(Tree* tree, TreeCompare compare);
// The contents of an index hold their own node at `offset` (a positive offsetof of a TreeNode member), so that
// an entry costs no block of its own: the tree links those nodes and never allocates or releases them. A content
// is then in that index at most once. Set while the index is empty.
void Tree_holdNodes(Tree* tree, int index, int offset);

void* Tree_add(Tree* tree, void* content, int size);
void* Tree_addByIndex(Tree* tree, void* content, int size, int index);

TreeNode* Tree_find(Tree* tree, void* key);
TreeNode* Tree_findIndex(Tree* tree, void* key, int index);
TreeNode* Tree_findContentIndex(Tree* tree, void* content, int index);

void* Tree_remove(Tree* tree, void* content);
void* Tree_removeIndex(Tree* tree, void* content, int index);
void* Tree_removeKey(Tree* tree, void* key);
void* Tree_removeKeyIndex(Tree* tree, void* key, int index);
// Removing a node with two children keeps that node with its successor's content and releases the successor's node;
// in an index whose contents hold their nodes, the successor's node takes the removed node's place instead.
void* Tree_removeNodeIndex(Tree* tree, TreeNode* node, int index);

TreeNode* Tree_nextElement(Tree* tree, TreeNode* node);
TreeNode* Tree_nextElementIndex(Tree* tree, TreeNode* node, int index);

void Tree_free(Tree* tree);

int Tree_intCompare(void* content, void* other, int contentFlag);
int Tree_ptrCompare(void* content, void* other, int contentFlag);
int Tree_stringCompare(void* content, void* other, int contentFlag);

// The ordered map: a red-black tree of untyped content pointers with up to two indexes over the same contents.
// Owns its nodes (tracked heap, or plain allocation for the heap's own index); never logs, never reads contents.
#include "util/Tree.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "util/Heap.h"

namespace {

constexpr int LEFT = 0;  // child 0: the smaller side
constexpr int RIGHT = 1; // child 1: the greater side

bool Tree_isRed(const TreeNode* node)
{
    return node != nullptr && node->red;
}

bool Tree_isBlack(const TreeNode* node)
{
    return node == nullptr || !node->red;
}

// The side of its parent on which a node hangs.
int Tree_sideOf(const TreeNode* node)
{
    return (node->parent->child[RIGHT] == node) ? RIGHT : LEFT;
}

// The tracked heap's own index must not allocate through the heap, so it uses the plain allocator.
void* Tree_allocate(Tree* tree, size_t size)
{
    void* area = tree->heap_tracking ? HEAP_ALLOC(size) : malloc(size);
    if (area != nullptr)
        memset(area, 0, size);
    return area;
}

void Tree_release(Tree* tree, void* area)
{
    if (tree->heap_tracking)
        HEAP_FREE(area);
    else
        free(area);
}

TreeNode* Tree_heldNode(Tree* tree, void* content, int index)
{
    return reinterpret_cast<TreeNode*>(static_cast<char*>(content) + tree->index[index].node_offset);
}

// Puts `fresh` exactly where `node` is (parent, children, colour); `node` is left unlinked.
void Tree_replaceNode(Tree* tree, TreeNode* node, TreeNode* fresh, int index)
{
    *fresh = TreeNode{node->parent, {node->child[LEFT], node->child[RIGHT]}, fresh->content, fresh->size, node->red};
    if (node->parent == nullptr)
        tree->index[index].root = fresh;
    else
        node->parent->child[(node->parent->child[RIGHT] == node) ? RIGHT : LEFT] = fresh;
    for (TreeNode* child : fresh->child) {
        if (child != nullptr)
            child->parent = fresh;
    }
}

// Exchanges the places (and colours) of a node with two children and its successor, the first node below its
// child 1, which has no child 0. Afterwards `node` has at most one child and can be unlinked where it is.
void Tree_exchangeWithSuccessor(Tree* tree, TreeNode* node, TreeNode* successor, int index)
{
    TreeNode* parent = node->parent;
    TreeNode* left = node->child[LEFT];
    TreeNode* right = node->child[RIGHT];
    TreeNode* successorParent = successor->parent;
    TreeNode* successorRight = successor->child[RIGHT];
    unsigned int red = node->red;

    if (parent == nullptr)
        tree->index[index].root = successor;
    else
        parent->child[(parent->child[RIGHT] == node) ? RIGHT : LEFT] = successor;
    successor->parent = parent;
    successor->child[LEFT] = left;
    left->parent = successor;
    if (right == successor) {
        successor->child[RIGHT] = node;
        node->parent = successor;
    } else {
        successor->child[RIGHT] = right;
        right->parent = successor;
        successorParent->child[LEFT] = node;
        node->parent = successorParent;
    }
    node->child[LEFT] = nullptr;
    node->child[RIGHT] = successorRight;
    if (successorRight != nullptr)
        successorRight->parent = node;
    node->red = successor->red;
    successor->red = red;
}

// Rotates `node` down towards `direction`; its child on the other side takes its place.
void Tree_rotate(Tree* tree, TreeNode* node, int direction, int index)
{
    TreeNode* riser = node->child[1 - direction];
    node->child[1 - direction] = riser->child[direction];
    if (riser->child[direction] != nullptr)
        riser->child[direction]->parent = node;
    riser->parent = node->parent;
    if (node->parent == nullptr)
        tree->index[index].root = riser;
    else
        node->parent->child[Tree_sideOf(node)] = riser;
    riser->child[direction] = node;
    node->parent = riser;
}

void Tree_balanceAfterAdd(Tree* tree, TreeNode* node, int index)
{
    while (Tree_isRed(node->parent) && node->parent->parent != nullptr) {
        TreeNode* parent = node->parent;
        TreeNode* grandparent = parent->parent;
        int parentSide = Tree_sideOf(parent);
        TreeNode* uncle = grandparent->child[1 - parentSide];
        if (Tree_isRed(uncle)) {
            parent->red = 0;
            uncle->red = 0;
            grandparent->red = 1;
            node = grandparent;
            continue;
        }
        if (node == parent->child[1 - parentSide]) { // inner grandchild: turn it into an outer one first
            Tree_rotate(tree, parent, parentSide, index);
            node = parent;
            parent = node->parent;
        }
        parent->red = 0;
        grandparent->red = 1;
        Tree_rotate(tree, grandparent, 1 - parentSide, index);
    }
    tree->index[index].root->red = 0;
}

// Restores the black heights after a black node was unlinked; `node` carries the missing black.
// It may be the transient placeholder, which stands in for the null child of its parent and never moves.
void Tree_balanceAfterRemove(Tree* tree, TreeNode* node, int index)
{
    while (node != tree->index[index].root && Tree_isBlack(node)) {
        TreeNode* parent = node->parent;
        int side = Tree_sideOf(node);
        TreeNode* sibling = parent->child[1 - side];
        if (Tree_isRed(sibling)) {
            sibling->red = 0;
            parent->red = 1;
            Tree_rotate(tree, parent, side, index);
            sibling = parent->child[1 - side];
        }
        if (Tree_isBlack(sibling->child[LEFT]) && Tree_isBlack(sibling->child[RIGHT])) {
            sibling->red = 1;
            node = parent;
            continue;
        }
        if (Tree_isBlack(sibling->child[1 - side])) {
            sibling->child[side]->red = 0;
            sibling->red = 1;
            Tree_rotate(tree, sibling, 1 - side, index);
            sibling = parent->child[1 - side];
        }
        sibling->red = parent->red;
        parent->red = 0;
        sibling->child[1 - side]->red = 0;
        Tree_rotate(tree, parent, side, index);
        node = tree->index[index].root;
    }
    node->red = 0;
}

TreeNode* Tree_firstBelow(TreeNode* node)
{
    while (node != nullptr && node->child[LEFT] != nullptr)
        node = node->child[LEFT];
    return node;
}

TreeNode* Tree_descend(Tree* tree, void* key, int index, int contentFlag)
{
    TreeNode* node = tree->index[index].root;
    while (node != nullptr) {
        int result = tree->index[index].compare(node->content, key, contentFlag);
        if (result == 0)
            break;
        node = node->child[(result > 0) ? RIGHT : LEFT];
    }
    return node;
}

template <typename Number>
int Tree_order(Number nodeValue, Number otherValue)
{
    // Positive when the other value is greater, so that it goes to the greater side and iteration ascends.
    return (nodeValue > otherValue) ? -1 : (nodeValue == otherValue) ? 0 : 1;
}

} // namespace

Tree* Tree_create(TreeCompare compare)
{
    auto* tree = static_cast<Tree*>(HEAP_ALLOC(sizeof(Tree)));
    if (tree != nullptr)
        Tree_initialize(tree, compare);
    return tree;
}

void Tree_initialize(Tree* tree, TreeCompare compare)
{
    memset(tree, 0, sizeof(Tree));
    tree->heap_tracking = 1;
    tree->index[0].compare = compare;
    tree->indexes = 1;
}

void Tree_holdNodes(Tree* tree, int index, int offset)
{
    if (index >= 0 && index < tree->indexes && offset > 0 && tree->index[index].root == nullptr)
        tree->index[index].node_offset = offset;
}

void Tree_addIndex(Tree* tree, TreeCompare compare)
{
    if (tree->indexes >= TREE_MAX_INDEXES) // a third index has nowhere to go
        return;
    tree->index[tree->indexes].compare = compare;
    ++(tree->indexes);
}

void* Tree_add(Tree* tree, void* content, int size)
{
    void* replaced = nullptr;
    for (int index = 0; index < tree->indexes; ++index)
        replaced = Tree_addByIndex(tree, content, size, index);
    return replaced;
}

void* Tree_addByIndex(Tree* tree, void* content, int size, int index)
{
    TreeNode* parent = nullptr;
    TreeNode* node = tree->index[index].root;
    int side = LEFT;
    while (node != nullptr) {
        int result = tree->index[index].compare(node->content, content, 1);
        if (result == 0)
            break;
        parent = node;
        side = (result > 0) ? RIGHT : LEFT;
        node = node->child[side];
    }

    if (node != nullptr) {
        // Same key: the node keeps its place and colour and takes the new content; the caller gets the old one.
        void* replaced = node->content;
        if (index == 0)
            tree->size += size - node->size;
        if (tree->index[index].node_offset > 0 && content != replaced) { // the new content's own node moves in
            TreeNode* fresh = Tree_heldNode(tree, content, index);
            fresh->content = content;
            fresh->size = size;
            Tree_replaceNode(tree, node, fresh, index);
            return replaced;
        }
        node->content = content;
        node->size = size;
        return replaced;
    }

    if (tree->index[index].node_offset > 0) {
        node = Tree_heldNode(tree, content, index);
        *node = TreeNode{};
    } else
        node = static_cast<TreeNode*>(Tree_allocate(tree, sizeof(TreeNode)));
    if (node == nullptr) // already reported by the heap
        return nullptr;
    node->parent = parent;
    node->red = 1;
    node->content = content;
    node->size = size;
    if (parent == nullptr)
        tree->index[index].root = node;
    else
        parent->child[side] = node;
    if (index == 0) {
        ++(tree->count);
        tree->size += size;
    }
    Tree_balanceAfterAdd(tree, node, index);
    return nullptr;
}

TreeNode* Tree_find(Tree* tree, void* key)
{
    return Tree_findIndex(tree, key, 0);
}

TreeNode* Tree_findIndex(Tree* tree, void* key, int index)
{
    return Tree_descend(tree, key, index, 0);
}

TreeNode* Tree_findContentIndex(Tree* tree, void* content, int index)
{
    return Tree_descend(tree, content, index, 1);
}

void* Tree_remove(Tree* tree, void* content)
{
    bool everywhere = true;
    for (int index = 0; index < tree->indexes; ++index) {
        if (Tree_removeIndex(tree, content, index) == nullptr)
            everywhere = false;
    }
    return everywhere ? content : nullptr;
}

void* Tree_removeIndex(Tree* tree, void* content, int index)
{
    TreeNode* node = Tree_findContentIndex(tree, content, index);
    return (node == nullptr) ? nullptr : Tree_removeNodeIndex(tree, node, index);
}

void* Tree_removeKey(Tree* tree, void* key)
{
    return Tree_removeKeyIndex(tree, key, 0);
}

void* Tree_removeKeyIndex(Tree* tree, void* key, int index)
{
    TreeNode* node = Tree_findIndex(tree, key, index);
    if (node == nullptr)
        return nullptr;
    void* content = Tree_removeNodeIndex(tree, node, index);
    for (int other = 0; other < tree->indexes && content != nullptr; ++other) {
        if (other != index)
            content = Tree_removeIndex(tree, content, other);
    }
    return content;
}

void* Tree_removeNodeIndex(Tree* tree, TreeNode* node, int index)
{
    void* content = node->content;
    int size = node->size;

    // A node with two children stays where it is and takes its successor's content; the successor's node goes.
    // A node held by its content must go with it: it changes places with its successor first.
    bool held = tree->index[index].node_offset > 0;
    TreeNode* unlinked = node;
    if (node->child[LEFT] != nullptr && node->child[RIGHT] != nullptr) {
        unlinked = Tree_firstBelow(node->child[RIGHT]);
        if (held) {
            Tree_exchangeWithSuccessor(tree, node, unlinked, index);
            unlinked = node;
        }
    }

    TreeNode* replacement = (unlinked->child[LEFT] != nullptr) ? unlinked->child[LEFT] : unlinked->child[RIGHT];
    TreeNode* parent = unlinked->parent;
    int side = (parent == nullptr) ? LEFT : Tree_sideOf(unlinked);
    if (replacement != nullptr)
        replacement->parent = parent;
    if (parent == nullptr)
        tree->index[index].root = replacement;
    else
        parent->child[side] = replacement;

    if (unlinked != node) {
        node->content = unlinked->content;
        node->size = unlinked->size;
    }

    if (!unlinked->red) {
        if (replacement != nullptr)
            Tree_balanceAfterRemove(tree, replacement, index);
        else if (parent != nullptr) {
            // A black leaf went: a transient black placeholder takes its place for the fix-up, then leaves again.
            TreeNode placeholder{};
            placeholder.parent = parent;
            parent->child[side] = &placeholder;
            Tree_balanceAfterRemove(tree, &placeholder, index);
            placeholder.parent->child[Tree_sideOf(&placeholder)] = nullptr;
        }
    }

    if (!held)
        Tree_release(tree, unlinked);
    if (index == 0) {
        tree->size -= size;
        --(tree->count);
    }
    return content;
}

TreeNode* Tree_nextElement(Tree* tree, TreeNode* node)
{
    return Tree_nextElementIndex(tree, node, 0);
}

TreeNode* Tree_nextElementIndex(Tree* tree, TreeNode* node, int index)
{
    if (node == nullptr)
        return Tree_firstBelow(tree->index[index].root);
    if (node->child[RIGHT] != nullptr)
        return Tree_firstBelow(node->child[RIGHT]);
    while (node->parent != nullptr && node == node->parent->child[RIGHT])
        node = node->parent;
    return node->parent;
}

// Only index 0 is walked: the nodes of a second index are not released here.
void Tree_free(Tree* tree)
{
    TreeNode* node = Tree_nextElement(tree, nullptr);
    while (node != nullptr) {
        // The first node never has a child 0, so removing it releases that very node and `following` stays valid.
        TreeNode* following = Tree_nextElement(tree, node);
        void* content = node->content;
        Tree_removeNodeIndex(tree, node, 0);
        if (content != nullptr)
            Tree_release(tree, content);
        node = following;
    }
    Tree_release(tree, tree);
}

int Tree_intCompare(void* content, void* other, int /*contentFlag*/)
{
    // The key form is a pointer to an int, the same as the record form's leading int.
    return Tree_order(*static_cast<int*>(content), *static_cast<int*>(other));
}

int Tree_ptrCompare(void* content, void* other, int /*contentFlag*/)
{
    return Tree_order(reinterpret_cast<uintptr_t>(content), reinterpret_cast<uintptr_t>(other));
}

int Tree_stringCompare(void* content, void* other, int /*contentFlag*/)
{
    return strcmp(static_cast<char*>(content), static_cast<char*>(other));
}

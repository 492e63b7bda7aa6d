// Intrusive red-black trees: the node lives in the member record, the caller descends in its own
// order and links a new node at a leaf, these routines keep the tree balanced.
//
//	rb_tree_node **link = &root.node, *parent = nullptr;
//	while (*link) {
//		parent = *link;
//		link = key < rb_entry(parent, vm_area_struct, vm_rb)->vm_start
//			? &parent->left : &parent->right;
//	}
//	rb_link_node(&vma->vm_rb, parent, link);
//	rb_insert_color(&vma->vm_rb, &root);
#pragma once

#include <tavro/types.h>

#define RB_RED 0
#define RB_BLACK 1

struct rb_tree_node {
	rb_tree_node *parent; // null for the root
	u32 colour;           // RB_RED or RB_BLACK
	rb_tree_node *right;
	rb_tree_node *left;
};
static_assert(sizeof(rb_tree_node) == 4 * sizeof(void *)); // four words on the device

// A tree is one pointer to its root node, null when empty.
struct rb_root {
	rb_tree_node *node;
};

#define rb_entry(ptr, type, member) \
	reinterpret_cast<type *>(reinterpret_cast<char *>(ptr) - offsetof(type, member))

// The caller's half of an insertion: a red leaf at *link, whose parent is `parent`.
inline void rb_link_node(rb_tree_node *node, rb_tree_node *parent, rb_tree_node **link)
{
	node->parent = parent;
	node->colour = RB_RED;
	node->left = node->right = nullptr;
	*link = node;
}

// Rebalances after rb_link_node.
void rb_insert_color(rb_tree_node *node, rb_root *root);
// Unlinks the node and rebalances; the node's own links are left as they were.
void rb_erase(rb_tree_node *node, rb_root *root);

void __rb_rotate_left(rb_tree_node *node, rb_root *root);
void __rb_rotate_right(rb_tree_node *node, rb_root *root);
void __rb_erase_color(rb_tree_node *child, rb_tree_node *parent, rb_root *root);

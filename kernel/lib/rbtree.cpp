// Red-black tree balancing: recolouring and rotations after an insertion, and the removal of a
// node with the repair of the black height it may have broken.
#include <tavro/rbtree.h>

namespace {

bool is_black(const rb_tree_node *n)
{
	return !n || n->colour == RB_BLACK;
}

// Puts `to` where `from` hangs: in from's parent, or at the root.
void replace_child(rb_tree_node *from, rb_tree_node *to, rb_tree_node *parent, rb_root *root)
{
	if (!parent)
		root->node = to;
	else if (parent->left == from)
		parent->left = to;
	else
		parent->right = to;
}

} // namespace

void __rb_rotate_left(rb_tree_node *x, rb_root *root)
{
	rb_tree_node *y = x->right;
	x->right = y->left;
	if (y->left)
		y->left->parent = x;
	y->left = x;
	y->parent = x->parent;
	replace_child(x, y, x->parent, root);
	x->parent = y;
}

void __rb_rotate_right(rb_tree_node *x, rb_root *root)
{
	rb_tree_node *y = x->left;
	x->left = y->right;
	if (y->right)
		y->right->parent = x;
	y->right = x;
	y->parent = x->parent;
	replace_child(x, y, x->parent, root);
	x->parent = y;
}

void rb_insert_color(rb_tree_node *n, rb_root *root)
{
	rb_tree_node *p;
	while ((p = n->parent) && p->colour == RB_RED) {
		// A red node is never the root, so the grandparent exists.
		rb_tree_node *g = p->parent;
		if (p == g->left) {
			rb_tree_node *u = g->right;
			if (u && u->colour == RB_RED) {
				u->colour = p->colour = RB_BLACK;
				g->colour = RB_RED;
				n = g;
				continue;
			}
			if (p->right == n) {
				__rb_rotate_left(p, root);
				rb_tree_node *t = p;
				p = n;
				n = t;
			}
			p->colour = RB_BLACK;
			g->colour = RB_RED;
			__rb_rotate_right(g, root);
		} else {
			rb_tree_node *u = g->left;
			if (u && u->colour == RB_RED) {
				u->colour = p->colour = RB_BLACK;
				g->colour = RB_RED;
				n = g;
				continue;
			}
			if (p->left == n) {
				__rb_rotate_right(p, root);
				rb_tree_node *t = p;
				p = n;
				n = t;
			}
			p->colour = RB_BLACK;
			g->colour = RB_RED;
			__rb_rotate_left(g, root);
		}
	}
	root->node->colour = RB_BLACK;
}

// x (possibly null) is one black short on its paths; p is its parent.
void __rb_erase_color(rb_tree_node *x, rb_tree_node *p, rb_root *root)
{
	while (is_black(x) && x != root->node) {
		if (p->left == x) {
			rb_tree_node *w = p->right;
			if (w->colour == RB_RED) {
				w->colour = RB_BLACK;
				p->colour = RB_RED;
				__rb_rotate_left(p, root);
				w = p->right;
			}
			if (is_black(w->left) && is_black(w->right)) {
				w->colour = RB_RED;
				x = p;
				p = x->parent;
				continue;
			}
			if (is_black(w->right)) {
				if (w->left)
					w->left->colour = RB_BLACK;
				w->colour = RB_RED;
				__rb_rotate_right(w, root);
				w = p->right;
			}
			w->colour = p->colour;
			p->colour = RB_BLACK;
			if (w->right)
				w->right->colour = RB_BLACK;
			__rb_rotate_left(p, root);
			x = root->node;
			break;
		} else {
			rb_tree_node *w = p->left;
			if (w->colour == RB_RED) {
				w->colour = RB_BLACK;
				p->colour = RB_RED;
				__rb_rotate_right(p, root);
				w = p->left;
			}
			if (is_black(w->left) && is_black(w->right)) {
				w->colour = RB_RED;
				x = p;
				p = x->parent;
				continue;
			}
			if (is_black(w->left)) {
				if (w->right)
					w->right->colour = RB_BLACK;
				w->colour = RB_RED;
				__rb_rotate_left(w, root);
				w = p->left;
			}
			w->colour = p->colour;
			p->colour = RB_BLACK;
			if (w->left)
				w->left->colour = RB_BLACK;
			__rb_rotate_right(p, root);
			x = root->node;
			break;
		}
	}
	if (x)
		x->colour = RB_BLACK;
}

void rb_erase(rb_tree_node *n, rb_root *root)
{
	rb_tree_node *child, *parent;
	u32 colour;

	if (!n->left || !n->right) {
		child = n->left ? n->left : n->right;
		parent = n->parent;
		colour = n->colour;
		if (child)
			child->parent = parent;
		replace_child(n, child, parent, root);
	} else {
		rb_tree_node *s = n->right;
		while (s->left)
			s = s->left;
		child = s->right;
		parent = s->parent;
		colour = s->colour;
		if (child)
			child->parent = parent;
		replace_child(s, child, parent, root);
		if (parent == n)
			parent = s;

		// The successor takes n's place whole; n's links are read after the unlinking above,
		// which may have changed n->right.
		s->parent = n->parent;
		s->colour = n->colour;
		s->right = n->right;
		s->left = n->left;
		replace_child(n, s, n->parent, root);
		n->left->parent = s;
		if (n->right)
			n->right->parent = s;
	}
	if (colour == RB_BLACK)
		__rb_erase_color(child, parent, root);
}

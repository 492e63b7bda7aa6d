// The red-black tree against std::set: random insertions and removals with the invariants
// checked after every step, in-order walks (first, last, next, previous) compared with the
// set's order, and the edge cases of removal.
#include <tavro/rbtree.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <vector>

namespace {

struct item {
	rb_tree_node node;
	int key;
};

item *item_of(rb_tree_node *n)
{
	return rb_entry(n, item, node);
}

// The walk helpers the callers write with the node links.
rb_tree_node *first(const rb_root &root)
{
	rb_tree_node *n = root.node;
	while (n && n->left)
		n = n->left;
	return n;
}
rb_tree_node *last(const rb_root &root)
{
	rb_tree_node *n = root.node;
	while (n && n->right)
		n = n->right;
	return n;
}
rb_tree_node *next(rb_tree_node *n)
{
	if (n->right) {
		n = n->right;
		while (n->left)
			n = n->left;
		return n;
	}
	while (n->parent && n == n->parent->right)
		n = n->parent;
	return n->parent;
}
rb_tree_node *prev(rb_tree_node *n)
{
	if (n->left) {
		n = n->left;
		while (n->right)
			n = n->right;
		return n;
	}
	while (n->parent && n == n->parent->left)
		n = n->parent;
	return n->parent;
}

class tree {
public:
	rb_root root{nullptr};

	item *insert(int key)
	{
		auto it = std::make_unique<item>();
		it->key = key;
		rb_tree_node **link = &root.node, *parent = nullptr;
		while (*link) {
			parent = *link;
			link = key < item_of(parent)->key ? &parent->left : &parent->right;
		}
		rb_link_node(&it->node, parent, link);
		rb_insert_color(&it->node, &root);
		items_.push_back(std::move(it));
		return items_.back().get();
	}

	item *find(int key)
	{
		rb_tree_node *n = root.node;
		while (n && item_of(n)->key != key)
			n = key < item_of(n)->key ? n->left : n->right;
		return n ? item_of(n) : nullptr;
	}

	void erase(item *it) { rb_erase(&it->node, &root); }

	// Black height of the subtree at n; records any broken rule.
	int check(const rb_tree_node *n, const rb_tree_node *parent, std::vector<int> &order,
		  std::string &fault) const
	{
		if (!n)
			return 1;
		if (n->parent != parent)
			fault = "parent link";
		if (n->colour != RB_RED && n->colour != RB_BLACK)
			fault = "colour value";
		if (n->colour == RB_RED &&
		    ((n->left && n->left->colour == RB_RED) || (n->right && n->right->colour == RB_RED)))
			fault = "red node with a red child";
		int lh = check(n->left, n, order, fault);
		order.push_back(rb_entry(const_cast<rb_tree_node *>(n), item, node)->key);
		int rh = check(n->right, n, order, fault);
		if (lh != rh)
			fault = "black heights differ";
		return lh + (n->colour == RB_BLACK);
	}

	// The invariants hold and the in-order keys are exactly `expected`, in its order.
	void expect_valid(const std::multiset<int> &expected) const
	{
		std::vector<int> order;
		std::string fault;
		if (root.node && root.node->colour != RB_BLACK)
			fault = "red root";
		check(root.node, nullptr, order, fault);
		ASSERT_EQ(fault, "");
		ASSERT_EQ(order, std::vector<int>(expected.begin(), expected.end()));
	}

	int height(const rb_tree_node *n) const
	{
		return n ? 1 + std::max(height(n->left), height(n->right)) : 0;
	}

private:
	std::vector<std::unique_ptr<item>> items_;
};

TEST(rbtree, ascending_insertions_stay_shallow)
{
	tree t;
	std::multiset<int> keys;
	for (int k = 1; k <= 7; k++) {
		t.insert(k);
		keys.insert(k);
		t.expect_valid(keys);
		EXPECT_EQ(t.root.node->colour, RB_BLACK);
		EXPECT_LE(t.height(t.root.node), 4) << "after inserting " << k;
	}
}

TEST(rbtree, erasing_the_root_of_two_nodes_leaves_a_black_root)
{
	for (int second : {1, 3}) { // the other node as left child, then as right child
		tree t;
		item *r = t.insert(2);
		t.insert(second);
		ASSERT_EQ(t.root.node, &r->node);
		t.erase(r);
		ASSERT_NE(t.root.node, nullptr);
		EXPECT_EQ(item_of(t.root.node)->key, second);
		EXPECT_EQ(t.root.node->colour, RB_BLACK);
		EXPECT_EQ(t.root.node->parent, nullptr);
		t.expect_valid({second});
	}
}

TEST(rbtree, erase_with_the_successor_as_right_child_keeps_its_subtree)
{
	// 2 (black) with children 1 and 3 (black), 4 (red) right of 3: erasing 2 moves its
	// successor 3, which is its own right child, into its place.
	tree t;
	item *two = t.insert(2);
	t.insert(1);
	item *three = t.insert(3);
	item *four = t.insert(4);
	ASSERT_EQ(two->node.right, &three->node);
	ASSERT_EQ(three->node.left, nullptr);
	ASSERT_EQ(three->node.right, &four->node);

	t.erase(two);
	EXPECT_EQ(t.root.node, &three->node);
	EXPECT_EQ(three->node.right, &four->node);
	EXPECT_EQ(four->node.parent, &three->node);
	t.expect_valid({1, 3, 4});
}

TEST(rbtree, erasing_every_node_in_random_order)
{
	std::mt19937 rng(1000);
	tree t;
	std::multiset<int> keys;
	std::vector<item *> items;
	for (int i = 0; i < 1000; i++) {
		int k = rng() % 100000;
		items.push_back(t.insert(k));
		keys.insert(k);
	}
	t.expect_valid(keys);
	std::shuffle(items.begin(), items.end(), rng);
	for (item *it : items) {
		keys.erase(keys.find(it->key));
		t.erase(it);
		t.expect_valid(keys);
		if (testing::Test::HasFatalFailure())
			return;
	}
	EXPECT_EQ(t.root.node, nullptr);
}

TEST(rbtree, random_runs_match_a_set)
{
	for (unsigned seed = 1; seed <= 20; seed++) {
		std::mt19937 rng(seed);
		tree t;
		std::set<int> keys;
		for (int step = 0; step < 400; step++) {
			int k = rng() % 64; // small key space: many hits on existing keys
			if (item *it = t.find(k)) {
				t.erase(it);
				keys.erase(k);
			} else {
				t.insert(k);
				keys.insert(k);
			}
			t.expect_valid({keys.begin(), keys.end()});
			if (testing::Test::HasFatalFailure())
				return;
		}

		// Walks in both directions give the set's order.
		std::vector<int> forward, backward;
		for (rb_tree_node *n = first(t.root); n; n = next(n))
			forward.push_back(item_of(n)->key);
		for (rb_tree_node *n = last(t.root); n; n = prev(n))
			backward.push_back(item_of(n)->key);
		EXPECT_EQ(forward, std::vector<int>(keys.begin(), keys.end()));
		EXPECT_EQ(backward, std::vector<int>(keys.rbegin(), keys.rend()));
	}
}

} // namespace

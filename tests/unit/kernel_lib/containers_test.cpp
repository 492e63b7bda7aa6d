// The intrusive containers against plain models: list splicing and popping, the singly linked
// list with its cursor, and hash chains. Each check walks every link (both directions of a
// list, the back links of a chain), so a step that leaves one link wrong fails here even when
// a forward walk still looks right.
#include <tavro/list.h>
#include <tavro/slist.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

struct item {
	int id;
	list_node link;
	item *next;
	hash_link<item> hash;
};
using item_list = list<item, &item::link>;
using item_slist = slist<item, &item::next>;
using item_chain = hash_chain<item, &item::hash>;

// A pool of numbered records, so a model can hold ids.
struct pool {
	std::deque<item> items;
	explicit pool(int n)
	{
		for (int i = 0; i < n; i++)
			items.push_back(item{i, {nullptr, nullptr}, nullptr, {nullptr, nullptr}});
	}
	item *operator[](int id) { return &items[id]; }
};

// Both walks of the list give `want`, and every node's neighbours point back at it.
void expect_list(item_list &l, const std::vector<int> &want, const std::string &what)
{
	std::vector<int> forward, backward;
	const list_node *n = &l.head;
	for (size_t steps = 0; steps <= want.size(); steps++) {
		ASSERT_EQ(n->next->prev, n) << what << ": broken back link after " << forward.size();
		n = n->next;
		if (n == &l.head)
			break;
		forward.push_back(item_list::item_of(const_cast<list_node *>(n))->id);
	}
	ASSERT_EQ(n, &l.head) << what << ": the forward walk does not come back to the head";
	for (n = l.head.prev; n != &l.head && backward.size() <= want.size(); n = n->prev)
		backward.push_back(item_list::item_of(const_cast<list_node *>(n))->id);
	std::reverse(backward.begin(), backward.end());
	EXPECT_EQ(forward, want) << what;
	EXPECT_EQ(backward, want) << what;
	EXPECT_EQ(l.empty(), want.empty()) << what;
	if (forward == want) { // else the count may never end
		EXPECT_EQ(l.count(), want.size()) << what;
	}
}

void fill(item_list &l, pool &p, const std::vector<int> &ids)
{
	l.init();
	for (int id : ids)
		l.push_back(p[id]);
}

std::vector<int> concat(std::vector<int> a, const std::vector<int> &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

TEST(ListSplice, MovesEveryMemberInOrderAndEmptiesTheSource)
{
	const std::vector<std::vector<int>> dests = {{}, {0}, {0, 1, 2}};
	const std::vector<std::vector<int>> sources = {{}, {5}, {5, 6, 7}};
	for (const auto &d : dests) {
		for (const auto &s : sources) {
			for (bool back : {false, true}) {
				const std::string what = std::string(back ? "back" : "front") + " splice of " +
							 std::to_string(s.size()) + " onto " +
							 std::to_string(d.size());
				pool p(10);
				item_list dst, src;
				fill(dst, p, d);
				fill(src, p, s);
				if (back)
					dst.splice_back(src);
				else
					dst.splice_front(src);
				expect_list(dst, back ? concat(d, s) : concat(s, d), what);
				expect_list(src, {}, what + " (source)");

				// Both heads go on working: a stale link in either shows up here.
				src.push_back(p[9]);
				dst.push_front(p[8]);
				dst.push_back(p[3]);
				expect_list(src, {9}, what + ", source reused");
				expect_list(dst, concat(concat({8}, back ? concat(d, s) : concat(s, d)), {3}),
					    what + ", then pushed at both ends");
			}
		}
	}
}

TEST(ListSplice, PopFrontTakesMembersInOrder)
{
	pool p(4);
	item_list l;
	fill(l, p, {0, 1, 2});
	EXPECT_EQ(l.pop_front(), p[0]);
	expect_list(l, {1, 2}, "after one pop");
	l.push_back(p[0]); // the popped record can go straight onto a list again
	EXPECT_EQ(l.pop_front(), p[1]);
	EXPECT_EQ(l.pop_front(), p[2]);
	EXPECT_EQ(l.pop_front(), p[0]);
	EXPECT_EQ(l.pop_front(), nullptr);
	expect_list(l, {}, "emptied");
}

// --- singly linked list ---------------------------------------------------------------------

void expect_slist(const item_slist &l, const std::vector<int> &want, const std::string &what)
{
	std::vector<int> got;
	for (const item *p = l.first; p && got.size() <= want.size(); p = p->next)
		got.push_back(p->id);
	EXPECT_EQ(got, want) << what;
	EXPECT_EQ(l.empty(), want.empty()) << what;
	if (got == want) { // else the count may never end
		EXPECT_EQ(l.count(), want.size()) << what;
	}
}

TEST(Slist, RandomOperationsAgreeWithAModel)
{
	constexpr int n = 12;
	pool p(n);
	item_slist l;
	l.init();
	std::vector<int> model; // ids in list order
	std::mt19937 rng(7);
	for (int step = 0; step < 3000; step++) {
		const int id = rng() % n;
		const bool on = std::find(model.begin(), model.end(), id) != model.end();
		const std::string what = "step " + std::to_string(step);
		switch (rng() % 5) {
		case 0: // push_front
			if (on)
				continue;
			l.push_front(p[id]);
			model.insert(model.begin(), id);
			break;
		case 1: { // pop_front
			item *got = l.pop_front();
			if (model.empty()) {
				EXPECT_EQ(got, nullptr) << what;
			} else {
				EXPECT_EQ(got, p[model.front()]) << what;
				model.erase(model.begin());
			}
			break;
		}
		case 2: // remove, present or not
			EXPECT_EQ(l.remove(p[id]), on) << what;
			if (on)
				model.erase(std::find(model.begin(), model.end(), id));
			break;
		case 3: { // cursor insertion at the k-th place (k == size: past the last)
			if (on)
				continue;
			const size_t k = rng() % (model.size() + 1);
			auto at = l.front();
			for (size_t i = 0; i < k; i++)
				at.advance();
			at.insert(p[id]);
			EXPECT_EQ(at.get(), p[id]) << what;
			model.insert(model.begin() + k, id);
			break;
		}
		case 4: { // cursor removal of the k-th member
			if (model.empty())
				continue;
			const size_t k = rng() % model.size();
			auto at = l.front();
			for (size_t i = 0; i < k; i++)
				at.advance();
			EXPECT_EQ(at.remove(), p[model[k]]) << what;
			const item *after = k + 1 < model.size() ? p[model[k + 1]] : nullptr;
			EXPECT_EQ(at.get(), after) << what << ": the cursor moves on to the follower";
			model.erase(model.begin() + k);
			break;
		}
		}
		expect_slist(l, model, what);
		if (testing::Test::HasFailure())
			return;
	}
}

// --- hash chains ----------------------------------------------------------------------------

// The chain holds `want` in order, and each member's back link is the pointer that points at
// it: the head's for the first, the previous member's next for the others.
void expect_chain(item_chain &c, const std::vector<int> &want, const std::string &what)
{
	std::vector<int> got;
	item **expected_pprev = &c.first;
	for (item *p = c.first; p && got.size() <= want.size(); p = p->hash.next) {
		EXPECT_EQ(p->hash.pprev, expected_pprev) << what << ": back link of " << p->id;
		got.push_back(p->id);
		expected_pprev = &p->hash.next;
	}
	EXPECT_EQ(got, want) << what;
	EXPECT_EQ(c.empty(), want.empty()) << what;
	if (got == want) { // else the count may never end
		EXPECT_EQ(c.count(), want.size()) << what;
	}
}

TEST(HashChain, RemovalFromAnyPlaceKeepsTheLinks)
{
	// A chain of four built by head insertion (3 2 1 0); each case takes some off, in order.
	const std::vector<std::vector<int>> removals = {{3}, {2}, {1}, {0}, {2, 1}, {3, 0}, {0, 3},
							   {1, 2, 3, 0}};
	for (const auto &gone : removals) {
		pool p(4);
		item_chain c;
		c.init();
		std::vector<int> model;
		for (int id = 0; id < 4; id++) {
			c.push_front(p[id]);
			model.insert(model.begin(), id);
		}
		std::string what = "removing";
		for (int id : gone) {
			what += ' ';
			what += std::to_string(id);
			item_chain::remove(p[id]);
			model.erase(std::find(model.begin(), model.end(), id));
			expect_chain(c, model, what);
		}
		// Reinsertion after removal: the new head's back link and its follower's.
		c.push_front(p[gone[0]]);
		model.insert(model.begin(), gone[0]);
		expect_chain(c, model, what + ", then " + std::to_string(gone[0]) + " back");
	}
}

TEST(HashChain, RandomOperationsOnATableAgreeWithAModel)
{
	constexpr int n = 40, buckets = 4;
	pool p(n);
	item_chain table[buckets];
	for (item_chain &b : table)
		b.init();
	std::map<int, std::vector<int>> model; // bucket -> ids in chain order
	std::vector<bool> on(n, false);
	std::mt19937 rng(11);
	for (int step = 0; step < 4000; step++) {
		const int id = rng() % n;
		const int b = (id * 7) % buckets;
		if (on[id]) {
			item_chain::remove(p[id]);
			auto &m = model[b];
			m.erase(std::find(m.begin(), m.end(), id));
		} else {
			table[b].push_front(p[id]);
			model[b].insert(model[b].begin(), id);
		}
		on[id] = !on[id];
		for (int i = 0; i < buckets; i++)
			expect_chain(table[i], model[i], "step " + std::to_string(step) + " bucket " +
								 std::to_string(i));
		if (testing::Test::HasFailure())
			return;
	}
}

// --- iteration that takes members off ---------------------------------------------------------

// A record that a removed member's link points at once it is off: a walk that reads the link
// after the loop body visits it, and the visit order shows it.
item poison = {-1, {nullptr, nullptr}, nullptr, {nullptr, nullptr}};

// Walks a container of the members 0 to 4 whose loop body takes some of them off with `take`
// (which points the taken one's link at poison), for head, middle and tail members and runs of
// them; each member is visited once, in order, and `check` sees what is left.
template <typename C, typename Take, typename Check>
void iterate_taking_off(Take take, Check check)
{
	const std::vector<std::vector<int>> removals = {{}, {0}, {2}, {4}, {0, 1}, {1, 3}, {3, 4},
							   {0, 1, 2, 3, 4}};
	for (const auto &gone : removals) {
		pool p(5);
		C c;
		c.init();
		for (int id = 4; id >= 0; id--)
			c.push_front(p[id]);
		auto is_gone = [&](int id) { return std::count(gone.begin(), gone.end(), id) != 0; };
		std::vector<int> visited, left;
		for (item *it : c) {
			visited.push_back(it->id);
			if (is_gone(it->id))
				take(c, it);
		}
		for (int id = 0; id < 5; id++)
			if (!is_gone(id))
				left.push_back(id);
		const std::string what = std::to_string(gone.size()) + " taken off";
		EXPECT_EQ(visited, (std::vector<int>{0, 1, 2, 3, 4})) << what;
		check(c, left, what);
	}
}

TEST(Slist, IterationMayRemoveTheMemberItIsAt)
{
	iterate_taking_off<item_slist>(
		[](item_slist &l, item *it) {
			EXPECT_TRUE(l.remove(it));
			it->next = &poison;
		},
		expect_slist);
}

TEST(HashChain, IterationMayRemoveTheMemberItIsAt)
{
	iterate_taking_off<item_chain>(
		[](item_chain &, item *it) {
			item_chain::remove(it);
			it->hash.next = &poison;
		},
		expect_chain);
}

} // namespace

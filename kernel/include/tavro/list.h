// Intrusive doubly linked lists: a list_node {next, prev} embedded in each member record, and
// list<T, &T::link>, a head that hands out the member records themselves. An empty list (and an
// unlinked node after init) points at itself. Nothing here allocates or masks interrupts: the
// owner of a list says what guards it. Singly linked lists and hash chains, for records whose
// links are plain pointers, are in <tavro/slist.h>.
#pragma once

#include <tavro/types.h>

struct list_node {
	list_node *next;
	list_node *prev;

	void init() { next = prev = this; }
	bool empty() const { return next == this; }

	// Links this node in right after pos (at the head when pos is a list's head).
	void link_after(list_node *pos)
	{
		next = pos->next;
		prev = pos;
		pos->next->prev = this;
		pos->next = this;
	}
	// Links this node in right before pos (at the tail when pos is a list's head).
	void link_before(list_node *pos) { link_after(pos->prev); }
	// Takes this node out of its list; its own links are left as they were.
	void unlink()
	{
		prev->next = next;
		next->prev = prev;
	}
	// Moves every node of the list headed by `from` in right after this node, in their order,
	// and leaves `from` empty. This node must not be on that list.
	void splice_after(list_node *from)
	{
		if (from->empty())
			return;
		list_node *first = from->next, *last = from->prev, *at = next;
		first->prev = this;
		next = first;
		last->next = at;
		at->prev = last;
		from->init();
	}
};

template <typename T, list_node T::*Link>
struct list {
	list_node head;

	static list_node *node_of(T *item) { return &(item->*Link); }
	// The record that embeds n.
	static T *item_of(list_node *n)
	{
		// The link's offset within T, taken from the member pointer on n itself.
		const long offset = reinterpret_cast<char *>(&(reinterpret_cast<T *>(n)->*Link)) -
				    reinterpret_cast<char *>(n);
		return reinterpret_cast<T *>(reinterpret_cast<char *>(n) - offset);
	}

	void init() { head.init(); }
	bool empty() const { return head.empty(); }
	T *first() { return empty() ? nullptr : item_of(head.next); }
	T *last() { return empty() ? nullptr : item_of(head.prev); }
	void push_front(T *item) { node_of(item)->link_after(&head); }
	void push_back(T *item) { node_of(item)->link_before(&head); }
	static void remove(T *item) { node_of(item)->unlink(); }
	// Takes the first member off (its own links are left as they were); null when empty.
	T *pop_front()
	{
		if (empty())
			return nullptr;
		T *item = item_of(head.next);
		remove(item);
		return item;
	}
	// Moves all of `from`'s members, in their order, to the front or the back of this list;
	// `from` is left empty.
	void splice_front(list &from) { head.splice_after(&from.head); }
	void splice_back(list &from) { head.prev->splice_after(&from.head); }

	unsigned long count() const
	{
		unsigned long n = 0;
		for (const list_node *p = head.next; p != &head; p = p->next)
			++n;
		return n;
	}

	// Walks the members in list order. The loop body must not unlink the member it is at.
	struct iterator {
		list_node *at;
		T *operator*() const { return item_of(at); }
		iterator &operator++()
		{
			at = at->next;
			return *this;
		}
		bool operator!=(const iterator &other) const { return at != other.at; }
	};
	iterator begin() { return {head.next}; }
	iterator end() { return {&head}; }
};

// Intrusive singly linked lists and hash chains for records whose links are plain pointers to
// the member records (a resource's sibling and child, a task's pid-hash links): the head is one
// pointer to the first member, null when empty, so it sits where a record or a table holds a
// pointer. As with <tavro/list.h>, nothing here allocates or masks interrupts: the owner of a
// list says what guards it.
#pragma once

// A list through the member pointer Next of each record (null after the last).
//
//     struct resource { ...; resource *sibling; slist<resource, &resource::sibling> child; };
//     for (resource *r : parent->child) ...
template <typename T, T *T::*Next>
struct slist {
	T *first;

	void init() { first = nullptr; }
	bool empty() const { return !first; }
	void push_front(T *item)
	{
		item->*Next = first;
		first = item;
	}
	// Takes the first member off; null when empty.
	T *pop_front()
	{
		T *item = first;
		if (item)
			first = item->*Next;
		return item;
	}
	// Takes item off: true, or false when it is not on this list. Walks from the head.
	bool remove(T *item)
	{
		for (cursor at = front(); at.get(); at.advance()) {
			if (at.get() == item) {
				at.remove();
				return true;
			}
		}
		return false;
	}
	unsigned long count() const
	{
		unsigned long n = 0;
		for (const T *p = first; p; p = p->*Next)
			++n;
		return n;
	}

	// A place in the list: the link that points at a member (the head's, or the member
	// before's), or at nothing past the last. Inserting or removing there needs no search, so
	// a walk that inserts in order or takes members off goes with a cursor.
	struct cursor {
		T **link;
		// The member at this place; null past the last.
		T *get() const { return *link; }
		// On to the next place; not past the last.
		void advance() { link = &((*link)->*Next); }
		// Links item in here: it is then the member at this place, before the one that was.
		void insert(T *item)
		{
			item->*Next = *link;
			*link = item;
		}
		// Takes the member here off and returns it; the one that followed is then here.
		T *remove()
		{
			T *item = *link;
			*link = item->*Next;
			return item;
		}
	};
	cursor front() { return {&first}; }

	// Walks the members in order. The next member is read before the body runs, so the body
	// may take the member it is at off the list (or free it), though no other.
	struct iterator {
		T *at, *next;
		explicit iterator(T *p) : at(p), next(p ? p->*Next : nullptr) {}
		T *operator*() const { return at; }
		iterator &operator++()
		{
			at = next;
			next = at ? at->*Next : nullptr;
			return *this;
		}
		bool operator!=(const iterator &other) const { return at != other.at; }
	};
	iterator begin() const { return iterator(first); }
	iterator end() const { return iterator(nullptr); }
};

// The links of a hash chain member: the next member, and the pointer that points at this one
// (the chain's head or the previous member's next), so a member comes off without a search
// and without knowing its chain.
template <typename T>
struct hash_link {
	T *next;
	T **pprev;
};

// One bucket of a hash table: a chain through the member hash_link Link of each record. New
// members go at the head.
//
//     struct task { ...; hash_link<task> pidhash_link; };
//     using pid_chain = hash_chain<task, &task::pidhash_link>;
//     pid_chain pidhash[PIDHASH_SZ];
template <typename T, hash_link<T> T::*Link>
struct hash_chain {
	T *first;

	void init() { first = nullptr; }
	bool empty() const { return !first; }
	void push_front(T *item)
	{
		hash_link<T> &l = item->*Link;
		l.next = first;
		if (first)
			(first->*Link).pprev = &l.next;
		first = item;
		l.pprev = &first;
	}
	// Takes item off the chain it is on; its own links are left as they were.
	static void remove(T *item)
	{
		hash_link<T> &l = item->*Link;
		if (l.next)
			(l.next->*Link).pprev = l.pprev;
		*l.pprev = l.next;
	}
	unsigned long count() const
	{
		unsigned long n = 0;
		for (const T *p = first; p; p = (p->*Link).next)
			++n;
		return n;
	}

	// Walks the members in order. The next member is read before the body runs, so the body
	// may take the member it is at off the chain (or free it), though no other.
	struct iterator {
		T *at, *next;
		explicit iterator(T *p) : at(p), next(p ? (p->*Link).next : nullptr) {}
		T *operator*() const { return at; }
		iterator &operator++()
		{
			at = next;
			next = at ? (at->*Link).next : nullptr;
			return *this;
		}
		bool operator!=(const iterator &other) const { return at != other.at; }
	};
	iterator begin() const { return iterator(first); }
	iterator end() const { return iterator(nullptr); }
};

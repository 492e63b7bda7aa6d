// In-kernel tests of the page cache on hand-made mappings whose operations record what they are
// asked: insertion and lookup, the lock that waiters push through sync_page, truncation with a
// partial page, writing back dirty pages with a failing one, and reading through readpage.
#include "ktest.h"

#include <tavro/dcache.h>
#include <tavro/err_ptr.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/mm.h>
#include <tavro/mmzone.h>
#include <tavro/pagemap.h>
#include <tavro/string.h>

namespace {

struct calls {
	int sync_page, writepage, readpage;
	unsigned long written[8];
};
calls seen;

// "I/O" that completes when a waiter pushes it: sync_page unlocks the page, and marks it in
// error when its index is 1.
int push_io(page *p)
{
	seen.sync_page++;
	if (p->index == 1)
		page_set(p, pg_error);
	unlock_page(p);
	return 0;
}

// Starts a write and leaves the page locked until pushed.
int start_write(page *p)
{
	if (seen.writepage < 8)
		seen.written[seen.writepage] = p->index;
	seen.writepage++;
	return 0;
}

// Reads synchronously: the page's bytes become its index.
int fill_page(file *, page *p)
{
	seen.readpage++;
	memset(reinterpret_cast<void *>(page_address(p)), (int)p->index, 4096);
	page_set(p, pg_uptodate);
	unlock_page(p);
	return 0;
}

int fill_for_cache_read(void *, page *p)
{
	return fill_page(nullptr, p);
}

int refuse_fill(void *, page *p)
{
	unlock_page(p);
	return -EIO;
}

const aops test_aops = {
	.writepage = start_write,
	.readpage = fill_page,
	.sync_page = push_io,
};

struct test_mapping {
	page_mapping m = {};
	unsigned long cached_before = page_cache_size;
	test_mapping()
	{
		m.clean_pages.init();
		m.dirty_pages.init();
		m.locked_pages.init();
		m.a_ops = &test_aops;
		m.gfp_mask = gfp_highuser;
		seen = {};
	}
	~test_mapping()
	{
		truncate_inode_pages(&m, 0);
		KT_EXPECT_EQ(m.nrpages, 0);
	}
	// A cached page of index i, unlocked, with the caller's reference dropped.
	page *add(unsigned long i, int fill)
	{
		page *p = _alloc_pages(gfp_highuser, 0);
		memset(reinterpret_cast<void *>(page_address(p)), fill, 4096);
		add_to_page_cache(p, &m, i);
		unlock_page(p);
		put_page(p);
		return p;
	}
};

bool on_list(page *p, list_node *head)
{
	for (list_node *n = head->next; n != head; n = n->next)
		if (n == &p->list)
			return true;
	return false;
}

KTEST(pagecache_insert_and_find)
{
	test_mapping t, other;
	page *p = _alloc_pages(gfp_highuser, 0);
	p->flags |= 1u << pg_uptodate | 1u << pg_dirty | 1u << pg_error | 1u << 12;
	add_to_page_cache(p, &t.m, 5);
	KT_EXPECT(page_test(p, pg_locked) && page_test(p, pg_lru));
	KT_EXPECT(!page_test(p, pg_uptodate) && !page_test(p, pg_dirty) && !page_test(p, pg_error));
	KT_EXPECT(!(p->flags & 1u << 12));
	KT_EXPECT_EQ(p->count, 2); // ours and the cache's
	KT_EXPECT(p->mapping == &t.m && p->index == 5 && on_list(p, &t.m.clean_pages));
	KT_EXPECT_EQ(t.m.nrpages, 1);
	KT_EXPECT_EQ(page_cache_size, t.cached_before + 1);

	// Locked: trylock refuses without taking a reference.
	KT_EXPECT(find_trylock_page(&t.m, 5) == nullptr);
	KT_EXPECT_EQ(p->count, 2);
	unlock_page(p);
	KT_EXPECT(find_trylock_page(&t.m, 5) == p);
	KT_EXPECT(page_test(p, pg_locked));
	KT_EXPECT_EQ(p->count, 2);
	unlock_page(p);
	KT_EXPECT(find_trylock_page(&t.m, 6) == nullptr);

	KT_EXPECT(find_get_page(&t.m, 5) == p);
	KT_EXPECT_EQ(p->count, 3);
	put_page(p);
	// The same index of another mapping, and another index of this one, are other pages.
	KT_EXPECT(find_get_page(&other.m, 5) == nullptr);
	KT_EXPECT(find_get_page(&t.m, 4) == nullptr);

	// A second page for the index is refused and left alone.
	page *q = _alloc_pages(gfp_highuser, 0);
	KT_EXPECT_EQ(add_to_page_cache_unique(q, &t.m, 5, page_hash(&t.m, 5)), 1);
	KT_EXPECT(q->mapping == nullptr && q->count == 1 && !page_test(q, pg_locked));
	KT_EXPECT_EQ(add_to_page_cache_unique(q, &other.m, 5, page_hash(&other.m, 5)), 0);
	KT_EXPECT(find_get_page(&other.m, 5) == q);
	put_page(q);
	unlock_page(q);
	put_page(q);
	put_page(p);
}

KTEST(pagecache_chain_keeps_pages_with_the_same_hash_apart)
{
	// Three indices whose pages share one chain: each is found as itself, and taking the
	// middle one out of the chain keeps the others findable.
	test_mapping t;
	unsigned long same[3] = {0, 0, 0};
	int found = 1;
	for (unsigned long i = 1; found < 3 && i < 1000000; i++)
		if (page_hash(&t.m, i) == page_hash(&t.m, 0))
			same[found++] = i;
	KT_EXPECT_EQ(found, 3);
	unsigned long span = same[1];
	page *a = t.add(0, 1);
	page *b = t.add(same[1], 2);
	page *c = t.add(same[2], 3);
	KT_EXPECT(*page_hash(&t.m, 0) == c && c->next_hash == b && b->next_hash == a);
	KT_EXPECT(find_get_page(&t.m, span) == b);
	put_page(b);
	// Take the middle one out: the others stay findable.
	lock_page(b);
	remove_inode_page(b);
	unlock_page(b);
	KT_EXPECT(find_get_page(&t.m, span) == nullptr);
	KT_EXPECT(find_get_page(&t.m, 0) == a);
	KT_EXPECT(find_get_page(&t.m, same[2]) == c);
	put_page(a);
	put_page(c);
	lru_cache_del(b);
	put_page(b); // the cache's reference
}

KTEST(pagecache_lock_waiter_pushes_io)
{
	test_mapping t;
	page *p = t.add(3, 0);
	KT_EXPECT(try_lock_page(p));
	// Held by "I/O": lock_page sleeps until sync_page completes it, then holds the lock.
	lock_page(p);
	KT_EXPECT(seen.sync_page >= 1);
	KT_EXPECT(page_test(p, pg_locked));
	unlock_page(p);
	KT_EXPECT(!page_test(p, pg_locked));
	// Waiting without taking leaves the page unlocked.
	KT_EXPECT(try_lock_page(p));
	seen.sync_page = 0;
	wait_on_page(p);
	KT_EXPECT(seen.sync_page >= 1 && !page_test(p, pg_locked));
}

KTEST(pagecache_truncate_partial_and_whole)
{
	test_mapping t;
	page *p0 = t.add(0, 0xaa);
	page *p1 = t.add(1, 0xbb);
	page *p2 = t.add(2, 0xcc);
	set_page_dirty(p2);
	KT_EXPECT(on_list(p2, &t.m.dirty_pages));
	get_page(p0);
	get_page(p1);
	get_page(p2);

	truncate_inode_pages(&t.m, 4096 + 100);
	KT_EXPECT_EQ(t.m.nrpages, 2);
	KT_EXPECT(p0->mapping == &t.m && p1->mapping == &t.m);
	KT_EXPECT(p2->mapping == nullptr && !page_test(p2, pg_dirty) && !page_test(p2, pg_lru));
	KT_EXPECT_EQ(p2->count, 1); // only ours is left
	const u8 *d1 = reinterpret_cast<const u8 *>(page_address(p1));
	KT_EXPECT(d1[0] == 0xbb && d1[99] == 0xbb && d1[100] == 0 && d1[4095] == 0);
	const u8 *d0 = reinterpret_cast<const u8 *>(page_address(p0));
	KT_EXPECT(d0[4095] == 0xaa);
	KT_EXPECT(!page_test(p1, pg_locked));

	// At a page boundary nothing is cleared.
	truncate_inode_pages(&t.m, 4096);
	KT_EXPECT_EQ(t.m.nrpages, 1);
	KT_EXPECT(d0[4095] == 0xaa);
	truncate_inode_pages(&t.m, 0);
	KT_EXPECT_EQ(t.m.nrpages, 0);
	KT_EXPECT_EQ(page_cache_size, t.cached_before);
	KT_EXPECT(p0->mapping == nullptr && p0->count == 1);
	put_page(p0);
	put_page(p1);
	put_page(p2);
}

KTEST(pagecache_truncate_waits_for_a_locked_page)
{
	test_mapping t;
	page *p = t.add(0, 1);
	KT_EXPECT(try_lock_page(p)); // under "I/O" until pushed
	get_page(p);
	truncate_inode_pages(&t.m, 0);
	KT_EXPECT(seen.sync_page >= 1);
	KT_EXPECT(p->mapping == nullptr && !page_test(p, pg_locked));
	put_page(p);
}

KTEST(pagecache_fdatasync_writes_dirty_and_fdatawait_reports_errors)
{
	test_mapping t;
	page *p[3];
	for (unsigned long i = 0; i < 3; i++)
		p[i] = t.add(i, 0);
	set_page_dirty(p[1]);
	set_page_dirty(p[2]);
	set_page_dirty(p[2]); // again: nothing changes
	KT_EXPECT_EQ(filemap_fdatasync(&t.m), 0);
	KT_EXPECT_EQ(seen.writepage, 2);
	KT_EXPECT(t.m.dirty_pages.empty());
	KT_EXPECT(on_list(p[1], &t.m.locked_pages) && on_list(p[2], &t.m.locked_pages));
	KT_EXPECT(!page_test(p[1], pg_dirty) && page_test(p[1], pg_locked));
	// Index 1's write fails when it completes: the wait sees it after waiting for both.
	KT_EXPECT_EQ(filemap_fdatawait(&t.m), -EIO);
	KT_EXPECT_EQ(seen.sync_page, 2);
	KT_EXPECT(t.m.locked_pages.empty());
	KT_EXPECT(on_list(p[1], &t.m.clean_pages) && !page_test(p[2], pg_locked));
	KT_EXPECT_EQ(filemap_fdatawait(&t.m), 0);
	KT_EXPECT_EQ(filemap_fdatasync(&t.m), 0);
	KT_EXPECT_EQ(seen.writepage, 2); // nothing dirty any more
}

KTEST(pagecache_find_or_create_and_reads)
{
	test_mapping t;
	page *p = grab_cache_page(&t.m, 7);
	KT_EXPECT(p && page_test(p, pg_locked) && p->count == 2);
	KT_EXPECT(grab_cache_page_nowait(&t.m, 7) == nullptr); // locked by us
	unlock_page(p);
	page *again = find_or_create_page(&t.m, 7, gfp_highuser);
	KT_EXPECT(again == p && p->count == 3);
	unlock_page(p);
	put_page(p);
	put_page(p);
	KT_EXPECT_EQ(t.m.nrpages, 1);

	file f = {};
	dentry d = {};
	inode i = {};
	i.i_mapping = &t.m;
	d.d_inode = &i;
	f.f_dentry = &d;
	KT_EXPECT_EQ(page_cache_read(&f, 2), 0);
	KT_EXPECT_EQ(page_cache_read(&f, 2), 0);
	KT_EXPECT_EQ(seen.readpage, 1);
	page *r = find_get_page(&t.m, 2);
	KT_EXPECT(r && page_test(r, pg_uptodate) && r->count == 2);
	KT_EXPECT_EQ(*reinterpret_cast<u8 *>(page_address(r)), 2);
	put_page(r);

	page *c = read_cache_page(&t.m, 4, fill_for_cache_read, nullptr);
	KT_EXPECT(!is_err(c) && page_test(c, pg_uptodate));
	KT_EXPECT(read_cache_page(&t.m, 4, refuse_fill, nullptr) == c); // cached, no fill
	put_page(c);
	put_page(c);
	page *e = read_cache_page(&t.m, 9, refuse_fill, nullptr);
	KT_EXPECT(is_err(e) && ptr_err(e) == -EIO);
}

} // namespace

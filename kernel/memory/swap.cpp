// Page references, and the two LRU lists that order the pages of the page
// cache, the swap cache and anonymous memory by recent use: new pages go to the head of the
// inactive list, a second access moves a page to the active list.
#include <asm/irqflags.h>
#include <tavro/mm.h>
#include <tavro/mmzone.h>

#include "internal.h"

list_node active_list;
list_node inactive_list;
int nr_active_pages;
int nr_inactive_pages;

void get_page(page *p)
{
	irq_guard g;
	p->count++;
}

void put_page(page *p)
{
	__free_pages(p, 0);
}

// All list changes are made with interrupts masked: one lock for both lists.

void lru_cache_add(page *p)
{
	irq_guard g;
	if (test_and_set_bit(pg_lru, &p->flags))
		return;
	p->lru.link_after(&inactive_list);
	nr_inactive_pages++;
	BUG_ON(!page_test(p, pg_lru) || page_test(p, pg_active));
}

void __lru_cache_del(page *p)
{
	if (!test_and_clear_bit(pg_lru, &p->flags))
		return;
	p->lru.unlink();
	if (test_and_clear_bit(pg_active, &p->flags))
		nr_active_pages--;
	else
		nr_inactive_pages--;
}

void lru_cache_del(page *p)
{
	irq_guard g;
	__lru_cache_del(p);
}

void activate_page(page *p)
{
	irq_guard g;
	if (!page_test(p, pg_lru) || page_test(p, pg_active))
		return;
	p->lru.unlink();
	nr_inactive_pages--;
	page_set(p, pg_active);
	p->lru.link_after(&active_list);
	nr_active_pages++;
}

void mark_page_accessed(page *p)
{
	if (!page_test(p, pg_active) && page_test(p, pg_referenced)) {
		activate_page(p);
		page_clear(p, pg_referenced);
	} else {
		page_set(p, pg_referenced);
	}
}

// The in-kernel test runner: TAP on the kernel log. Built into the test image only.
#include "ktest.h"

#include <tavro/init.h>
#include <tavro/kernel.h>
#include <tavro/net/snmp.h>
#include <tavro/net/tcp.h>
#include <tavro/printk.h>
#include <tavro/slab.h>
#include <tavro/string.h>

extern kmem_cache cache_cache; // the head of the ring of caches

namespace {
bool current_failed;

// "ktest=PREFIX" on the command line runs only the tests whose names start with PREFIX (a boot
// that needs one test's output, not the whole run); without it every test runs.
bool selected(const char *name)
{
	const char *opt = strstr(saved_command_line, "ktest=");
	if (!opt || (opt != saved_command_line && opt[-1] != ' '))
		return true;
	opt += 6;
	size_t len = 0;
	while (opt[len] && opt[len] != ' ')
		len++;
	return strncmp(name, opt, len) == 0;
}

// The TCP tests (names starting "tcp_") make socks directly and tear them down by hand: each
// must leave as many sock records allocated, and TCP socks, orphans and established
// connections counted, as it found. A sock never freed is memory the guest programs after the
// tests do not have; one torn down twice, an orphan the test did not count or a connection it
// made established behind CurrEstab's back skews the counts those programs read. A sock still
// held by a pending timer counts as left over: a test ends its connections so that none waits
// on a timer. The pages charged to TCP's memory pool come back with the socks: a page a test
// leaves charged narrows the pool of every connection after it.
struct sock_counts {
	unsigned long objects; // records of the sock cache in use, of every family
	int tcp_socks;
	int orphans;
	u32 curr_estab;
	int tcp_pages; // pages charged to TCP's memory pool
};

kmem_cache *sock_cache()
{
	static kmem_cache *found;
	if (found)
		return found;
	down(&cache_chain_sem);
	using ring = list<kmem_cache, &kmem_cache::next>;
	for (kmem_cache *c = ring::item_of(cache_cache.next.next); c != &cache_cache;
	     c = ring::item_of(c->next.next))
		if (!strcmp(c->name, "sock")) {
			found = c;
			break;
		}
	up(&cache_chain_sem);
	return found;
}

sock_counts count_socks()
{
	sock_counts c = {0, tcp_sockets_allocated, tcp_orphan_count,
			 tcp_statistics[0].TcpCurrEstab + tcp_statistics[1].TcpCurrEstab,
			 tcp_memory_allocated};
	kmem_cache *cache = sock_cache();
	if (!cache)
		return c;
	irq_guard g;
	for (slab *s : cache->slabs_full)
		c.objects += s->inuse;
	for (slab *s : cache->slabs_partial)
		c.objects += s->inuse;
	return c;
}

void expect_socks_balanced(const sock_counts &before)
{
	sock_counts after = count_socks();
	if (after.objects != before.objects || after.tcp_socks != before.tcp_socks ||
	    after.orphans != before.orphans || after.curr_estab != before.curr_estab ||
	    after.tcp_pages != before.tcp_pages)
		ktest_fail(__FILE__, __LINE__,
			   "socks %lu -> %lu, TCP socks %d -> %d, orphans %d -> %d, CurrEstab %u -> %u, "
			   "TCP pages %d -> %d",
			   before.objects, after.objects, before.tcp_socks, after.tcp_socks,
			   before.orphans, after.orphans, before.curr_estab, after.curr_estab,
			   before.tcp_pages, after.tcp_pages);
}
} // namespace

void ktest_fail(const char *file, int line, const char *fmt, ...)
{
	char msg[160];
	va_list args;
	va_start(args, fmt);
	vsnprintf(msg, sizeof(msg), fmt, args);
	va_end(args);
	printk(KERN_INFO "# %s:%d: %s\n", file, line, msg);
	current_failed = true;
}

int ktest_run()
{
	int cases = __ktest_end - __ktest_start;
	int total = 0, failed = 0;
	for (int i = 0; i < cases; i++)
		total += selected(__ktest_start[i].name);
	printk(KERN_INFO "1..%d\n", total);
	for (int i = 0, n = 0; i < cases; i++) {
		const ktest_case &t = __ktest_start[i];
		if (!selected(t.name))
			continue;
		n++;
		current_failed = false;
		const bool tcp = strncmp(t.name, "tcp_", 4) == 0;
		const sock_counts socks = tcp ? count_socks() : sock_counts{};
		t.fn();
		if (tcp)
			expect_socks_balanced(socks);
		if (current_failed)
			failed++;
		printk(KERN_INFO "%sok %d - %s\n", current_failed ? "not " : "", n, t.name);
	}
	printk(KERN_INFO "# %d of %d in-kernel tests failed\n", failed, total);
	return failed;
}

// Called by the init thread once the kernel threads run, before the root is mounted.
void run_kernel_tests()
{
	ktest_run();
}

namespace {

// The log since position start, as one string.
const char *log_since(u32 start)
{
	static char buf[LOG_BUF_LEN + 1];
	unsigned n = 0;
	for (u32 i = start; i != log_end && n < LOG_BUF_LEN; i++)
		buf[n++] = log_buf[i & LOG_BUF_MASK];
	buf[n] = 0;
	return buf;
}

} // namespace

bool logged_since(u32 start, const char *text)
{
	return strstr(log_since(start), text) != nullptr;
}

unsigned count_in_log(u32 start, const char *text)
{
	unsigned count = 0;
	for (const char *p = log_since(start); (p = strstr(p, text)); p++)
		count++;
	return count;
}

// The bridge of host_sigqueue.h, built as kernel code: the kernel's records, the fake slab cache
// of queue entries over malloc, and the task that sends.
#include "host_sigqueue.h"

#include <tavro/sigqueue.h>
#include <tavro/slab.h>

#include <cstdlib>
#include <cstring>

namespace {
// Lets the tests reach the kernel's signal queue through plain types. A list owns one sigpending;
// send and queue turn plain fields into a siginfo or a sender marker through make, and collect
// copies the result back out. Queue entries come from the allocator pair here, which counts them
// and can be made to fail. The counters and the limit are globals, so they outlast a list.
task sender;
// Stands for the "sigqueue" cache, which the fake allocator below does not look at.
alignas(8) char fake_cache[64];
} // namespace
task *current = &sender;

namespace hq {
int entries_live;
bool cache_dry;
} // namespace hq

void *kmem_cache_alloc(kmem_cache *, u32 flags)
{
	if (flags != gfp_atomic)
		std::abort(); // a signal is queued without sleeping
	if (hq::cache_dry)
		return nullptr;
	// Counted after the dry check, so a refused allocation leaves the count alone.
	hq::entries_live++;
	return std::malloc(sizeof(sigqueue));
}

void kmem_cache_free(kmem_cache *, void *p)
{
	hq::entries_live--;
	std::free(p);
}

namespace hq {
namespace {
sigpending *L(void *p)
{
	return static_cast<sigpending *>(p);
}

struct sent {
	siginfo rec;
	siginfo *arg;
};
sent make(from f, int sig, const info &i)
{
	sent s;
	std::memset(&s.rec, 0, sizeof(s.rec));
	// A zero signo means the caller gave none, so the record carries the number being sent.
	s.rec.si_signo = i.signo ? i.signo : sig;
	s.rec.si_code = i.code;
	s.rec.si_errno = i.err;
	s.rec.sifields.kill.pid = i.pid;
	s.rec.sifields.kill.uid = i.uid;
	s.rec.sifields.pad[10] = i.pad10;
	s.arg = f == from::current_task ? SEND_SIG_NOINFO : f == from::kernel ? SEND_SIG_PRIV : &s.rec;
	return s;
}
} // namespace

list::list() : list_(new sigpending)
{
	L(list_)->head = nullptr;
	// An empty list's tail points at head itself, so appending through the tail sets head.
	L(list_)->tail = &L(list_)->head;
	L(list_)->signal = {};
	sigqueue_cachep = reinterpret_cast<kmem_cache *>(fake_cache);
	sender.pid = 77;
	sender.uid = 1000;
}

list::~list()
{
	// Flushed before the delete, which would otherwise strand the entries and leave entries_live
	// above 0.
	flush_sigqueue(L(list_));
	delete L(list_);
}

int list::send(int sig, from f, const info &i)
{
	sent s = make(f, sig, i);
	if (s.arg == &s.rec)
		return send_signal(sig, &s.rec, L(list_));
	return send_signal(sig, s.arg, L(list_));
}

int list::queue(int sig, from f, const info &i)
{
	sent s = make(f, sig, i);
	if (s.arg == &s.rec)
		return queue_signal(sig, &s.rec, L(list_));
	return queue_signal(sig, s.arg, L(list_));
}

int list::collect(int sig, info &out, int fill)
{
	siginfo got;
	// Bytes that collect_signal leaves alone still read as fill: with 0x5a an unwritten int shows
	// 0x5a5a5a5a.
	std::memset(&got, fill, sizeof(got));
	int r = collect_signal(sig, L(list_), &got);
	out.signo = got.si_signo;
	out.code = got.si_code;
	out.err = got.si_errno;
	out.pid = got.sifields.kill.pid;
	out.uid = (int)got.sifields.kill.uid;
	out.pad10 = got.sifields.pad[10];
	return r;
}

int list::remove(int sig)
{
	return rm_from_queue(sig, L(list_));
}

void list::discard_for_stop(int sig)
{
	discard_for_stop_signal(sig, L(list_));
}

bool list::pending(int sig) const
{
	return sigismember(&L(list_)->signal, sig);
}

int list::length(bool *tail_ok) const
{
	int n = 0;
	// Walks the link fields rather than the entries, so pp ends on the last null link, the one
	// tail must point at; for an empty list that is head.
	sigqueue **pp = &L(list_)->head;
	while (*pp) {
		pp = &(*pp)->next;
		n++;
	}
	if (tail_ok)
		*tail_ok = pp == L(list_)->tail;
	return n;
}

int queued()
{
	return nr_queued_signals;
}

void set_max_queued(int n)
{
	max_queued_signals = n;
}

int signal_type(int sig, unsigned handler)
{
	if (handler == ~0u)
		return ::signal_type(sig, nullptr);
	// Handlers from earlier calls stay, but each call rewrites the slot it asks about.
	static signal_act acts;
	acts.action[sig - 1].sa_handler = handler;
	return ::signal_type(sig, &acts);
}

namespace {
sigset K(const set &s)
{
	return sigset{{s.w[0], s.w[1], s.w[2], s.w[3]}};
}
} // namespace

set with(std::vector<int> sigs)
{
	sigset k = {};
	for (int sig : sigs)
		sigaddset(&k, sig);
	set s;
	std::memcpy(s.w, k.sig, sizeof(s.w));
	return s;
}

bool member(const set &s, int sig)
{
	sigset k = K(s);
	return sigismember(&k, sig);
}

int first_signal(const set &pending, const set &mask)
{
	sigset p = K(pending), m = K(mask);
	return ::first_signal(&p, &m);
}

bool any_pending(const set &pending, const set &blocked)
{
	sigset p = K(pending), b = K(blocked);
	return has_pending_signals(&p, &b);
}

set drop_unblockable(set s)
{
	sigset k = K(s);
	sig_drop_unblockable(&k);
	std::memcpy(s.w, k.sig, sizeof(s.w));
	return s;
}

std::string render(const set &s, int *length)
{
	sigset k = K(s);
	char buf[40];
	std::memset(buf, 'x', sizeof(buf));
	char *end = render_sigset_t(&k, buf);
	*length = (int)(end - buf);
	// A nonzero byte at end is included, so a missing terminator makes the string one longer than
	// length.
	return std::string(buf, end - buf + (*end == 0 ? 0 : 1));
}
} // namespace hq

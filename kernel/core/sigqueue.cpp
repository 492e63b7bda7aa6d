// The queueing rules of pending signals: one pending instance of an ordinary signal, one entry
// per sending of a real-time signal, the info each carries, and the bound on entries in
// existence. The callers mask interrupts.
#include <tavro/errno.h>
#include <tavro/sigqueue.h>
#include <tavro/slab.h>
#include <tavro/string.h>

int nr_queued_signals;
int max_queued_signals = 1024;
kmem_cache *sigqueue_cachep;

int signal_type(int sig, const signal_act *sig_actions)
{
	if (!sig_actions)
		return 0;
	u32 handler = sig_actions->action[sig - 1].sa_handler;
	if (handler > SIG_IGN)
		return 1;
	if (handler == SIG_IGN)
		return sig == SIGCHLD ? 1 : 0;
	switch (sig) {
	case SIGCONT:
	case SIGWINCH:
	case SIGCHLD:
	case SIGURG:
		return 0;
	case SIGTSTP:
	case SIGTTIN:
	case SIGTTOU:
		return 1;
	default:
		return -1;
	}
}

namespace {
// A user's queued info (negative code) is all the sender's; otherwise only the first 32 bytes
// mean anything.
unsigned info_bytes(const siginfo *info)
{
	return info->si_code < 0 ? sizeof(siginfo) : 32;
}
} // namespace

int send_signal(int sig, siginfo *info, sigpending *list)
{
	sigqueue *q = nullptr;
	// Before signals_init there is no cache: the signal goes without its information.
	if (sigqueue_cachep && nr_queued_signals < max_queued_signals)
		q = (sigqueue *)kmem_cache_alloc(sigqueue_cachep, gfp_atomic);
	if (q) {
		nr_queued_signals++;
		q->next = nullptr;
		*list->tail = q;
		list->tail = &q->next;
		if (info == SEND_SIG_NOINFO || info == SEND_SIG_PRIV) {
			// Only the first 32 bytes of a kernel-made info are ever read.
			memset(&q->info, 0, 32);
			q->info.si_signo = sig;
			if (info == SEND_SIG_NOINFO) {
				q->info.sifields.kill.pid = current->pid;
				q->info.sifields.kill.uid = current->uid;
			} else {
				q->info.si_code = SI_KERNEL;
			}
		} else {
			memcpy(&q->info, info, info_bytes(info));
		}
	} else if (sig >= SIGRTMIN && info != SEND_SIG_NOINFO && info != SEND_SIG_PRIV &&
		   info->si_code != SI_USER) {
		// A real-time signal queued with its own info must not lose it.
		return -EAGAIN;
	}
	sigaddset(&list->signal, sig);
	return 0;
}

int queue_signal(int sig, siginfo *info, sigpending *list)
{
	if (sig < SIGRTMIN && sigismember(&list->signal, sig))
		return 1;
	return send_signal(sig, info, list);
}

void discard_for_stop_signal(int sig, sigpending *list)
{
	switch (sig) {
	case SIGKILL:
	case SIGCONT:
		rm_from_queue(SIGSTOP, list);
		rm_from_queue(SIGTSTP, list);
		rm_from_queue(SIGTTOU, list);
		rm_from_queue(SIGTTIN, list);
		break;
	case SIGSTOP:
	case SIGTSTP:
	case SIGTTIN:
	case SIGTTOU:
		rm_from_queue(SIGCONT, list);
		break;
	}
}

int collect_signal(int sig, sigpending *list, siginfo *info)
{
	if (!sigismember(&list->signal, sig))
		return 0;
	sigqueue **pp = &list->head;
	while (*pp && (*pp)->info.si_signo != sig)
		pp = &(*pp)->next;
	sigqueue *q = *pp;
	if (!q) {
		// Sent while the queue was full: only the number is known.
		sigdelset(&list->signal, sig);
		memset(info, 0, sizeof(*info));
		info->si_signo = sig;
		return 1;
	}
	*pp = q->next;
	if (list->tail == &q->next)
		list->tail = pp;
	memcpy(info, &q->info, info_bytes(&q->info));
	kmem_cache_free(sigqueue_cachep, q);
	nr_queued_signals--;

	bool more = false;
	if (sig >= SIGRTMIN)
		for (sigqueue *r = *pp; r && !more; r = r->next)
			more = r->info.si_signo == sig;
	if (!more)
		sigdelset(&list->signal, sig);
	return 1;
}

int rm_from_queue(int sig, sigpending *list)
{
	if (!sigismember(&list->signal, sig))
		return 0;
	sigdelset(&list->signal, sig);
	sigqueue **pp = &list->head;
	while (sigqueue *q = *pp) {
		if (q->info.si_signo == sig) {
			*pp = q->next;
			kmem_cache_free(sigqueue_cachep, q);
			nr_queued_signals--;
		} else {
			pp = &q->next;
		}
	}
	list->tail = pp;
	return 1;
}

void flush_sigqueue(sigpending *list)
{
	sigemptyset(&list->signal);
	sigqueue *q = list->head;
	list->head = nullptr;
	list->tail = &list->head;
	while (q) {
		sigqueue *next = q->next;
		kmem_cache_free(sigqueue_cachep, q);
		nr_queued_signals--;
		q = next;
	}
}

char *render_sigset_t(const sigset *set, char *buffer)
{
	for (int i = _NSIG; i > 0; i -= 4) {
		unsigned x = 0;
		for (int b = 0; b < 4; b++)
			if (sigismember(set, i - b))
				x |= 8u >> b;
		*buffer++ = "0123456789abcdef"[x];
	}
	*buffer = 0;
	return buffer;
}

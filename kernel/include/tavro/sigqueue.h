// The records behind a task's signals: a queued signal with its information, and the table of
// signal actions that tasks made with CLONE_SIGHAND share. Also the queueing rules themselves
// (sigqueue.cpp), which touch nothing but the list they are given, so the host tests run them.
#pragma once

#include <abi/sigaction.h>
#include <abi/siginfo.h>
#include <tavro/signal.h>

struct kmem_cache;

struct sigqueue {
	sigqueue *next;
	siginfo info;
};

// Entry n - 1 is the action of signal n; count is the number of tasks sharing the table.
struct signal_act {
	int count;
	sigaction action[_NSIG];
};

// The boot task's table, which every task inherits through fork.
extern signal_act init_signals;
// The slab caches of queue entries ("sigqueue") and of action tables ("signal_act").
extern kmem_cache *sigqueue_cachep;
extern kmem_cache *sigact_cachep;

// How the sender treats sig under the actions `sig` of a task: 0 dropped when not blocked
// (ignored, or a default that ignores), 1 caught or sent anyway (an ignored SIGCHLD still
// reaches the wait code), -1 a default that kills or stops. A null table gives 0.
int signal_type(int sig, const signal_act *sig_actions);

// Queues sig on list with its info (0: from the current task, 1: from the kernel, else a
// copy). -EAGAIN only for a real-time signal with a real info when no entry can be had; every
// other signal is marked pending even without an entry. Interrupts masked by the caller.
int send_signal(int sig, siginfo *info, sigpending *list);
// A send's queueing: an ordinary signal already pending is left as it is, with the info it was
// first sent with (result 1); otherwise send_signal's result.
int queue_signal(int sig, siginfo *info, sigpending *list);
// What continue or kill (the stops) and a stop (the continue) discard from list.
void discard_for_stop_signal(int sig, sigpending *list);
// Takes the first entry of sig off list into info (an info of just the number when it was sent
// without one); a real-time signal stays pending while another entry of it remains. 0 when sig
// was not pending, else 1.
int collect_signal(int sig, sigpending *list, siginfo *info);
// Discards sig and every entry of it: 1 when it was pending.
int rm_from_queue(int sig, sigpending *list);
// Empties the set and frees every entry.
void flush_sigqueue(sigpending *list);

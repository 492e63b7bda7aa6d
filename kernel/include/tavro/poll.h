// The registration record through which a file's poll operation puts the caller of select or
// poll to sleep on the wait queues it watches, and the mask a file without a poll operation has.
#pragma once

#include <abi/poll.h>
#include <tavro/types.h>
#include <tavro/wait.h>

struct file;
struct poll_table_page;

struct poll_wait_table {
	int error; // 0, or -ENOMEM when an entry page could not be had
	poll_table_page *table;
};

// Readiness of a file that has no poll operation.
#define DEFAULT_POLLMASK (POLLIN | POLLOUT | POLLRDNORM)

void __pollwait(file *filp, wait_queue *q, poll_wait_table *p);

// Poll operations call this for each queue they watch; a null table registers nothing.
inline void poll_wait(file *filp, wait_queue *q, poll_wait_table *p)
{
	if (p && q)
		__pollwait(filp, q, p);
}

inline void poll_initwait(poll_wait_table *pt)
{
	pt->error = 0;
	pt->table = nullptr;
}
void poll_freewait(poll_wait_table *pt);

struct timeval;
extern "C" {
long sys_select(int n, u32 *inp, u32 *outp, u32 *exp, timeval *tvp);
long sys_poll(pollfd *ufds, unsigned nfds, long timeout);
}

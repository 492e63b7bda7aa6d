// Completions: a counted event. Each complete lets one wait_for_completion through, whether it
// came before the wait or during it.
#pragma once

#include <tavro/types.h>
#include <tavro/wait.h>

struct completion {
	u32 done;        // completions not yet taken by a waiter
	wait_queue wait; // exclusive waiters
};

#define COMPLETION_INITIALIZER(name) {0, WAIT_QUEUE_HEAD_INIT((name).wait)}
#define DECLARE_COMPLETION(name) completion name = COMPLETION_INITIALIZER(name)

inline void init_completion(completion *c)
{
	c->done = 0;
	c->wait.init();
}

// May run in interrupt handlers.
void complete(completion *c);
// Sleeps uninterruptibly until done is above 0, then takes one.
void wait_for_completion(completion *c);
// complete(c) when c is given, then do_exit(code).
[[noreturn]] void complete_and_exit(completion *c, long code);

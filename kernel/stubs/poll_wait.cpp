// Stand-in for the registration of select and poll, which is not in the kernel yet: no caller
// ever passes a table, so a poll operation's poll_wait has nothing to register.
//
// An ordinary definition: the real code's definition clashes with it at link time. The work
// that builds select and poll deletes this stand-in.
#include <tavro/poll.h>

void __pollwait(file *, wait_queue *, poll_wait_table *) {}

// The other subsystems as the core tests see them: what sys.cpp and sysctl.cpp name outside
// themselves, with the records a test reads and the switches it sets.
#pragma once

#include "host_kernel.h"

struct task;

namespace core_fakes {
// When set, the per-user record cache has no memory (alloc_uid of a new uid fails).
extern bool uid_cache_fails;
// Back to the boot state: the switches off and every tunable variable of the kernel's tables
// at its initial value. Calls host::reset() first.
void reset();
// `t` becomes the running task with ids r, e, s and filesystem id fs (users and groups alike),
// holding one process count on its user's record; its capability sets are `caps`
// (effective and permitted), keep-capabilities off, and it has an address space marked dumpable.
void make_current(task *t, int r, int e, int s, int fs, unsigned caps);
// Releases the running task's user record (undoes make_current's count).
void release_current();
} // namespace core_fakes

// The kernel's error numbers (MIPS numbering) under names that do not meet the host's.
constexpr int K_EPERM = 1, K_EFAULT = 14, K_EAGAIN = 11, K_EACCES = 13, K_ENOTDIR = 20,
	      K_EINVAL = 22;

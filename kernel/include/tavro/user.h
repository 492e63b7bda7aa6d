// Per-user accounting records (a user's processes count against the process limit),
// capabilities and execution domains.
#pragma once

#include <tavro/types.h>

struct task;
struct pt_regs;
struct module;

// One user's record, shared by every task whose real uid it is. The counts change with
// interrupts masked.
struct user_account {
	int count;     // references
	int processes; // tasks of this user in existence
	int files;     // not used by this system's code
	user_account *next;   // the hash chain
	user_account **pprev; // the pointer that points at this record
	int uid;
};

extern user_account root_user;

// The record of `uid` with one more reference, made when there is none; null when memory is
// short. May sleep.
user_account *alloc_uid(int uid);
// Drops a reference; the last one frees the record. Null does nothing.
void free_uid(user_account *u);
int uid_cache_init();

// Capability numbers used by the kernel core.
#define CAP_CHOWN 0
#define CAP_DAC_OVERRIDE 1
#define CAP_DAC_READ_SEARCH 2
#define CAP_FOWNER 3
#define CAP_FSETID 4
#define CAP_KILL 5
#define CAP_SETGID 6
#define CAP_SETUID 7
#define CAP_SETPCAP 8
#define CAP_IPC_LOCK 14
#define CAP_IPC_OWNER 15
#define CAP_SYS_MODULE 16
#define CAP_SYS_RAWIO 17
#define CAP_SYS_CHROOT 18
#define CAP_SYS_PTRACE 19
#define CAP_SYS_ADMIN 21
#define CAP_SYS_BOOT 22
#define CAP_SYS_NICE 23
#define CAP_SYS_RESOURCE 24
#define CAP_SYS_TIME 25
#define CAP_SYS_TTY_CONFIG 26
#define CAP_MKNOD 27
#define CAP_LEASE 28

// True when the current task holds capability `cap`; a successful test marks the task as having
// used super-user privilege.
bool capable(int cap);
// Bit 0x1 makes the effective-uid-0 privilege test of the terminal code fail.
extern u32 securebits;

// The version word of the capability records of capget and capset.
#define CAPABILITY_VERSION 0x19980330

extern "C" {
long sys_capget(unsigned long header, unsigned long data);
long sys_capset(unsigned long header, unsigned long data);
long sys_personality(unsigned long personality);
}

// An execution domain: the conventions of a foreign system a process may follow.
struct exec_domain {
	const char *name;
	void (*handler)(int segment, pt_regs *regs); // a foreign system-call trap
	u8 pers_low, pers_high;                     // the personalities it serves
	const u8 *signal_map;                       // native to domain (32 bytes)
	const u8 *signal_invmap;
	const void *err_map, *socktype_map, *sockopt_map, *af_map;
	module *owner;                              // null: built in
	exec_domain *next;
};

extern exec_domain default_exec_domain;
exec_domain *lookup_exec_domain(u32 personality);
int register_exec_domain(exec_domain *d);
int unregister_exec_domain(exec_domain *d);
int __set_personality(u32 personality);
// The /proc text of the registered domains; its length.
int get_exec_domain_list(char *page);
int abi_register_sysctl();

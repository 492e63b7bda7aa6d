// The sysctl tree: tables of tunable and readable kernel variables that subsystems register, the
// text handlers behind the /proc/sys files and the strategies behind the sysctl call.
#pragma once

#include <asm/uaccess.h>
#include <tavro/list.h>
#include <tavro/types.h>

struct proc_entry;
struct sysctl_table;

// A text handler: reads (write 0) or writes (write 1) the entry's variable as text through the
// user buffer of *lenp bytes at file position *ppos. Called by the /proc/sys file operations in
// the reading or writing task's context, after the permission test. On success it sets *lenp to
// the bytes given or consumed, advances *ppos by as much and returns 0; else a negative errno.
// (The /proc/sys file operations pass the open file's position: it is all a handler needs of
// the file.)
typedef int sysctl_handler(sysctl_table *table, int write, s64 *ppos, user_ptr<void> buffer,
			   size_t *lenp);

// A strategy: serves the sysctl call for the entry after the permission test, in the caller's
// context. oldval/oldlenp: where to copy the current value and its length (may be null); newval
// and newlen: the value to store (null: none). `context` is a per-table scratch pointer that the
// caller frees after the table. Returns a negative errno, 0 to go on with the default raw copy,
// or a positive value when the request is complete.
typedef int sysctl_strategy(sysctl_table *table, user_ptr<const int> name, int nlen,
			    user_ptr<void> oldval, user_ptr<size_t> oldlenp, user_ptr<const void> newval,
			    size_t newlen, void **context);

// One entry; a table is an array of them ended by an entry whose number is 0. An entry with a
// child is a directory; one without a name has no /proc/sys file. An empty handler makes an
// entry unreachable through /proc/sys; an empty strategy means the default raw copy.
struct sysctl_table {
	int ctl_name;          // the entry's number; -1 matches any number
	const char *procname;
	void *data;
	int maxlen;            // bytes of the variable
	u32 mode;              // permission bits
	sysctl_table *child;
	sysctl_handler *proc_handler;
	sysctl_strategy *strategy;
	proc_entry *de;        // the /proc/sys node made for the entry
	void *extra1;          // per-element minimum vector, or null
	void *extra2;          // per-element maximum vector, or null
};
#ifndef TAVRO_HOST_TEST
static_assert(sizeof(sysctl_table) == 44);
#endif

// A registered table: the list order is the search order of the sysctl call.
struct sysctl_table_header {
	sysctl_table *ctl_table;
	list_node ctl_entry;
};

// Numbers of the top level and of the kernel's own entries.
enum {
	CTL_KERN = 1,
	CTL_VM = 2,
	CTL_NET = 3,
	CTL_PROC = 4,
	CTL_FS = 5,
	CTL_DEBUG = 6,
	CTL_DEV = 7,
};
enum {
	KERN_OSTYPE = 1,
	KERN_OSRELEASE = 2,
	KERN_VERSION = 4,
	KERN_NODENAME = 7,
	KERN_DOMAINNAME = 8,
	KERN_CAP_BSET = 14,
	KERN_PANIC = 15,
	KERN_REALROOTDEV = 16,
	KERN_CTLALTDEL = 22,
	KERN_PRINTK = 23,
	KERN_RTSIGNR = 32,
	KERN_RTSIGMAX = 33,
	KERN_SHMMAX = 34,
	KERN_MSGMAX = 35,
	KERN_MSGMNB = 36,
	KERN_MAX_THREADS = 39,
	KERN_RANDOM = 40,
	KERN_SHMALL = 41,
	KERN_MSGMNI = 42,
	KERN_SEM = 43,
	KERN_SHMMNI = 45,
	KERN_OVERFLOWUID = 46,
	KERN_OVERFLOWGID = 47,
	KERN_CORE_USES_PID = 52,
	KERN_TAINTED = 53,
	KERN_CADPID = 54,
};
enum {
	VM_BDFLUSH = 4,
	VM_OVERCOMMIT_MEMORY = 5,
	VM_PAGERDAEMON = 8,
	VM_PGT_CACHE = 9,
	VM_PAGE_CLUSTER = 10,
	VM_MIN_READAHEAD = 12,
	VM_MAX_READAHEAD = 13,
};
enum {
	FS_NRINODE = 1,
	FS_STATINODE = 2,
	FS_NRDQUOT = 4,
	FS_NRFILE = 6,
	FS_MAXFILE = 7,
	FS_DENTRY = 8,
	FS_OVERFLOWUID = 11,
	FS_OVERFLOWGID = 12,
	FS_LEASES = 13,
	FS_DIR_NOTIFY = 14,
	FS_LEASE_TIME = 15,
};

// Registers `table` at the head (insert_at_head) or the tail of the search list and creates its
// /proc/sys nodes; null when memory is short (the table is then neither searched nor shown).
sysctl_table_header *register_sysctl_table(sysctl_table *table, int insert_at_head);
void unregister_sysctl_table(sysctl_table_header *header);

// The sysctl call's work: 0 or a negative errno.
int do_sysctl(user_ptr<const int> name, int nlen, user_ptr<void> oldval, user_ptr<size_t> oldlenp,
	      user_ptr<const void> newval, size_t newlen);
extern "C" long sys_sysctl(unsigned long args);

// The permission test of both paths: 0 or -EACCES. `op` holds 4 read, 2 write, 1 search.
int test_perm(u32 mode, int op);

// The /proc/sys entries of a table under the directory `dir` (none without /proc), and their
// removal: entries still in use, and directories that other tables share, stay.
void register_proc_table(sysctl_table *table, proc_entry *dir);
void unregister_proc_table(sysctl_table *table, proc_entry *dir);

// Boot: the /proc/sys nodes of the kernel's tables, then the /proc/irq tree.
void sysctl_init();

// The stock text handlers and strategies.
sysctl_handler proc_dostring, proc_doutsstring, proc_dointvec, proc_dointvec_bset,
	proc_dointvec_minmax, proc_dointvec_jiffies, proc_doulongvec_minmax,
	proc_doulongvec_ms_jiffies_minmax;
sysctl_strategy sysctl_string, sysctl_intvec, sysctl_jiffies;

// The kernel's own tables (the list head holds root_table).
extern sysctl_table root_table[];

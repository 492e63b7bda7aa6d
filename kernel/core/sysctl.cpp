// The sysctl tree: the kernel's own tables, registration, the sysctl call that walks the tree by
// numbers, and the stock text handlers and raw strategies that the entries name.
#include <tavro/net/net.h>
#include <tavro/sysctl.h>

#include <asm/uaccess.h>
#include <tavro/binfmts.h>
#include <tavro/cred.h>
#include <tavro/buffer.h>
#include <tavro/ctype.h>
#include <tavro/errno.h>
#include <tavro/dcache.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/init.h>
#include <tavro/kernel.h>
#include <tavro/locks.h>
#include <tavro/mm.h>
#include <tavro/pgtable.h>
#include <tavro/printk.h>
#include <tavro/irq.h>
#include <tavro/proc_fs.h>
#include <tavro/rwsem.h>
#include <tavro/sched.h>
#include <tavro/slab.h>
#include <tavro/string.h>
#include <tavro/random.h>
#include <tavro/ipc.h>
#include <tavro/stubs.h>
#include <tavro/swap.h>
#include <tavro/time.h>

// Names of 1 to 9 numbers.
constexpr int CTL_MAXNAME = 10;
// An entry with this number matches whatever number the caller gave. The first match in a table
// wins, so it has to stand after the specific entries.
constexpr int CTL_ANY = -1;

namespace {

// --- the kernel's tables ----------------------------------------------------------------------

int dquot_nr[2]; // quota records and free records: nothing changes them

// The bounds ID_ENTRY points to. One element each is enough because those entries hold a single
// int.
int zero = 0;
int max_overflow_id = 65535;

} // namespace

// The bounds of the write-back parameters, which sys_bdflush checks too.
int bdflush_min[9] = {0, 10, 5, 25, 0, 100, 0, 0, 0};
// Checked index by index against the integers of bdf_prm: the second accepts 10 to 50000, and the
// last two accept only 0. Both arrays must be as long as the vector they bound.
int bdflush_max[9] = {100, 50000, 20000, 20000, 1000000, 600000, 100, 0, 0};

namespace {

// The text side goes through proc_doutsstring, which takes uts_sem; the numeric call uses
// sysctl_string.
#define UTS_ENTRY(num, name, field, mode)                                                  \
	{num, name, system_utsname.field, sizeof(system_utsname.field), mode, nullptr,     \
	 proc_doutsstring, sysctl_string, nullptr, nullptr, nullptr}
// The size is that of the whole variable, so an array is shown and set as a vector. Without a
// strategy the numeric call falls to the raw copy in do_sysctl_strategy.
#define INT_ENTRY(num, name, var, mode)                                                    \
	{num, name, &(var), sizeof(var), mode, nullptr, proc_dointvec, nullptr, nullptr,   \
	 nullptr, nullptr}
// The bounds hold on both paths, with different results: a text write drops a value out of range,
// while the numeric call fails with -EINVAL.
#define ID_ENTRY(num, name, var)                                                           \
	{num, name, &(var), sizeof(int), 0644, nullptr, proc_dointvec_minmax, sysctl_intvec, \
	 nullptr, &zero, &max_overflow_id}
// A non-null child is what makes parse_table descend. Mode 0555 gives everyone the search
// permission it asks for.
#define DIR_ENTRY(num, name, child) {num, name, nullptr, 0, 0555, child, nullptr, nullptr, nullptr, nullptr, nullptr}

// Each table ends with an empty entry, whose number 0 stops the scan in parse_table; without it
// the scan would run off the array. The shmmax and shmall entries name a minmax handler but give
// no bounds, so none are applied.
sysctl_table kern_table[] = {
	UTS_ENTRY(KERN_OSTYPE, "ostype", sysname, 0444),
	UTS_ENTRY(KERN_OSRELEASE, "osrelease", release, 0444),
	UTS_ENTRY(KERN_VERSION, "version", version, 0444),
	UTS_ENTRY(KERN_NODENAME, "hostname", nodename, 0644),
	UTS_ENTRY(KERN_DOMAINNAME, "domainname", domainname, 0644),
	INT_ENTRY(KERN_PANIC, "panic", panic_timeout, 0644),
	INT_ENTRY(KERN_CORE_USES_PID, "core_uses_pid", core_uses_pid, 0644),
	INT_ENTRY(KERN_TAINTED, "tainted", tainted, 0644),
	{KERN_CAP_BSET, "cap-bound", &cap_bset, sizeof(cap_bset), 0600, nullptr,
	 proc_dointvec_bset, nullptr, nullptr, nullptr, nullptr},
	INT_ENTRY(KERN_REALROOTDEV, "real-root-dev", real_root_dev, 0644),
	INT_ENTRY(KERN_CTLALTDEL, "ctrl-alt-del", C_A_D, 0644),
	INT_ENTRY(KERN_PRINTK, "printk", console_printk, 0644),
	INT_ENTRY(KERN_RTSIGNR, "rtsig-nr", nr_queued_signals, 0444),
	INT_ENTRY(KERN_RTSIGMAX, "rtsig-max", max_queued_signals, 0644),
	{KERN_SHMMAX, "shmmax", &shm_ctlmax, sizeof(shm_ctlmax), 0644, nullptr,
	 proc_doulongvec_minmax, nullptr, nullptr, nullptr, nullptr},
	{KERN_SHMALL, "shmall", &shm_ctlall, sizeof(shm_ctlall), 0644, nullptr,
	 proc_doulongvec_minmax, nullptr, nullptr, nullptr, nullptr},
	INT_ENTRY(KERN_SHMMNI, "shmmni", shm_ctlmni, 0644),
	INT_ENTRY(KERN_MSGMAX, "msgmax", msg_ctlmax, 0644),
	INT_ENTRY(KERN_MSGMNI, "msgmni", msg_ctlmni, 0644),
	INT_ENTRY(KERN_MSGMNB, "msgmnb", msg_ctlmnb, 0644),
	INT_ENTRY(KERN_SEM, "sem", sem_ctls, 0644),
	INT_ENTRY(KERN_CADPID, "cad_pid", cad_pid, 0600),
	INT_ENTRY(KERN_MAX_THREADS, "threads-max", max_threads, 0644),
	DIR_ENTRY(KERN_RANDOM, "random", random_table),
	ID_ENTRY(KERN_OVERFLOWUID, "overflowuid", overflowuid),
	ID_ENTRY(KERN_OVERFLOWGID, "overflowgid", overflowgid),
	{},
};

// Of these only bdflush has bounds; the others store any int.
sysctl_table vm_table[] = {
	{VM_BDFLUSH, "bdflush", &bdf_prm, sizeof(bdf_prm), 0644, nullptr, proc_dointvec_minmax,
	 sysctl_intvec, nullptr, bdflush_min, bdflush_max},
	INT_ENTRY(VM_OVERCOMMIT_MEMORY, "overcommit_memory", sysctl_overcommit_memory, 0644),
	INT_ENTRY(VM_PAGERDAEMON, "kswapd", pager_daemon, 0644),
	INT_ENTRY(VM_PGT_CACHE, "pagetable_cache", pgt_cache_water, 0644),
	INT_ENTRY(VM_PAGE_CLUSTER, "page-cluster", page_cluster, 0644),
	INT_ENTRY(VM_MIN_READAHEAD, "min-readahead", vm_min_readahead, 0644),
	INT_ENTRY(VM_MAX_READAHEAD, "max-readahead", vm_max_readahead, 0644),
	{},
};

// Some entries overlap: inode-nr shows the first two integers of the inode-state vector, and
// file-max is the writable third integer of files_stat, which file-nr shows read-only.
sysctl_table fs_table[] = {
	{FS_NRINODE, "inode-nr", &inodes_stat, 2 * sizeof(int), 0444, nullptr, proc_dointvec,
	 nullptr, nullptr, nullptr, nullptr},
	INT_ENTRY(FS_STATINODE, "inode-state", inodes_stat, 0444),
	INT_ENTRY(FS_NRFILE, "file-nr", files_stat, 0444),
	{FS_MAXFILE, "file-max", &files_stat[2], sizeof(int), 0644, nullptr, proc_dointvec,
	 nullptr, nullptr, nullptr, nullptr},
	INT_ENTRY(FS_NRDQUOT, "dquot-nr", dquot_nr, 0444),
	INT_ENTRY(FS_DENTRY, "dentry-state", dentry_stat, 0444),
	ID_ENTRY(FS_OVERFLOWUID, "overflowuid", fs_overflowuid),
	ID_ENTRY(FS_OVERFLOWGID, "overflowgid", fs_overflowgid),
	INT_ENTRY(FS_LEASES, "leases-enable", leases_enable, 0644),
	INT_ENTRY(FS_DIR_NOTIFY, "dir-notify-enable", dir_notify_enable, 0644),
	INT_ENTRY(FS_LEASE_TIME, "lease-break-time", lease_break_time, 0644),
	{},
};

// Only the end entry, so the directory exists but no number below it matches. The search then goes
// on to the registered tables, which may have entries under the same directory number.
sysctl_table proc_table[] = {{}};
sysctl_table debug_table[] = {{}};
sysctl_table dev_table[] = {{}};

} // namespace

// Searched first by do_sysctl, so its entries win over registered ones with the same numbers.
sysctl_table root_table[] = {
	DIR_ENTRY(CTL_KERN, "kernel", kern_table),
	DIR_ENTRY(CTL_VM, "vm", vm_table),
	DIR_ENTRY(CTL_NET, "net", net_table),
	DIR_ENTRY(CTL_PROC, "proc", proc_table),
	DIR_ENTRY(CTL_FS, "fs", fs_table),
	DIR_ENTRY(CTL_DEBUG, "debug", debug_table),
	DIR_ENTRY(CTL_DEV, "dev", dev_table),
	{},
};

namespace {
// Heads the search list (a ring through ctl_entry) and is searched first.
sysctl_table_header root_table_header = {root_table, {&root_table_header.ctl_entry,
						       &root_table_header.ctl_entry}};
} // namespace

// --- registration ---------------------------------------------------------------------------

void sysctl_init()
{
	// Publishes the built-in tree only; tables added later are published by register_sysctl_table.
	register_proc_table(root_table, proc_sys_root);
	init_irq_proc();
}

// Keeps a pointer to the table, not a copy, so the table must stay valid until it is unregistered.
// The returned header is the handle for that; null means no memory, with nothing registered.
sysctl_table_header *register_sysctl_table(sysctl_table *table, int insert_at_head)
{
	auto *h = static_cast<sysctl_table_header *>(kmalloc(sizeof(sysctl_table_header), gfp_kernel));
	if (!h)
		return nullptr;
	h->ctl_table = table;
	// The ring starts at the root header, so linking after it puts the table second in the search
	// and linking before it puts the table last.
	if (insert_at_head)
		h->ctl_entry.link_after(&root_table_header.ctl_entry);
	else
		h->ctl_entry.link_before(&root_table_header.ctl_entry);
	register_proc_table(table, proc_sys_root);
	return h;
}

void unregister_sysctl_table(sysctl_table_header *header)
{
	// Taken off the ring first, so later searches do not find the table, and freed last, as its
	// table pointer is still needed in between.
	header->ctl_entry.unlink();
	unregister_proc_table(header->ctl_table, proc_sys_root);
	kfree(header);
}

// --- permission -------------------------------------------------------------------------------

int test_perm(u32 mode, int op)
{
	// Exactly one class of bits counts: the owner's for effective uid 0, the group's for members
	// of group 0, the others' for everyone else.
	if (current->euid == 0)
		mode >>= 6;
	else if (in_egroup_p(0))
		mode >>= 3;
	// All requested bits must be there. For a write (2) to mode 0644, uid 0 has 6 and passes,
	// while others have 4 and get -EACCES. An op of 0 passes.
	if ((mode & (u32)op & 7) == (u32)op)
		return 0;
	return -EACCES;
}

namespace {
int ctl_perm(const sysctl_table *table, int op)
{
	return test_perm(table->mode, op);
}

// --- the sysctl call --------------------------------------------------------------------------

struct call {
	user_ptr<void> oldval;
	user_ptr<size_t> oldlenp;
	user_ptr<const void> newval;
	size_t newlen;
	// Where a strategy may leave a kmalloc'ed buffer; do_sysctl frees it after each table.
	void **context;
};

int do_sysctl_strategy(sysctl_table *table, user_ptr<const int> name, int nlen, const call &c)
{
	// Built in the permission bits of the mode: 4 to read, 2 to write, so a call that does both
	// needs both.
	int op = 0;
	if (c.oldval)
		op |= 4;
	if (c.newval)
		op |= 2;
	if (ctl_perm(table, op))
		return -EPERM;

	// A negative result is an error, a positive one means the strategy did all the work, and 0
	// lets the raw copy below go on. sysctl_intvec relies on that last case, sysctl_string on the
	// positive one.
	if (table->strategy) {
		int rc = table->strategy(table, name, nlen, c.oldval, c.oldlenp, c.newval, c.newlen,
					 c.context);
		if (rc < 0)
			return rc;
		if (rc > 0)
			return 0;
	}

	// The default raw copy.
	if (table->data && table->maxlen) {
		// The old value goes out before the new one comes in, so one call can fetch and replace
		// it, and a fault here leaves the variable unchanged.
		if (c.oldval && c.oldlenp) {
			size_t len;
			if (get_user(len, c.oldlenp))
				return -EFAULT;
			if (len) {
				// The caller's length is its buffer size; it is cut to the variable's size, and
				// the count really copied is written back. For a 4-byte variable and a length of
				// 16, 4 bytes are copied and 4 is stored.
				if (len > (size_t)table->maxlen)
					len = table->maxlen;
				if (copy_to_user(c.oldval, table->data, len))
					return -EFAULT;
				if (put_user(len, c.oldlenp))
					return -EFAULT;
			}
		}
		// A new value longer than the variable is cut, and a shorter one replaces only its first
		// bytes.
		if (c.newval && c.newlen) {
			size_t len = c.newlen;
			if (len > (size_t)table->maxlen)
				len = table->maxlen;
			if (copy_from_user(table->data, c.newval, len))
				return -EFAULT;
		}
	}
	return 0;
}

// Uses one number of the name per level. For {CTL_KERN, KERN_PANIC} the first round finds the
// kernel directory and the second the panic entry. -ENOTDIR means the name is not in this table,
// which do_sysctl takes as a reason to try the next.
int parse_table(user_ptr<const int> name, int nlen, const call &c, sysctl_table *table)
{
	for (;;) {
		if (!nlen)
			return -ENOTDIR;
		int n;
		if (get_user(n, name))
			return -EFAULT;
		sysctl_table *e = table;
		for (; e->ctl_name; e++)
			if (e->ctl_name == n || e->ctl_name == CTL_ANY)
				break;
		if (!e->ctl_name)
			return -ENOTDIR;
		// The name still points at the leaf's own number here, and nlen counts it.
		if (!e->child)
			return do_sysctl_strategy(e, name, nlen, c);
		// Passing through a directory needs search permission only, whether the call reads or
		// writes.
		if (ctl_perm(e, 1))
			return -EPERM;
		// A directory's strategy ends the walk with any nonzero result; 0 lets it descend.
		if (e->strategy) {
			int rc = e->strategy(e, name, nlen, c.oldval, c.oldlenp, c.newval, c.newlen,
					     c.context);
			if (rc)
				return rc;
		}
		name += 1;
		nlen--;
		table = e->child;
	}
}
} // namespace

int do_sysctl(user_ptr<const int> name, int nlen, user_ptr<void> oldval, user_ptr<size_t> oldlenp,
	      user_ptr<const void> newval, size_t newlen)
{
	// A name needs at least one number and may have up to nine.
	if (nlen <= 0 || nlen >= CTL_MAXNAME)
		return -ENOTDIR;
	// An old-value buffer needs a length, and reading it here reports a bad pointer before any
	// table is searched.
	if (oldval) {
		size_t old_len;
		if (!oldlenp || get_user(old_len, oldlenp))
			return -EFAULT;
	}
	list_node *n = &root_table_header.ctl_entry;
	do {
		// The ring links point at the ctl_entry member, so its offset is taken off to reach the
		// header.
		sysctl_table_header *h = reinterpret_cast<sysctl_table_header *>(
			reinterpret_cast<char *>(n) - offsetof(sysctl_table_header, ctl_entry));
		void *context = nullptr;
		int error = parse_table(name, nlen, {oldval, oldlenp, newval, newlen, &context},
					h->ctl_table);
		kfree(context);
		// The first table that knows the name decides, even when its answer is a refusal; only
		// -ENOTDIR moves the search on.
		if (error != -ENOTDIR)
			return error;
		n = n->next;
	} while (n != &root_table_header.ctl_entry);
	return -ENOTDIR;
}

namespace {
// The 40-byte argument block of the call.
struct sysctl_args {
	// User addresses are held as 32-bit numbers and turned into user pointers in sys_sysctl.
	u32 name;
	int nlen;
	u32 oldval;
	u32 oldlenp;
	u32 newval;
	u32 newlen;
	u32 unused[4];
};
// Callers lay out this block themselves, so its size must not change: six words and four unused
// ones.
static_assert(sizeof(sysctl_args) == 40);
} // namespace

extern "C" long sys_sysctl(unsigned long args)
{
	sysctl_args a;
	if (copy_from_user(&a, user_ptr<const void>(args), sizeof(a)))
		return -EFAULT;
	return do_sysctl(user_ptr<const int>(a.name), a.nlen, user_ptr<void>(a.oldval),
			 user_ptr<size_t>(a.oldlenp), user_ptr<const void>(a.newval), a.newlen);
}

// --- text handlers ----------------------------------------------------------------------------

namespace {
// The read side gives nothing at a nonzero position; nothing is done without a variable or a
// count.
bool nothing_to_do(const sysctl_table *table, int write, const s64 *ppos, size_t *lenp)
{
	// The zero length tells the caller that nothing was moved. A reader that comes back after its
	// first read has a nonzero position and so sees the end of the file.
	if (!table->data || !table->maxlen || !*lenp || (*ppos && !write)) {
		*lenp = 0;
		return true;
	}
	return false;
}
} // namespace

int proc_dostring(sysctl_table *table, int write, s64 *ppos, user_ptr<void> buffer, size_t *lenp)
{
	if (nothing_to_do(table, write, ppos, lenp))
		return 0;
	char *data = static_cast<char *>(table->data);
	user_ptr<char> buf = buffer.cast<char>();
	if (write) {
		size_t len = 0;
		// Finds the end of the text: a 0, a newline or the end of the buffer, so the newline that
		// echo adds is not stored.
		while (len < *lenp) {
			char c;
			if (get_user(c, buf + (long)len))
				return -EFAULT;
			if (c == 0 || c == '\n')
				break;
			len++;
		}
		// Leaves room for the terminator: with maxlen 65, a text of 100 characters is stored as
		// 64. The length and position still count the whole write, so the writer does not send the
		// rest again.
		if (len >= (size_t)table->maxlen)
			len = table->maxlen - 1;
		if (copy_from_user(data, buf, len))
			return -EFAULT;
		data[len] = 0;
		*ppos += *lenp;
	} else {
		size_t len = strlen(data);
		if (len > (size_t)table->maxlen)
			len = table->maxlen;
		if (len > *lenp)
			len = *lenp;
		if (len && copy_to_user(buf, data, len))
			return -EFAULT;
		// The newline is added only if it fits: "(none)" gives 7 bytes in a larger buffer, but 6
		// without a newline in a buffer of 6.
		if (len < *lenp) {
			if (put_user('\n', buf + (long)len))
				return -EFAULT;
			len++;
		}
		*lenp = len;
		*ppos += len;
	}
	return 0;
}

// Holds uts_sem around the plain string handler, shared for a read and exclusive for a write, so a
// reader does not see a name that another writer of this handler is changing.
int proc_doutsstring(sysctl_table *table, int write, s64 *ppos, user_ptr<void> buffer, size_t *lenp)
{
	if (write) {
		down_write(&uts_sem);
		int r = proc_dostring(table, write, ppos, buffer, lenp);
		up_write(&uts_sem);
		return r;
	}
	down_read(&uts_sem);
	int r = proc_dostring(table, write, ppos, buffer, lenp);
	up_read(&uts_sem);
	return r;
}

namespace {
// How do_proc_dointvec combines a parsed number with the element already there.
enum { OP_SET, OP_AND, OP_OR, OP_MAX, OP_MIN };

// One number of a text write: the characters it took (sign included), or 0 when the input at
// `buf` does not start with a number that ends in white space or at the end of the input.
struct parsed_number {
	size_t len;
	unsigned long value;
	bool negative;
};

// Reads the next number of `left` bytes at `buffer` after skipping white space. Returns 1 with
// the number, 0 at the end of the input or at text that is no number, -EFAULT.
int next_number(user_ptr<char> &buffer, size_t &left, parsed_number &out)
{
	while (left) {
		char c;
		if (get_user(c, buffer))
			return -EFAULT;
		if (!isspace(c))
			break;
		left--;
		buffer += 1;
	}
	if (!left)
		return 0;
	char text[20];
	// At most 19 characters are looked at, which leaves a byte for the terminator simple_strtoul
	// stops at.
	size_t len = left < sizeof(text) - 1 ? left : sizeof(text) - 1;
	if (copy_from_user(text, buffer, len))
		return -EFAULT;
	text[len] = 0;
	char *p = text;
	out.negative = false;
	// A minus sign that is the last character is not taken as a sign, and the digit test below
	// then rejects it.
	if (*p == '-' && left > 1) {
		out.negative = true;
		p++;
	}
	if (*p < '0' || *p > '9')
		return 0;
	// Base 0 takes the base from the prefix: "16", "0x10" and "020" all give 16.
	out.value = simple_strtoul(p, &p, 0);
	out.len = p - text;
	// Text stuck to the digits makes it no number, so "12abc" is refused whole instead of being
	// read as 12.
	if (out.len < left && *p && !isspace(*p))
		return 0;
	// Moved only for an accepted number, so refused text stays in `left` and is not reported as
	// consumed.
	buffer += (long)out.len;
	left -= out.len;
	return 1;
}

// Consumes trailing white space of a write.
int skip_space(user_ptr<char> buffer, size_t &left)
{
	// The caller needs only the count, so the buffer pointer is a copy and its moves are lost.
	while (left) {
		char c;
		if (get_user(c, buffer))
			return -EFAULT;
		if (!isspace(c))
			break;
		left--;
		buffer += 1;
	}
	return 0;
}

// Appends `text` (cut at what is left) to the read output.
int put_text(user_ptr<char> &buffer, size_t &left, const char *text)
{
	size_t len = strlen(text);
	// Output that does not fit is cut in the middle of a number, without an error.
	if (len > left)
		len = left;
	if (copy_to_user(buffer, text, len))
		return -EFAULT;
	buffer += (long)len;
	left -= len;
	return 0;
}

// The text side of a vector of n numbers: a read prints format(i) for each element, separated
// by tabs and ended by a newline when room remains; a write hands each number it parses to
// store(i, number). Both advance the file position by what they gave or consumed.
template <class Store, class Format>
int vector_text(sysctl_table *table, int write, s64 *ppos, user_ptr<void> buffer, size_t *lenp,
		size_t n, Store store, Format format)
{
	if (nothing_to_do(table, write, ppos, lenp))
		return 0;
	user_ptr<char> buf = buffer.cast<char>();
	size_t left = *lenp;
	bool any = false;

	// Also ends when the elements run out. Writing "1 2 3\n" (6 bytes) to a vector of two stores 1
	// and 2 and skips the space, which leaves 2 bytes, so 4 are reported as consumed.
	for (size_t i = 0; i < n && left; i++) {
		if (write) {
			parsed_number num;
			int r = next_number(buf, left, num);
			if (r < 0)
				return r;
			// Numbers stored before the bad text stay stored, and the write then succeeds with a
			// shorter count.
			if (r == 0)
				break;
			// Set for each parsed number, even if store drops it, so a write whose values are all
			// out of range still succeeds.
			any = true;
			store(i, num);
		} else {
			char text[24];
			format(i, text, sizeof(text));
			if (put_text(buf, left, text))
				return -EFAULT;
			any = true;
		}
	}
	if (!write && any && left) {
		if (put_user('\n', buf))
			return -EFAULT;
		left--;
	}
	if (write) {
		if (skip_space(buf, left))
			return -EFAULT;
		// A write without a single number is an error, not an empty success.
		if (!any)
			return -EINVAL;
	}
	*lenp -= left;
	*ppos += *lenp;
	return 0;
}

int do_proc_dointvec(sysctl_table *table, int write, s64 *ppos, user_ptr<void> buffer,
		     size_t *lenp, int conv, int op)
{
	// The bounds are arrays parallel to the vector; a null one means no limit on that side.
	int *vec = static_cast<int *>(table->data);
	const int *min = static_cast<const int *>(table->extra1);
	const int *max = static_cast<const int *>(table->extra2);
	auto store = [&](size_t i, const parsed_number &num) {
		// `conv` turns outside units into stored ones: with HZ 100 as conv, "5" stores 500. The
		// bounds are compared after this step, so they are in stored units.
		int val = (int)(num.value * (unsigned long)conv);
		if (num.negative)
			val = -val;
		if ((min && val < min[i]) || (max && val > max[i]))
			return; // out of bounds: dropped
		switch (op) {
		case OP_SET:
			vec[i] = val;
			break;
		case OP_AND:
			vec[i] &= val;
			break;
		case OP_OR:
			vec[i] |= val;
			break;
		case OP_MAX:
			if (vec[i] < val)
				vec[i] = val;
			break;
		case OP_MIN:
			if (vec[i] > val)
				vec[i] = val;
			break;
		}
	};
	auto format = [&](size_t i, char *text, size_t size) {
		// A tab goes before each element but the first. The division drops the remainder: 250
		// ticks at HZ 100 read as 2.
		snprintf(text, size, i ? "\t%d" : "%d", vec[i] / conv);
	};
	return vector_text(table, write, ppos, buffer, lenp, table->maxlen / sizeof(int), store,
			   format);
}
} // namespace

int proc_dointvec(sysctl_table *table, int write, s64 *ppos, user_ptr<void> buffer, size_t *lenp)
{
	// Works on a copy of the entry without bounds, so whatever extra1 and extra2 hold is not used
	// as limits and the shared entry stays untouched.
	sysctl_table plain = *table;
	plain.extra1 = plain.extra2 = nullptr;
	return do_proc_dointvec(&plain, write, ppos, buffer, lenp, 1, OP_SET);
}

int proc_dointvec_minmax(sysctl_table *table, int write, s64 *ppos, user_ptr<void> buffer,
			 size_t *lenp)
{
	return do_proc_dointvec(table, write, ppos, buffer, lenp, 1, OP_SET);
}

int proc_dointvec_jiffies(sysctl_table *table, int write, s64 *ppos, user_ptr<void> buffer,
			  size_t *lenp)
{
	sysctl_table plain = *table;
	plain.extra1 = plain.extra2 = nullptr;
	// Text is in seconds and the variable in ticks, with HZ as the factor between them.
	return do_proc_dointvec(&plain, write, ppos, buffer, lenp, HZ, OP_SET);
}

// Only process 1 may set bits of the bounding set; every other writer can only clear them.
int proc_dointvec_bset(sysctl_table *table, int write, s64 *ppos, user_ptr<void> buffer,
		       size_t *lenp)
{
	// Applies to reads as well as writes, in addition to the entry's mode.
	if (!capable(CAP_SYS_MODULE))
		return -EPERM;
	sysctl_table plain = *table;
	plain.extra1 = plain.extra2 = nullptr;
	// With OP_AND, writing 7 over a stored 14 leaves 6: the bit that was clear stays clear.
	return do_proc_dointvec(&plain, write, ppos, buffer, lenp, 1,
				current->pid == 1 ? OP_SET : OP_AND);
}

namespace {
int do_proc_doulongvec_minmax(sysctl_table *table, int write, s64 *ppos, user_ptr<void> buffer,
			      size_t *lenp, unsigned long mult, unsigned long div)
{
	unsigned long *vec = static_cast<unsigned long *>(table->data);
	const unsigned long *min = static_cast<const unsigned long *>(table->extra1);
	const unsigned long *max = static_cast<const unsigned long *>(table->extra2);
	auto store = [&](size_t i, const parsed_number &num) {
		// The element keeps its value, while the text still counts as consumed.
		if (num.negative)
			return; // negative numbers are dropped
		// With mult HZ = 100 and div 1000, 250 ms become 25 ticks and read back as 250. 15 ms
		// become 1 tick and read back as 10. The bounds are in ticks.
		unsigned long val = num.value * mult / div;
		if ((min && val < min[i]) || (max && val > max[i]))
			return;
		vec[i] = val;
	};
	auto format = [&](size_t i, char *text, size_t size) {
		snprintf(text, size, i ? "\t%lu" : "%lu", vec[i] * div / mult);
	};
	return vector_text(table, write, ppos, buffer, lenp, table->maxlen / sizeof(unsigned long),
			   store, format);
}
} // namespace

int proc_doulongvec_minmax(sysctl_table *table, int write, s64 *ppos, user_ptr<void> buffer,
			   size_t *lenp)
{
	return do_proc_doulongvec_minmax(table, write, ppos, buffer, lenp, 1, 1);
}

// Milliseconds outside, ticks inside.
int proc_doulongvec_ms_jiffies_minmax(sysctl_table *table, int write, s64 *ppos,
				      user_ptr<void> buffer, size_t *lenp)
{
	return do_proc_doulongvec_minmax(table, write, ppos, buffer, lenp, HZ, 1000);
}

// --- strategies -------------------------------------------------------------------------------

// Copies the string out and in. The copy out never writes past the caller's old length: the
// terminating 0 follows the characters only when there is room for it.
int sysctl_string(sysctl_table *table, user_ptr<const int>, int, user_ptr<void> oldval,
		  user_ptr<size_t> oldlenp, user_ptr<const void> newval, size_t newlen, void **)
{
	// Taken by do_sysctl as not found here, so the search goes on in the other tables.
	if (!table->data || !table->maxlen)
		return -ENOTDIR;
	char *data = static_cast<char *>(table->data);
	if (oldval && oldlenp) {
		size_t len;
		if (get_user(len, oldlenp))
			return -EFAULT;
		if (len) {
			// Remembers the caller's room before `len` is cut to the string. "(none)" with room
			// for 16 gives 6 characters and a 0, and the length reported is 6, without the
			// terminator.
			size_t want = len;
			size_t l = strlen(data);
			if (len > l)
				len = l;
			if (len >= (size_t)table->maxlen)
				len = table->maxlen;
			if (copy_to_user(oldval, data, len))
				return -EFAULT;
			if (len < want && put_user((char)0, oldval.cast<char>() + (long)len))
				return -EFAULT;
			if (put_user(len, oldlenp))
				return -EFAULT;
		}
	}
	if (newval && newlen) {
		size_t len = newlen;
		if (len > (size_t)table->maxlen)
			len = table->maxlen;
		if (copy_from_user(data, newval, len))
			return -EFAULT;
		// A text that fills the variable loses its last character to the terminator.
		if (len == (size_t)table->maxlen)
			len--;
		data[len] = 0;
	}
	// Positive, so the raw copy in do_sysctl_strategy is skipped; it would move bytes without
	// regard to the terminator.
	return 1;
}

// Checks new integers against the entry's bounds; the default copy then stores them.
int sysctl_intvec(sysctl_table *table, user_ptr<const int>, int, user_ptr<void>, user_ptr<size_t>,
		  user_ptr<const void> newval, size_t newlen, void **)
{
	if (!newval || !newlen)
		return 0;
	// Only whole integers can be checked, so a length such as 6 is refused.
	if (newlen % sizeof(int))
		return -EINVAL;
	const int *min = static_cast<const int *>(table->extra1);
	const int *max = static_cast<const int *>(table->extra2);
	if (!min && !max)
		return 0;
	// The same cut as in the default copy, so only the elements that can be stored are checked.
	if (newlen > (size_t)table->maxlen)
		newlen = table->maxlen;
	user_ptr<const int> vec = newval.cast<const int>();
	for (size_t i = 0; i < newlen / sizeof(int); i++) {
		int value;
		if (get_user(value, vec + (long)i))
			return -EFAULT;
		// One value out of range refuses the whole vector, as nothing has been stored yet.
		if ((min && value < min[i]) || (max && value > max[i]))
			return -EINVAL;
	}
	return 0;
}

// Seconds outside, ticks inside.
int sysctl_jiffies(sysctl_table *table, user_ptr<const int>, int, user_ptr<void> oldval,
		   user_ptr<size_t> oldlenp, user_ptr<const void> newval, size_t newlen, void **)
{
	int *data = static_cast<int *>(table->data);
	// Unlike the default copy, this works without a length pointer; if there is one, the length
	// must be exactly that of an int.
	if (oldval) {
		if (oldlenp) {
			size_t olen;
			if (get_user(olen, oldlenp))
				return -EFAULT;
			if (olen != sizeof(int))
				return -EINVAL;
		}
		// Whole seconds only: 250 ticks at HZ 100 come out as 2.
		if (put_user(*data / HZ, oldval.cast<int>()) ||
		    (oldlenp && put_user(sizeof(int), oldlenp)))
			return -EFAULT;
	}
	if (newval && newlen) {
		if (newlen != sizeof(int))
			return -EINVAL;
		int v;
		if (get_user(v, newval.cast<const int>()))
			return -EFAULT;
		*data = v * HZ;
	}
	// The conversion is done, so the raw copy must not follow: it would store the caller's seconds
	// as ticks.
	return 1;
}

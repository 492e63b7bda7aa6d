// Execution domains (personalities): the registry of foreign-system conventions a process may
// follow. Only the native domain exists; the registry, the personality call and the "abi"
// sysctl directory are there for programs that ask.
#include <tavro/user.h>

#include <asm/irqflags.h>
#include <tavro/errno.h>
#include <tavro/namei.h>
#include <tavro/file.h>
#include <tavro/kernel.h>
#include <tavro/printk.h>
#include <tavro/resource.h>
#include <tavro/sched.h>
#include <tavro/string.h>
#include <tavro/stubs.h>
#include <tavro/sysctl.h>

namespace {
// Native signal numbers map to themselves.
constexpr u8 ident_map[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
			      16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

// Declared ahead of its body because the native domain's initializer names it, while the body
// needs __set_personality.
void default_handler(int segment, pt_regs *regs);

// Head of a singly linked list. New domains go in at the front, so they are tried before the
// native one.
exec_domain *exec_domains = &default_exec_domain;

} // namespace

exec_domain default_exec_domain = {
	"Tavro", default_handler, 0, 0, ident_map, ident_map, nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr,
};

// Only the low byte selects a domain, and the first range holding it wins. With just the native
// domain (range 0 to 0) listed, 0x01000003 gives 3, matches nothing and falls back to that domain.
// A match with an owner comes back with a module reference that the caller has to drop.
exec_domain *lookup_exec_domain(u32 personality)
{
	u32 pers = personality & 0xff;
	irq_guard g;
	for (exec_domain *ep = exec_domains; ep; ep = ep->next)
		if (pers >= ep->pers_low && pers <= ep->pers_high &&
		    (!ep->owner || try_inc_mod_count(ep->owner)))
			return ep;
	return &default_exec_domain;
}

int register_exec_domain(exec_domain *d)
{
	if (!d)
		return -EINVAL;
	// A non-null next means the entry is already linked. The tail's next is null too, so the walk
	// below is still needed to catch it.
	if (d->next)
		return -EBUSY;
	irq_guard g;
	for (exec_domain *ep = exec_domains; ep; ep = ep->next)
		if (ep == d)
			return -EBUSY;
	d->next = exec_domains;
	exec_domains = d;
	return 0;
}

int unregister_exec_domain(exec_domain *d)
{
	irq_guard g;
	// Walking the links rather than the entries lets the head be removed like any other entry.
	for (exec_domain **epp = &exec_domains; *epp; epp = &(*epp)->next)
		if (*epp == d) {
			*epp = d->next;
			// Cleared so that register_exec_domain accepts the entry again.
			d->next = nullptr;
			return 0;
		}
	return -EINVAL;
}

int __set_personality(u32 personality)
{
	exec_domain *ep = lookup_exec_domain(personality);
	if (ep == current->exec_domain) {
		current->personality = personality;
		return 0;
	}
	// set_fs_altroot works on the task's filesystem context, so a shared one is first replaced by
	// a private copy and the other sharers keep theirs.
	if (current->fs && fs_struct_count(current->fs) != 1) {
		fs_struct *fsp = copy_fs_struct(current->fs);
		if (!fsp) {
			// Nothing of the task has changed yet; only the reference taken by the lookup has to
			// go back.
			mod_dec_use_count(ep->owner);
			return -ENOMEM;
		}
		fs_struct *old = current->fs;
		current->fs = fsp;
		put_fs_struct(old);
	}
	exec_domain *oep = current->exec_domain;
	current->personality = personality;
	current->exec_domain = ep;
	set_fs_altroot();
	// The old domain's reference is dropped only once the task no longer points to it.
	mod_dec_use_count(oep ? oep->owner : nullptr);
	printk(KERN_DEBUG "[%s:%d]: set personality to %lx\n", current->comm, current->pid,
	       (unsigned long)personality);
	return 0;
}

namespace {
void default_handler(int segment, pt_regs *regs)
{
	if (current->personality != 0)
		__set_personality(0);
	exec_domain *ep = current->exec_domain;
	// The comparison keeps the handler from calling itself without end; a task still on it gets
	// the segmentation fault signal instead.
	if (ep && ep->handler != default_handler) {
		ep->handler(segment, regs);
		return;
	}
	send_sig(11, current, 1);
}
} // namespace

extern "C" long sys_personality(unsigned long personality)
{
	u32 old = current->personality;
	// 0xffffffff only asks for the current value.
	if (personality != 0xffffffff && personality != old) {
		__set_personality((u32)personality);
		// Success is judged by the stored number: a failed context copy leaves the old one, and
		// the caller gets -EINVAL.
		if (current->personality != personality)
			return -EINVAL;
	}
	return (long)old;
}

int get_exec_domain_list(char *page)
{
	int len = 0;
	irq_guard g;
	// The bound is tested before each line is added, so the text may end somewhat past 4016.
	for (exec_domain *ep = exec_domains; ep && len < 4016; ep = ep->next)
		len += sprintf(page + len, "%d-%d\t%-16s\t[%s]\n", ep->pers_low, ep->pers_high,
			       ep->name, ep->owner ? "module" : "kernel");
	return len;
}

// --- the "abi" sysctl directory ------------------------------------------------------------------

// What programs write through sysctl; no code of this system reads them.
unsigned long abi_defhandler_coff = 0x07000003;
unsigned long abi_defhandler_elf = 0;
unsigned long abi_defhandler_lcall7 = 0x04100001;
unsigned long abi_defhandler_libcso = 0x04100001;
int abi_traceflg;
int abi_fake_utsname;

namespace {
// The variable must be an unsigned long here and an int in ABI_INT, to suit the handler each entry
// names.
#define ABI_ULONG(num, name, var)                                                           \
	{num, name, &(var), sizeof(var), 0644, nullptr, proc_doulongvec_minmax, nullptr,    \
	 nullptr, nullptr, nullptr}
#define ABI_INT(num, name, var)                                                             \
	{num, name, &(var), sizeof(var), 0644, nullptr, proc_dointvec, nullptr, nullptr,    \
	 nullptr, nullptr}

sysctl_table abi_table[] = {
	ABI_ULONG(1, "defhandler_coff", abi_defhandler_coff),
	ABI_ULONG(2, "defhandler_elf", abi_defhandler_elf),
	ABI_ULONG(3, "defhandler_lcall7", abi_defhandler_lcall7),
	ABI_ULONG(4, "defhandler_libcso", abi_defhandler_libcso),
	ABI_INT(5, "trace", abi_traceflg),
	ABI_INT(6, "fake_utsname", abi_fake_utsname),
	{},
};

sysctl_table abi_root_table[] = {
	{9, "abi", nullptr, 0, 0555, abi_table, nullptr, nullptr, nullptr, nullptr, nullptr},
	{},
};
} // namespace

int abi_register_sysctl()
{
	register_sysctl_table(abi_root_table, 1);
	return 0;
}

// /proc/sys: one /proc entry per named sysctl table entry, read and written as text through the
// entry's handler after the permission test.
#include <tavro/dcache.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/printk.h>
#include <tavro/proc_fs.h>
#include <tavro/string.h>
#include <tavro/sysctl.h>

namespace {
// Mirrors sysctl tables as a tree of /proc entries and passes reads and writes to the tables'
// handlers. register_proc_table links both ways: the entry's data leads do_rw_proc to the handler,
// and table->de tells unregister_proc_table what to remove. A table must therefore stay in memory
// while its entries are registered.
long do_rw_proc(int write, file *f, char *buf, size_t count, s64 *ppos)
{
	proc_entry *de = proc_i(f->f_dentry->d_inode)->entry;
	if (!de || !de->data)
		return -ENOTDIR;
	auto *table = static_cast<sysctl_table *>(de->data);
	if (!table->proc_handler)
		return -ENOTDIR;
	// Tested on each transfer against the table's own mode, with 2 for write and 4 for read;
	// non-zero means refused.
	if (test_perm(table->mode, write ? 2 : 4))
		return -EPERM;
	// The handler receives the buffer's size in res and leaves the number of bytes transferred
	// there.
	size_t res = count;
	int error = table->proc_handler(table, write, ppos, user_ptr<void>(buf), &res);
	if (error)
		return error;
	return (long)res;
}

long proc_readsys(file *f, char *buf, size_t count, s64 *ppos)
{
	return do_rw_proc(0, f, buf, count, ppos);
}

long proc_writesys(file *f, const char *buf, size_t count, s64 *ppos)
{
	// The handler has one pointer type for both directions; the write flag tells it not to store
	// into this buffer.
	return do_rw_proc(1, f, const_cast<char *>(buf), count, ppos);
}

// The file's permission is the table entry's mode (the inode's mode says the same).
int proc_sys_permission(inode *i, int op)
{
	return test_perm(i->i_mode, op);
}

const file_operations proc_sys_file_operations = {
	.read = proc_readsys,
	.write = proc_writesys,
};
const inode_operations proc_sys_inode_operations = {.permission = proc_sys_permission};

proc_entry *find_child(proc_entry *dir, const char *name)
{
	int len = (int)strlen(name);
	for (proc_entry *de = dir->first_child; de; de = de->next)
		if (proc_match(len, name, de))
			return de;
	return nullptr;
}
} // namespace

void register_proc_table(sysctl_table *table, proc_entry *root)
{
	if (!root)
		return;
	for (; table->ctl_name; ++table) {
		if (!table->procname)
			continue;
		if (!table->proc_handler && !table->child) {
			printk(KERN_WARNING "SYSCTL: Can't register %s\n", table->procname);
			continue;
		}
		proc_entry *de = nullptr;
		if (table->proc_handler && !table->child) {
			de = create_proc_entry(table->procname, S_IFREG | table->mode, root);
			if (!de)
				continue;
			de->data = table;
			de->file_ops = &proc_sys_file_operations;
			de->inode_ops = &proc_sys_inode_operations;
		} else {
			// A directory made for an earlier table is shared, and its data keeps pointing to that
			// table's entry.
			de = find_child(root, table->procname);
			if (!de) {
				de = create_proc_entry(table->procname, S_IFDIR | table->mode,
						       root);
				if (!de)
					continue;
				de->data = table;
			}
		}
		table->de = de;
		if (S_ISDIR(de->mode))
			register_proc_table(table->child, de);
	}
}

void unregister_proc_table(sysctl_table *table, proc_entry *root)
{
	for (; table->ctl_name; ++table) {
		proc_entry *de = table->de;
		if (!de)
			continue;
		if (S_ISDIR(de->mode)) {
			if (!table->child) {
				printk(KERN_ALERT "Help - malformed sysctl tree on free\n");
				continue;
			}
			// Children go first, so that the test below sees only what other tables have put into
			// the directory.
			unregister_proc_table(table->child, de);
			// Another table's entries still live in the directory.
			if (de->first_child)
				continue;
		}
		if (de->use_count)
			continue;
		table->de = nullptr;
		remove_proc_entry(table->procname, root);
	}
}

// In-kernel tests of the character-device registry and special inodes, bad inodes, directory
// notification and the two stub calls.
#include "ktest.h"
#include "vfs_fixture.h"

#include <tavro/blkdev.h>
#include <tavro/err_ptr.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/namei.h>
#include <tavro/printk.h>
#include <tavro/string.h>
#include <tavro/pipe.h>
#include <tavro/stubs.h>

namespace {

int opened;
int count_open(inode *, file *)
{
	opened++;
	return 0;
}
const file_operations drv_a = {.open = count_open};
const file_operations drv_b = {};

KTEST(chrdev_registry_rules)
{
	int first = register_chrdev(0, "dyn1", &drv_a);
	int second = register_chrdev(0, "dyn2", &drv_a);
	KT_EXPECT_EQ(first, 254);
	KT_EXPECT_EQ(second, 253);
	KT_EXPECT_EQ(register_chrdev(254, "dyn1", &drv_a), 0); // same operations again
	KT_EXPECT_EQ(register_chrdev(254, "other", &drv_b), -EBUSY);
	KT_EXPECT_EQ(register_chrdev(255, "x", &drv_a), -EINVAL);
	KT_EXPECT_EQ(unregister_chrdev(254, "other"), -EINVAL);
	KT_EXPECT(get_chrfops(254, 0) == &drv_a);
	KT_EXPECT(get_chrfops(0, 0) == nullptr);
	KT_EXPECT_EQ(unregister_chrdev(254, "dyn1"), 0);
	KT_EXPECT_EQ(unregister_chrdev(254, "dyn1"), -EINVAL);
	KT_EXPECT_EQ(unregister_chrdev(253, "dyn2"), 0);
}

int refuse_open(inode *, file *)
{
	return -EIO;
}
const file_operations drv_refuses = {.open = refuse_open};

// A dynamic major is taken from the top down and never 0: with every entry from 1 to 254 in
// use there is none (EBUSY). A driver registering its major again may rename it; 255 is past
// the table for unregistering too.
KTEST(chrdev_registry_full_table_and_renaming)
{
	static bool filled[MAX_CHRDEV];
	int taken = 0;
	for (unsigned m = 1; m < MAX_CHRDEV; m++) {
		filled[m] = !chrdevs[m].fops;
		if (filled[m]) {
			KT_EXPECT_EQ(register_chrdev(m, "fill", &drv_b), 0);
			taken++;
		}
	}
	KT_EXPECT(taken > 0);
	KT_EXPECT_EQ(register_chrdev(0, "none", &drv_a), -EBUSY);
	KT_EXPECT(chrdevs[0].fops == nullptr);
	// One entry freed in the middle is the one a dynamic request gets.
	unsigned middle = 0;
	for (unsigned m = MAX_CHRDEV - 1; m > 0 && !middle; m--)
		if (filled[m] && m < 200)
			middle = m;
	if (middle) {
		KT_EXPECT_EQ(unregister_chrdev(middle, "fill"), 0);
		KT_EXPECT_EQ(register_chrdev(0, "dyn", &drv_a), (int)middle);
		KT_EXPECT(!strcmp(chrdevs[middle].name, "dyn"));
		KT_EXPECT_EQ(unregister_chrdev(middle, "dyn"), 0);
		KT_EXPECT_EQ(register_chrdev(middle, "fill", &drv_b), 0);
	}
	for (unsigned m = 1; m < MAX_CHRDEV; m++)
		if (filled[m])
			KT_EXPECT_EQ(unregister_chrdev(m, "fill"), 0);

	KT_EXPECT_EQ(register_chrdev(0, "first", &drv_a), 254);
	KT_EXPECT_EQ(register_chrdev(254, "renamed", &drv_a), 0);
	KT_EXPECT(!strcmp(cdevname(MKDEV(254, 0)), "renamed(254,0)"));
	KT_EXPECT_EQ(unregister_chrdev(254, "first"), -EINVAL);
	KT_EXPECT_EQ(unregister_chrdev(255, "renamed"), -EINVAL);
	KT_EXPECT(get_chrfops(255, 0) == nullptr);
	KT_EXPECT_EQ(unregister_chrdev(254, "renamed"), 0);
	KT_EXPECT(get_chrfops(254, 0) == nullptr);
	KT_EXPECT(!strcmp(cdevname(MKDEV(254, 0)), "unknown-char(254,0)"));
}

KTEST(chrdev_names_of_device_numbers)
{
	KT_EXPECT(!strcmp(kdevname(MKDEV(3, 1)), "03:01"));
	KT_EXPECT(!strcmp(kdevname(MKDEV(0xfe, 0xab)), "fe:ab"));
	KT_EXPECT(!strcmp(cdevname(MKDEV(200, 7)), "unknown-char(200,7)"));
	// Major 255 has no entry in the table at all (the entry past it must not be read).
	KT_EXPECT(!strcmp(cdevname(MKDEV(255, 1)), "unknown-char(255,1)"));
	KT_EXPECT_EQ(register_chrdev(200, "tdev", &drv_a), 0);
	KT_EXPECT(!strcmp(cdevname(MKDEV(200, 7)), "tdev(200,7)"));
	static char page[4096];
	int len = get_device_list(page);
	KT_EXPECT(len == (int)strlen(page));
	KT_EXPECT(strstr(page, "Character devices:\n") == page);
	KT_EXPECT(strstr(page, "\n200 tdev\n") != nullptr);
	KT_EXPECT(strstr(page, "\nBlock devices:\n") != nullptr);
	unregister_chrdev(200, "tdev");
}

KTEST(chrdev_special_inodes_open_through_the_registry)
{
	super_block *sb = test_super();
	inode *i = new_inode(sb);
	init_special_inode(i, S_IFCHR | 0600, MKDEV(201, 3));
	KT_EXPECT(i->i_fop == &def_chr_fops);
	KT_EXPECT_EQ(i->i_rdev, MKDEV(201, 3));
	KT_EXPECT(i->i_cdev && i->i_cdev->cd_dev == MKDEV(201, 3));
	// One shared object per device number.
	cdev *cd = cdget(MKDEV(201, 3));
	KT_EXPECT(cd == i->i_cdev);
	KT_EXPECT_EQ(cd->cd_count, 2);
	cdput(cd);
	file f{};
	KT_EXPECT_EQ(i->i_fop->open(i, &f), -ENODEV); // major 201 not registered
	register_chrdev(201, "tdev", &drv_a);
	opened = 0;
	KT_EXPECT_EQ(i->i_fop->open(i, &f), 0);
	KT_EXPECT(f.f_op == &drv_a);
	KT_EXPECT_EQ(opened, 1);
	unregister_chrdev(201, "tdev");
	// A driver's refusal is the open's result, with the file on the driver's operations; a
	// driver without an open operation opens.
	register_chrdev(201, "tdev", &drv_refuses);
	file g{};
	KT_EXPECT_EQ(i->i_fop->open(i, &g), -EIO);
	KT_EXPECT(g.f_op == &drv_refuses);
	unregister_chrdev(201, "tdev");
	register_chrdev(201, "tdev", &drv_b);
	file h{};
	KT_EXPECT_EQ(i->i_fop->open(i, &h), 0);
	KT_EXPECT(h.f_op == &drv_b);
	unregister_chrdev(201, "tdev");

	inode *b = new_inode(sb);
	init_special_inode(b, S_IFBLK | 0600, MKDEV(1, 4));
	KT_EXPECT(b->i_fop == &def_blk_fops);
	KT_EXPECT_EQ(b->i_rdev, MKDEV(1, 4));
	KT_EXPECT(b->i_cdev == nullptr);
	KT_EXPECT_EQ(b->i_mode, S_IFBLK | 0600);
	// A mode of no special type keeps the operations it had and says so on the log.
	inode *r = new_inode(sb);
	const file_operations *before = r->i_fop;
	const kdev rdev_before = r->i_rdev;
	u32 start = log_end;
	init_special_inode(r, S_IFREG | 0644, MKDEV(1, 4));
	KT_EXPECT(logged_since(start, "<7>init_special_inode: bogus imode (100644)\n"));
	KT_EXPECT(r->i_fop == before);
	KT_EXPECT_EQ(r->i_rdev, rdev_before);
	KT_EXPECT_EQ(r->i_mode, S_IFREG | 0644);

	inode *s = new_inode(sb);
	init_special_inode(s, S_IFSOCK | 0777, 0);
	KT_EXPECT_EQ(s->i_fop->open(s, &f), -ENXIO);
	inode *fifo = new_inode(sb);
	init_special_inode(fifo, S_IFIFO | 0644, 0);
	KT_EXPECT(fifo->i_fop == &def_fifo_fops);
	KT_EXPECT(fifo->i_cdev == nullptr && s->i_cdev == nullptr);
	iput(b);
	iput(r);
	iput(i); // the last holder of the cdev
	iput(s);
	iput(fifo);
	free_test_super(sb);
}

KTEST(bad_inode_fails_every_operation_with_eio)
{
	super_block *sb = test_super();
	dentry *root = test_root(sb);
	dentry *d = test_child(root, "bad", S_IFREG | 0644);
	inode *i = d->d_inode;
	make_bad_inode(i);
	KT_EXPECT(is_bad_inode(i));
	KT_EXPECT_EQ(i->i_mode, S_IFREG);
	file f{};
	KT_EXPECT_EQ(i->i_fop->read(&f, nullptr, 1, &f.f_pos), -EIO);
	KT_EXPECT_EQ(i->i_fop->write(&f, nullptr, 1, &f.f_pos), -EIO);
	KT_EXPECT_EQ(i->i_fop->open(i, &f), -EIO);
	KT_EXPECT_EQ(i->i_fop->llseek(&f, 0, 0), -EIO);
	KT_EXPECT_EQ(i->i_op->unlink(i, d), -EIO);
	KT_EXPECT_EQ(i->i_op->permission(i, 4), -EIO);
	KT_EXPECT_EQ(i->i_op->revalidate(d), -EIO);
	KT_EXPECT(i->i_op->lookup(i, d) == err_ptr<dentry>(-EIO));
	KT_EXPECT(i->i_op->setattr == nullptr);
	// A walk through it as a link ends on it.
	lookup_state nd{};
	nd.dentry = dget(root);
	KT_EXPECT_EQ(i->i_op->follow_link(d, &nd), 0);
	KT_EXPECT(nd.dentry == d);
	dput(nd.dentry);
	dput(d);
	shrink_dcache_parent(root);
	dput(root);
	free_test_super(sb);
	KT_EXPECT_EQ(sys_nfsservctl(), -ENOSYS);
	KT_EXPECT_EQ(sys_quotactl(), -ENOSYS);
}

struct dn_fixture {
	super_block *sb = test_super();
	dentry *root = test_root(sb);
	dentry *dir = test_child(root, "dir");
	dentry *reg = test_child(root, "reg", S_IFREG | 0644);
	file f{}, g{}, r{};

	dn_fixture()
	{
		f.f_dentry = g.f_dentry = dir;
		r.f_dentry = reg;
	}
	~dn_fixture()
	{
		fcntl_dirnotify(0, &f, 0);
		fcntl_dirnotify(0, &g, 0);
		dput(reg);
		dput(dir);
		shrink_dcache_parent(root);
		dput(root);
		free_test_super(sb);
	}
	inode *d() { return dir->d_inode; }
	int subscriptions()
	{
		int n = 0;
		for (dnotify_struct *dn = d()->i_dnotify; dn; dn = dn->dn_next)
			n++;
		return n;
	}
};

KTEST(dnotify_subscriptions)
{
	dn_fixture fx;
	KT_EXPECT_EQ(fcntl_dirnotify(3, &fx.r, DN_CREATE), -ENOTDIR);
	KT_EXPECT_EQ(fcntl_dirnotify(3, &fx.f, DN_CREATE), 0);
	KT_EXPECT_EQ(fx.d()->i_dnotify_mask, DN_CREATE);
	KT_EXPECT_EQ(fx.f.f_owner.pid, current->pid);
	// Twice through the same file: the union.
	KT_EXPECT_EQ(fcntl_dirnotify(4, &fx.f, DN_DELETE), 0);
	KT_EXPECT_EQ(fx.subscriptions(), 1);
	KT_EXPECT_EQ(fx.d()->i_dnotify->dn_mask, DN_CREATE | DN_DELETE);
	KT_EXPECT_EQ(fx.d()->i_dnotify->dn_fd, 4);
	KT_EXPECT_EQ(fcntl_dirnotify(5, &fx.g, DN_RENAME | DN_MULTISHOT), 0);
	KT_EXPECT_EQ(fx.subscriptions(), 2);
	KT_EXPECT_EQ(fx.d()->i_dnotify_mask, DN_CREATE | DN_DELETE | DN_RENAME);
	// A one-shot subscription goes when it fires; a multi-shot one stays.
	__inode_dir_notify(fx.d(), DN_CREATE);
	KT_EXPECT_EQ(fx.subscriptions(), 1);
	KT_EXPECT_EQ(fx.d()->i_dnotify_mask, DN_RENAME);
	__inode_dir_notify(fx.d(), DN_RENAME);
	__inode_dir_notify(fx.d(), DN_RENAME);
	KT_EXPECT_EQ(fx.subscriptions(), 1);
	// Turning it off.
	KT_EXPECT_EQ(fcntl_dirnotify(5, &fx.g, DN_MULTISHOT), 0);
	KT_EXPECT_EQ(fx.subscriptions(), 0);
	KT_EXPECT_EQ(fx.d()->i_dnotify_mask, 0);
	// Switched off system-wide: enabling fails, disabling does not.
	dir_notify_enable = 0;
	KT_EXPECT_EQ(fcntl_dirnotify(3, &fx.f, DN_CREATE), -EINVAL);
	KT_EXPECT_EQ(fcntl_dirnotify(3, &fx.f, 0), 0);
	dir_notify_enable = 1;
}

KTEST(dnotify_close_of_any_descriptor_drops_the_subscription)
{
	dn_fixture fx;
	KT_EXPECT_EQ(fcntl_dirnotify(3, &fx.f, DN_MODIFY), 0);
	fx.f.f_count = 2; // another descriptor keeps the file
	filp_close(&fx.f, current->files);
	KT_EXPECT_EQ(fx.subscriptions(), 0);
	KT_EXPECT_EQ(fx.f.f_count, 1);
}

} // namespace

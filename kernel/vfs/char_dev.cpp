// Character devices: the registry of majors and their drivers' operations, the shared cdev
// object of each device number, the default operations of device, FIFO and socket inodes, and
// the device-number texts of messages and /proc/devices.
#include <asm/irqflags.h>
#include <tavro/blkdev.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/kernel.h>
#include <tavro/printk.h>
#include <tavro/slab.h>
#include <tavro/string.h>
#include <tavro/pipe.h>
#include <tavro/stubs.h>

// Connects a character device number to its driver when a file is opened. Drivers enter their
// operations in a table indexed by major. A character device inode starts with def_chr_fops, whose
// open looks the major up, puts the driver's operations on the file and forwards the call. Apart
// from that, such inodes take a counted cdev, found by device number in a hash table, so that
// inodes of one number share one object. cdev_cache_init has to run before the first cdget, which
// needs the chains and the slab cache.
char_device_entry chrdevs[MAX_CHRDEV];

const file_operations def_chr_fops = {.open = chrdev_open};
const file_operations bad_sock_fops = {.open = sock_no_open};

namespace {

constexpr int cdev_chains = 64;
list_node cdev_hashtable[cdev_chains];
kmem_cache *cdev_cachep;

list_node *cdev_chain(kdev d)
{
	// Folds the higher bits in, so that numbers equal in their low six bits can still spread; the
	// mask needs a power of two. For 1281: 1281 + 20 + 0 = 1301, and 1301 & 63 gives chain 21.
	return &cdev_hashtable[(d + (d >> 6) + (d >> 12)) & (cdev_chains - 1)];
}

cdev *of_hash(list_node *n)
{
	return list<cdev, &cdev::cd_hash>::item_of(n);
}

cdev *cdfind(kdev d, list_node *head)
{
	for (list_node *n = head->next; n != head; n = n->next) {
		cdev *cd = of_hash(n);
		if (cd->cd_dev == d) {
			irq_guard g;
			cd->cd_count++;
			return cd;
		}
	}
	return nullptr;
}

// cdget sets the count, number and link but not the semaphore, which keeps its state from one use
// of the object to the next. An object must therefore be freed with cd_sem released.
void init_once(void *object, kmem_cache *, unsigned long flags)
{
	if ((flags & 5) != 1) // a constructor call, not a verification
		return;
	auto *cd = static_cast<cdev *>(object);
	memset(cd, 0, sizeof(*cd));
	init_MUTEX(&cd->cd_sem);
}

} // namespace

void cdev_cache_init()
{
	for (list_node &chain : cdev_hashtable)
		chain.init();
	cdev_cachep = kmem_cache_create("cdev_cache", sizeof(cdev), 0, cache_line_align, init_once,
					nullptr);
	if (!cdev_cachep)
		panic("Cannot create cdev_cache SLAB cache");
}

// The caller owns one reference, whether the object was found or made, and returns it with cdput.
// Null means that the allocation failed.
cdev *cdget(kdev d)
{
	list_node *head = cdev_chain(d);
	if (cdev *cd = cdfind(d, head))
		return cd;
	auto *fresh = static_cast<cdev *>(kmem_cache_alloc(cdev_cachep, gfp_kernel));
	if (!fresh)
		return nullptr;
	fresh->cd_count = 1;
	fresh->cd_dev = d;
	// The allocation may have slept: another task may have made the object meanwhile.
	if (cdev *cd = cdfind(d, head)) {
		kmem_cache_free(cdev_cachep, fresh);
		return cd;
	}
	fresh->cd_hash.link_after(head);
	return fresh;
}

void cdput(cdev *cd)
{
	{
		// The last decrement and the unlinking share one masked stretch, so no interrupt can come
		// between them and find an object of count 0 on its chain.
		irq_guard g;
		if (--cd->cd_count)
			return;
		cd->cd_hash.unlink();
	}
	kmem_cache_free(cdev_cachep, cd);
}

// A major of 0 asks for any free one: the search runs down from the top and returns the major
// found, while a fixed major returns 0.
int register_chrdev(unsigned major, const char *name, const file_operations *fops)
{
	if (major == 0) {
		for (major = MAX_CHRDEV - 1; major > 0; major--) {
			if (!chrdevs[major].fops) {
				chrdevs[major] = {name, fops};
				return major;
			}
		}
		return -EBUSY;
	}
	if (major >= MAX_CHRDEV)
		return -EINVAL;
	// The same operations may register again; the newer name then replaces the older, and
	// unregister_chrdev compares against that one.
	if (chrdevs[major].fops && chrdevs[major].fops != fops)
		return -EBUSY;
	chrdevs[major] = {name, fops};
	return 0;
}

int unregister_chrdev(unsigned major, const char *name)
{
	// The fops test comes before strcmp because a free entry has a null name.
	if (major >= MAX_CHRDEV || !chrdevs[major].fops || strcmp(chrdevs[major].name, name))
		return -EINVAL;
	chrdevs[major] = {nullptr, nullptr};
	return 0;
}

const file_operations *get_chrfops(unsigned major, unsigned)
{
	// No driver has an owning module, and none is loaded on demand.
	if (major == 0 || major >= MAX_CHRDEV)
		return nullptr;
	return chrdevs[major].fops;
}

int chrdev_open(inode *i, file *f)
{
	// The driver's table replaces def_chr_fops on this file, so later operations reach the driver
	// without passing through here.
	f->f_op = get_chrfops(MAJOR(i->i_rdev), MINOR(i->i_rdev));
	if (!f->f_op)
		return -ENODEV;
	if (f->f_op->open)
		return f->f_op->open(i, f);
	return 0;
}

int sock_no_open(inode *, file *)
{
	return -ENXIO;
}

void init_special_inode(inode *i, u16 mode, kdev dev)
{
	i->i_mode = mode;
	switch (mode & S_IFMT) {
	case S_IFCHR:
		i->i_fop = &def_chr_fops;
		i->i_rdev = dev;
		i->i_cdev = cdget(dev);
		break;
	case S_IFBLK:
		i->i_fop = &def_blk_fops;
		i->i_rdev = dev;
		break;
	case S_IFIFO:
		i->i_fop = &def_fifo_fops;
		break;
	case S_IFSOCK:
		i->i_fop = &bad_sock_fops;
		break;
	default:
		printk(KERN_DEBUG "init_special_inode: bogus imode (%o)\n", mode);
	}
}

const char *kdevname(kdev dev)
{
	// One static buffer serves every call, so a caller must use or copy the text before the next
	// call overwrites it.
	static char buffer[32];
	sprintf(buffer, "%02x:%02x", MAJOR(dev), MINOR(dev));
	return buffer;
}

const char *cdevname(kdev dev)
{
	static char buffer[40];
	// Major 255 has no entry in the table.
	const char *name = MAJOR(dev) < MAX_CHRDEV ? chrdevs[MAJOR(dev)].name : nullptr;
	if (!name)
		name = "unknown-char";
	sprintf(buffer, "%s(%d,%d)", name, MAJOR(dev), MINOR(dev));
	return buffer;
}

int get_device_list(char *page)
{
	int len = sprintf(page, "Character devices:\n");
	for (int i = 0; i < MAX_CHRDEV; i++)
		if (chrdevs[i].fops)
			len += sprintf(page + len, "%3d %s\n", i, chrdevs[i].name);
	len += get_blkdev_list(page + len);
	return len;
}

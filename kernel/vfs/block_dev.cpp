// Block devices: the bdev records and their hash, the drivers registered by major, opening and
// releasing a device, the operations of device files and of the device cache, block sizes and
// device names, and the internal "bdev" filesystem whose inodes hold the device caches.
#include <asm/bug.h>
#include <asm/irqflags.h>
#include <asm/uaccess.h>
#include <tavro/blkdev.h>
#include <tavro/buffer.h>
#include <tavro/dcache.h>
#include <tavro/err_ptr.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/iobuf.h>
#include <tavro/kernel.h>
#include <tavro/mm.h>
#include <tavro/mmzone.h>
#include <tavro/mount.h>
#include <tavro/pagemap.h>
#include <tavro/printk.h>
#include <tavro/slab.h>
#include <tavro/string.h>
#include <tavro/stubs.h>
#include <tavro/time.h>

namespace {

constexpr unsigned hash_size = 64;
list_node bdev_hashtable[hash_size];
kmem_cache *bdev_cachep;
vfsmount *bd_mnt;

unsigned bdev_hash(u32 dev)
{
	return (dev + (dev >> 6) + (dev >> 12)) & (hash_size - 1);
}

bdev *bdev_of_hash(list_node *n)
{
	return reinterpret_cast<bdev *>(reinterpret_cast<char *>(n) - offsetof(bdev, bd_hash));
}

bdev *bdfind(u32 dev, list_node *head)
{
	for (list_node *n = head->next; n != head; n = n->next) {
		bdev *bd = bdev_of_hash(n);
		if (bd->bd_dev == dev) {
			irq_guard g;
			bd->bd_count++;
			return bd;
		}
	}
	return nullptr;
}

void init_once(void *object, kmem_cache *, unsigned long flags)
{
	if ((flags & 5) != 1) // a constructor call, not a verification
		return;
	auto *bd = static_cast<bdev *>(object);
	memset(bd, 0, sizeof(*bd));
	init_MUTEX(&bd->bd_sem);
	bd->bd_inodes.init();
}

struct blkdev_entry {
	const char *name;
	const bd_op *ops;
};
blkdev_entry blkdevs[255];

inode *bdev_inode_of_link(list_node *n)
{
	return reinterpret_cast<inode *>(reinterpret_cast<char *>(n) - offsetof(inode, i_devices));
}

} // namespace

// --- records -------------------------------------------------------------------------------------

bdev *bdget(u32 dev)
{
	list_node *head = &bdev_hashtable[bdev_hash(dev)];
	bdev *bd = bdfind(dev, head);
	if (bd)
		return bd;
	bdev *fresh = static_cast<bdev *>(kmem_cache_alloc(bdev_cachep, gfp_kernel));
	if (!fresh)
		return nullptr;
	inode *i = new_inode(bd_mnt->mnt_sb);
	if (!i) {
		kmem_cache_free(bdev_cachep, fresh);
		return nullptr;
	}
	fresh->bd_count = 1;
	fresh->bd_dev = dev;
	fresh->bd_ops = nullptr;
	fresh->bd_inode = i;
	i->i_mode = S_IFBLK;
	i->i_rdev = (kdev)dev;
	i->i_dev = (kdev)dev;
	i->i_bdev = fresh;
	i->i_data.a_ops = &def_blk_aops;
	i->i_data.gfp_mask = gfp_user;
	// The allocations may have slept: another task may have added the device meanwhile.
	bd = bdfind(dev, head);
	if (bd) {
		iput(i);
		kmem_cache_free(bdev_cachep, fresh);
		return bd;
	}
	fresh->bd_hash.link_after(head);
	return fresh;
}

void bdput(bdev *bd)
{
	{
		irq_guard g;
		if (--bd->bd_count)
			return;
	}
	if (bd->bd_openers)
		BUG();
	bd->bd_hash.unlink();
	while (!bd->bd_inodes.empty()) {
		inode *i = bdev_inode_of_link(bd->bd_inodes.next);
		i->i_devices.unlink();
		i->i_devices.init();
		i->i_bdev = nullptr;
		i->i_mapping = &i->i_data;
	}
	iput(bd->bd_inode);
	kmem_cache_free(bdev_cachep, bd);
}

int bd_acquire(inode *i)
{
	if (i->i_bdev) {
		irq_guard g;
		i->i_bdev->bd_count++;
		return 0;
	}
	bdev *bd = bdget(i->i_rdev);
	if (!bd)
		return -ENOMEM;
	if (i->i_bdev) {
		// Bound while bdget slept.
		if (i->i_bdev != bd)
			BUG();
		bdput(bd);
		return 0;
	}
	i->i_bdev = bd;
	i->i_mapping = bd->bd_inode->i_mapping;
	i->i_devices.link_after(&bd->bd_inodes);
	return 0;
}

void bd_forget(inode *i)
{
	if (!i->i_bdev)
		return;
	i->i_devices.unlink();
	i->i_devices.init();
	i->i_bdev = nullptr;
	i->i_mapping = &i->i_data;
}

// --- the registry ----------------------------------------------------------------------------------

int register_blkdev(unsigned major, const char *name, const bd_op *ops)
{
	if (major == 0) {
		for (major = 254; major > 0; major--)
			if (!blkdevs[major].ops) {
				blkdevs[major] = {name, ops};
				return (int)major;
			}
		return -EBUSY;
	}
	if (major >= 255)
		return -EINVAL;
	if (blkdevs[major].ops && blkdevs[major].ops != ops)
		return -EBUSY;
	blkdevs[major] = {name, ops};
	return 0;
}

int unregister_blkdev(unsigned major, const char *name)
{
	if (major >= 255 || !blkdevs[major].ops || strcmp(blkdevs[major].name, name))
		return -EINVAL;
	blkdevs[major] = {nullptr, nullptr};
	return 0;
}

const bd_op *get_blkfops(unsigned major)
{
	if (major == 0 || major >= 255)
		return nullptr;
	return blkdevs[major].ops;
}

int get_blkdev_list(char *page)
{
	int len = sprintf(page, "\nBlock devices:\n");
	for (unsigned i = 0; i < 255; i++)
		if (blkdevs[i].ops)
			len += sprintf(page + len, "%3d %s\n", i, blkdevs[i].name);
	return len;
}

const char *bdevname(kdev dev)
{
	static char buffer[32];
	// Major 255 has no entry in the registry.
	const char *name = MAJOR(dev) < 255 ? blkdevs[MAJOR(dev)].name : nullptr;
	if (!name)
		name = "unknown-block";
	sprintf(buffer, "%s(%d,%d)", name, MAJOR(dev), MINOR(dev));
	return buffer;
}

// --- sizes ---------------------------------------------------------------------------------------

namespace {
int device_blocksize(kdev dev)
{
	int *sizes = blksize_size[MAJOR(dev)];
	return sizes && sizes[MINOR(dev)] ? sizes[MINOR(dev)] : 1024;
}
u32 log2_of(u32 n)
{
	u32 bits = 0;
	while ((1u << bits) < n)
		bits++;
	return bits;
}
} // namespace

unsigned long max_block(kdev dev)
{
	int *sizes = blk_size[MAJOR(dev)];
	if (!sizes || !sizes[MINOR(dev)])
		return ~0ul;
	unsigned long n = (unsigned long)sizes[MINOR(dev)];
	int s = device_blocksize(dev);
	unsigned k = log2_of((u32)s);
	n += (unsigned long)(s - 1) >> 10;
	return k <= 10 ? n << (10 - k) : n >> (k - 10);
}

s64 blkdev_size(kdev dev)
{
	int *sizes = blk_size[MAJOR(dev)];
	if (!sizes)
		return (s64)0xffffffffu * 1024;
	return (s64)(u32)sizes[MINOR(dev)] * 1024;
}

void kill_bdev(bdev *bd)
{
	invalidate_bdev(bd, 1);
	truncate_inode_pages(bd->bd_inode->i_mapping, 0);
}

namespace {

// A device whose page write-out always fails (the RAM disk) has no storage but its pages: they
// are its contents, not a copy of them.
bool pages_are_storage(bdev *bd)
{
	const aops *ops = bd->bd_inode->i_mapping->a_ops;
	return ops && ops->writepage == fail_writepage && ops->readpage;
}

// What a block-size change does to such a device in place of kill_bdev, which would drop its
// contents: every page stays, dirty and up to date, and loses only its buffers of the old size,
// so that the device file and the buffer cache at the new size see the same bytes (grow_dev_page
// hashes new buffers over an up-to-date page as up to date). A page not up to date is brought up
// to date first by its own readpage, which on such a device fills only what was never written:
// without its buffers the page could no longer tell the written blocks from the rest. Nothing
// here sleeps (the RAM disk's readpage neither), so the lists keep still during the walk. A page
// somebody holds locked, or whose buffers are in use (a mounted filesystem's), keeps its old
// buffers: they lie over the same bytes, and grow_dev_page replaces them once they are free.
void drop_buffers_keep_pages(bdev *bd)
{
	page_mapping *m = bd->bd_inode->i_mapping;
	list_node *const lists[] = {&m->clean_pages, &m->dirty_pages, &m->locked_pages};
	for (list_node *head : lists) {
		for (list_node *n = head->next; n != head;) {
			page *p = page_list::item_of(n);
			n = n->next;
			if (!p->buffers || !try_lock_page(p))
				continue;
			if (!page_test(p, pg_uptodate)) {
				m->a_ops->readpage(nullptr, p); // unlocks the page
				if (!try_lock_page(p))
					continue;
			}
			if (page_test(p, pg_uptodate))
				try_to_free_buffers(p, 0);
			unlock_page(p);
		}
	}
}

} // namespace

int set_blocksize(kdev dev, int size)
{
	int *sectors = hardsect_size[MAJOR(dev)];
	int sector = sectors && sectors[MINOR(dev)] ? sectors[MINOR(dev)] : 512;
	if (size < 512 || size > 4096 || (size & (size - 1)) || size < sector)
		return -EINVAL;
	int *sizes = blksize_size[MAJOR(dev)];
	if (!sizes)
		return size == 1024 ? 0 : -EINVAL;
	int &entry = sizes[MINOR(dev)];
	if (entry == size)
		return 0;
	if (!entry && size == 1024) {
		entry = size;
		return 0;
	}
	bdev *bd = bdget(dev);
	sync_buffers(dev, 2);
	entry = size;
	if (bd) {
		bd->bd_inode->i_blkbits = log2_of((u32)size);
		if (pages_are_storage(bd))
			drop_buffers_keep_pages(bd);
		else
			kill_bdev(bd);
		bdput(bd);
	}
	return 0;
}

// --- the device cache's page operations ------------------------------------------------------------

int blkdev_get_block(inode *i, long iblock, buffer_head *bh, int)
{
	if ((unsigned long)iblock >= max_block(i->i_rdev))
		return -EIO;
	bh->b_dev = i->i_rdev;
	bh->b_blocknr = (s32)iblock;
	set_buffer_bit(bh, bh_mapped);
	return 0;
}

namespace {

int blkdev_readpage(file *, page *p)
{
	return block_read_full_page(p, blkdev_get_block);
}
int blkdev_writepage(page *p)
{
	return block_write_full_page(p, blkdev_get_block);
}
int blkdev_prepare_write(file *, page *p, unsigned from, unsigned to)
{
	return block_prepare_write(p, from, to, blkdev_get_block);
}
int blkdev_commit_write(file *, page *p, unsigned from, unsigned to)
{
	return block_commit_write(p, from, to);
}
int blkdev_direct_IO(int rw, inode *i, kiobuf *iobuf, unsigned long blocknr, int blocksize)
{
	return generic_direct_IO(rw, i, iobuf, blocknr, blocksize, blkdev_get_block);
}

} // namespace

const aops def_blk_aops = {
	.writepage = blkdev_writepage,
	.readpage = blkdev_readpage,
	.sync_page = block_sync_page,
	.prepare_write = blkdev_prepare_write,
	.commit_write = blkdev_commit_write,
	.direct_IO = blkdev_direct_IO,
};

// --- opening and releasing -------------------------------------------------------------------------

namespace {

int do_open(bdev *bd, inode *i, file *f)
{
	int ret = -ENXIO;
	kdev dev = (kdev)bd->bd_dev;
	down(&bd->bd_sem);
	if (!bd->bd_ops)
		bd->bd_ops = get_blkfops(MAJOR(dev));
	if (bd->bd_ops) {
		ret = 0;
		if (bd->bd_ops->open)
			ret = bd->bd_ops->open(i, f);
		if (!ret) {
			bd->bd_openers++;
			bd->bd_inode->i_size = blkdev_size(dev);
			bd->bd_inode->i_blkbits = log2_of((u32)device_blocksize(dev));
		} else if (!bd->bd_openers) {
			bd->bd_ops = nullptr;
		}
	}
	up(&bd->bd_sem);
	if (ret)
		bdput(bd);
	return ret;
}

int __block_fsync(inode *i)
{
	int ret = filemap_fdatasync(i->i_mapping);
	int err = sync_buffers(i->i_rdev, 1);
	if (!ret)
		ret = err;
	err = filemap_fdatawait(i->i_mapping);
	if (!ret)
		ret = err;
	return ret;
}

int block_fsync(file *, dentry *d, int)
{
	return __block_fsync(d->d_inode);
}

int blkdev_ioctl(inode *i, file *f, unsigned cmd, unsigned long arg)
{
	if (i->i_bdev->bd_ops && i->i_bdev->bd_ops->ioctl)
		return i->i_bdev->bd_ops->ioctl(i, f, cmd, arg);
	return -EINVAL;
}

s64 block_llseek(file *f, s64 offset, int origin)
{
	s64 size = f->f_dentry->d_inode->i_bdev->bd_inode->i_size;
	if (origin == 1)
		offset += f->f_pos;
	else if (origin == 2)
		offset += size;
	if (offset < 0 || offset > size)
		return -EINVAL;
	if (offset != f->f_pos) {
		f->f_pos = offset;
		f->f_ra = {};
		f->f_version = ++event;
	}
	return offset;
}

} // namespace

int blkdev_get(bdev *bd, unsigned mode, unsigned flags, int)
{
	file fake = {};
	dentry d = {};
	fake.f_mode = mode;
	fake.f_flags = flags;
	fake.f_dentry = &d;
	d.d_inode = bd->bd_inode;
	return do_open(bd, bd->bd_inode, &fake);
}

int blkdev_open(inode *i, file *f)
{
	f->f_flags |= O_LARGEFILE;
	int err = bd_acquire(i);
	if (err)
		return err;
	return do_open(i->i_bdev, i, f);
}

int blkdev_put(bdev *bd, int kind)
{
	int ret = 0;
	inode *bd_inode = bd->bd_inode;
	down(&bd->bd_sem);
	if (kind == bdev_file)
		__block_fsync(bd_inode);
	else if (kind == bdev_fs)
		fsync_no_super((kdev)bd->bd_dev);
	if (!--bd->bd_openers)
		kill_bdev(bd);
	if (bd->bd_ops && bd->bd_ops->release)
		ret = bd->bd_ops->release(bd_inode, nullptr);
	if (!bd->bd_openers)
		bd->bd_ops = nullptr;
	up(&bd->bd_sem);
	bdput(bd);
	return ret;
}

int ioctl_by_bdev(bdev *bd, unsigned cmd, unsigned long arg)
{
	if (!bd->bd_ops || !bd->bd_ops->ioctl)
		return -EINVAL;
	// The argument is a kernel address: let the driver's user-memory accesses take it.
	mm_segment_t old = get_fs();
	set_fs(KERNEL_DS);
	int res = bd->bd_ops->ioctl(bd->bd_inode, nullptr, cmd, arg);
	set_fs(old);
	return res;
}

int check_disk_change(kdev dev)
{
	const bd_op *ops = MAJOR(dev) < 255 ? get_blkfops(MAJOR(dev)) : nullptr;
	if (!ops || !ops->media_changed || !ops->media_changed(dev))
		return 0;
	printk(KERN_DEBUG "VFS: Disk change detected on device %s\n", bdevname(dev));
	if (invalidate_device(dev, 0))
		printk("VFS: busy inodes on changed media.\n");
	if (ops->revalidate)
		ops->revalidate(dev);
	return 1;
}

int blkdev_close(inode *i, file *)
{
	return blkdev_put(i->i_bdev, bdev_file);
}

// Reading and writing device files go through the page cache of the device's inode.
const file_operations def_blk_fops = {
	.llseek = block_llseek,
	.read = generic_file_read,
	.write = generic_file_write,
	.ioctl = blkdev_ioctl,
	.mmap = generic_file_mmap,
	.open = blkdev_open,
	.release = blkdev_close,
	.fsync = block_fsync,
};

// --- the "bdev" filesystem ---------------------------------------------------------------------------

namespace {

const sops bdev_sops = {};

super_block *bd_read_super(super_block *sb, void *, int)
{
	inode *root = new_inode(sb);
	if (!root)
		return nullptr;
	root->i_mode = S_IFDIR | 0600;
	root->i_uid = root->i_gid = 0;
	root->i_atime = root->i_mtime = root->i_ctime = (u32)xtime.tv_sec;
	sb->s_maxbytes = ~0ull >> 1;
	sb->s_blocksize = 1024;
	sb->s_blocksize_bits = 10;
	sb->s_magic = 0x62646576;
	sb->s_op = &bdev_sops;
	hashed_name name = {reinterpret_cast<const unsigned char *>("bdev:"), 5, 0};
	dentry *d = d_alloc(nullptr, &name);
	if (!d) {
		iput(root);
		return nullptr;
	}
	d->d_sb = sb;
	d->d_parent = d;
	d_instantiate(d, root);
	sb->s_root = d;
	return sb;
}

fs_type bd_type = {"bdev", FS_NOMOUNT, bd_read_super, nullptr, nullptr, {}};

} // namespace

void bdev_cache_init()
{
	for (list_node &h : bdev_hashtable)
		h.init();
	bdev_cachep = kmem_cache_create("bdev_cache", sizeof(bdev), 0, cache_line_align, init_once,
					nullptr);
	if (!bdev_cachep)
		panic("Cannot create bdev_cache SLAB cache");
	if (register_filesystem(&bd_type))
		panic("Cannot register bdev pseudo-fs");
	bd_mnt = kern_mount(&bd_type);
	if (is_err(bd_mnt))
		panic("Cannot create bdev pseudo-fs");
}

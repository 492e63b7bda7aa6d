// System V shared-memory segments: each one an unlinked file of the shared-memory filesystem,
// attached by mapping that file shared; the attach count kept by the regions' open and close,
// the control commands and the listing.
#include "ipc_rules.h"

#include <tavro/dcache.h>
#include <tavro/err_ptr.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/ipc.h>
#include <tavro/kernel.h>
#include <tavro/mm.h>
#include <tavro/mm_file.h>
#include <tavro/mmzone.h>
#include <tavro/page.h>
#include <tavro/rwsem.h>
#include <tavro/sched.h>
#include <tavro/slab.h>
#include <tavro/string.h>
#include <tavro/proc_fs.h>
#include <tavro/stubs.h>
#include <tavro/task.h>
#include <tavro/time.h>
#include <tavro/user.h>

#include <asm/bug.h>
#include <asm/uaccess.h>

// Creates shared-memory segments, attaches them to address spaces and frees each once it is marked
// for removal and nothing maps it. The table shm_ids finds a segment by id, and the same id is
// stored as the inode number of the segment's file, so a region leads back to its segment through
// its file. Attaching maps that file, whose replaced mmap handler installs the region operations
// that keep the attach count. Detaching only unmaps, and the close operation does the counting.
// shm_tot rises when a segment is created and falls when it is destroyed.
unsigned long shm_ctlmax = 0x2000000;
// Counted in pages, while shm_ctlmax is in bytes. A new segment must leave shm_tot below this
// value, not equal to it.
unsigned long shm_ctlall = 0x200000;
int shm_ctlmni = 4096;
unsigned long shm_tot; // pages of all segments

namespace {

struct shm_segment {
	// Must stay the first member: the table hands out ipc_perm pointers that are cast straight to
	// shm_segment.
	ipc_perm shm_perm; // its mode also carries SHM_DEST and SHM_LOCKED
	file *shm_file;
	int id;                  // also the file's inode number
	unsigned long shm_nattch; // regions that map the segment
	unsigned long shm_segsz;
	u32 shm_atim, shm_dtim, shm_ctim;
	s32 shm_cprid, shm_lprid;
};

ipc_ids shm_ids;

u32 now()
{
	return (u32)xtime.tv_sec;
}

// Rounds up to whole pages: with 4096-byte pages, 1 byte takes 1 page and 4097 bytes take 2.
unsigned long pages_of(unsigned long size)
{
	return (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
}

shm_segment *shm_get(int id)
{
	return reinterpret_cast<shm_segment *>(ipc_get(&shm_ids, id));
}

// Depends on newseg having overwritten the inode number with the segment id.
int segment_id_of(file *f)
{
	return (int)f->f_dentry->d_inode->i_ino;
}

// Frees a segment that no region maps any more; the callers hold shm_ids.sem. The structure goes
// last because the steps before it still read its size, id and file.
void shm_destroy(shm_segment *shp)
{
	// The same rounding as in newseg, so the total gives back exactly what was charged.
	shm_tot -= pages_of(shp->shm_segsz);
	ipc_rmid(&shm_ids, shp->id);
	shmem_lock(shp->shm_file, 0);
	fput(shp->shm_file);
	kfree(shp);
}

// One more region refers to the segment of the file.
void shm_inc(int id)
{
	shm_segment *shp = shm_get(id);
	// A file that is being mapped must still have its segment, so a failed lookup means corrupted
	// bookkeeping and not a user error.
	if (!shp)
		BUG();
	shp->shm_atim = now();
	shp->shm_lprid = current->pid;
	shp->shm_nattch++;
}

void shm_open(vm_area_struct *vma)
{
	shm_inc(segment_id_of(vma->vm_file));
}

// Runs for each region that goes away. Takes shm_ids.sem itself, so it must not be called with
// that semaphore held; under sys_shmdt it is taken inside mmap_sem.
void shm_close(vm_area_struct *vma)
{
	semaphore_guard g(&shm_ids.sem);
	shm_segment *shp = shm_get(segment_id_of(vma->vm_file));
	if (!shp)
		BUG();
	shp->shm_lprid = current->pid;
	shp->shm_dtim = now();
	shp->shm_nattch--;
	// IPC_RMID on an attached segment only sets SHM_DEST, and the last detach finishes the removal
	// here.
	if (shp->shm_nattch == 0 && (shp->shm_perm.mode & SHM_DEST))
		shm_destroy(shp);
}

const vm_ops shm_vm_ops = {shm_open, shm_close, shmem_nopage};

int shm_mmap(file *f, vm_area_struct *vma)
{
	f->f_dentry->d_inode->i_atime = now();
	vma->vm_ops = &shm_vm_ops;
	// Counts the new region here, to balance the decrement that shm_close makes for it later.
	shm_inc(segment_id_of(f));
	return 0;
}

const file_operations shm_file_operations = {.mmap = shm_mmap};

// Returns the new id or a negative error. Callers hold shm_ids.sem, which covers both the table
// slot and shm_tot.
int newseg(s32 key, int shmflg, unsigned long size)
{
	// The rounding can wrap for a huge size, but the range check that follows rejects such a size
	// before pages is used.
	unsigned long pages = pages_of(size);
	if (size < 1 || size > shm_ctlmax)
		return -EINVAL;
	if (shm_tot + pages >= shm_ctlall)
		return -ENOSPC;
	auto *shp = static_cast<shm_segment *>(kmalloc(sizeof(shm_segment), gfp_user));
	if (!shp)
		return -ENOMEM;
	char name[16];
	// Key 0x1234 gives "SYSV00001234": 12 characters and the terminator, within the 16 bytes.
	snprintf(name, sizeof(name), "SYSV%08x", (unsigned)key);
	file *f = shmem_file_setup(name, (s64)size);
	if (is_err(f)) {
		kfree(shp);
		return (int)ptr_err(f);
	}
	int slot = ipc_addid(&shm_ids, &shp->shm_perm, shm_ctlmni + 1);
	if (slot == -1) {
		fput(f);
		kfree(shp);
		return -ENOSPC;
	}
	shp->shm_perm.key = key;
	// Keeps the nine permission bits only, so a caller cannot set SHM_DEST or SHM_LOCKED through
	// shmflg.
	shp->shm_perm.mode = (u32)shmflg & 0777;
	shp->shm_cprid = current->pid;
	shp->shm_lprid = 0;
	shp->shm_atim = shp->shm_dtim = 0;
	shp->shm_ctim = now();
	shp->shm_segsz = size;
	shp->shm_nattch = 0;
	// Combines the slot with its sequence number, so that an old id can be told from a later
	// segment in the same slot.
	shp->id = ipc_buildid(slot, shp->shm_perm.seq);
	shp->shm_file = f;
	f->f_dentry->d_inode->i_ino = (u32)shp->id;
	// Sends mappings of this file through shm_mmap; without it no region would be counted.
	f->f_op = &shm_file_operations;
	// Charged only after the last step that can fail, so the error paths have nothing to give
	// back.
	shm_tot += pages;
	return shp->id;
}

} // namespace

void shm_init()
{
	ipc_init_ids(&shm_ids, 1);
	create_proc_read_entry("sysvipc/shm", 0, nullptr, sysvipc_shm_read_proc, nullptr);
}

extern "C" long sys_shmget(long key, long size, int shmflg)
{
	semaphore_guard g(&shm_ids.sem);
	// IPC_PRIVATE is never looked up: each such call makes a new segment, even without IPC_CREAT.
	if (key == IPC_PRIVATE)
		return newseg((s32)key, shmflg, (unsigned long)size);
	int slot = ipc_findkey(&shm_ids, (s32)key);
	if (slot == -1)
		return (shmflg & IPC_CREAT) ? newseg((s32)key, shmflg, (unsigned long)size) : -ENOENT;
	if ((shmflg & IPC_CREAT) && (shmflg & IPC_EXCL))
		return -EEXIST;
	auto *shp = reinterpret_cast<shm_segment *>(shm_ids.entries[slot]);
	if (!shp)
		BUG();
	// A smaller size, even 0, is accepted for an existing segment. A negative size becomes a huge
	// unsigned value and fails here.
	if ((unsigned long)size > shp->shm_segsz)
		return -EINVAL;
	if (ipcperms(&shp->shm_perm, shmflg))
		return -EACCES;
	return shp->id;
}

extern "C" long sys_shmat(int shmid, unsigned long shmaddr, int shmflg, unsigned long *raddr)
{
	if (shmid < 0)
		return -EINVAL;
	unsigned long addr = shmaddr;
	unsigned long flags = map_shared;
	if (addr) {
		if (addr & (SHMLBA - 1)) {
			if (!(shmflg & SHM_RND))
				return -EINVAL;
			// Rounds down: if SHMLBA is 0x1000, 0x40001234 becomes 0x40001000.
			addr &= ~(unsigned long)(SHMLBA - 1);
		}
		flags |= map_fixed;
	} else if (shmflg & SHM_REMAP) {
		return -EINVAL;
	}
	unsigned long prot;
	int acc_mode;
	if (shmflg & SHM_RDONLY) {
		prot = prot_read;
		acc_mode = 0444;
	} else {
		prot = prot_read | prot_write;
		acc_mode = 0666;
	}

	shm_segment *shp = shm_get(shmid);
	if (!shp)
		return -EINVAL;
	// The slot is in use, but the sequence number in shmid may belong to an earlier segment that
	// has been removed.
	if (ipc_checkid(&shp->shm_perm, shmid))
		return -EIDRM;
	if (ipcperms(&shp->shm_perm, acc_mode))
		return -EACCES;
	file *f = shp->shm_file;
	unsigned long size = (unsigned long)f->f_dentry->d_inode->i_size;
	// Keeps the segment alive while the mapping sleeps.
	shp->shm_nattch++;

	unsigned long user_addr;
	mm_struct *mm = current->mm;
	down_write(&mm->mmap_sem);
	// A fixed mapping replaces whatever lies in its range, so an overlap is refused unless the
	// caller asked for it with SHM_REMAP.
	if (addr && !(shmflg & SHM_REMAP)) {
		vm_area_struct *v = find_vma(mm, addr);
		user_addr = (unsigned long)-EINVAL;
		if (v && v->vm_start < addr + size)
			goto invalid;
		// Five pages below the stack stay free.
		if (addr < mm->start_stack && addr > mm->start_stack - size - PAGE_SIZE * 5)
			goto invalid;
	}
	// On success shm_mmap counts the region as well, so a fresh segment's count goes 0, 1 for the
	// hold above, 2 here, and back to 1 when the hold is dropped.
	user_addr = do_mmap_pgoff(f, addr, size, prot, flags, 0);
	if ((shmflg & SHM_RDONLY) && user_addr < (unsigned long)-4095) {
		// The segment's file is open for reading and writing, so the region could be given
		// the write right by mprotect: a read-only attachment must never gain it, or a
		// caller allowed only to read would write the segment.
		vm_area_struct *v = find_vma(mm, user_addr);
		if (v && v->vm_start == user_addr && v->vm_ops == &shm_vm_ops)
			v->vm_flags &= ~vm_maywrite;
	}
invalid:
	// Success and refusal both pass here; user_addr holds either the address or a negative error.
	up_write(&mm->mmap_sem);

	{
		semaphore_guard g(&shm_ids.sem);
		shp = shm_get(shmid);
		if (!shp)
			BUG();
		// Drops the temporary hold. If the mapping failed and IPC_RMID came meanwhile, this was
		// the last reference and the segment is destroyed here.
		shp->shm_nattch--;
		if (shp->shm_nattch == 0 && (shp->shm_perm.mode & SHM_DEST))
			shm_destroy(shp);
	}
	*raddr = user_addr;
	// The top 4095 values of the address range are error codes, such as -EINVAL.
	if (user_addr >= (unsigned long)-4095)
		return (long)user_addr;
	return 0;
}

extern "C" long sys_shmdt(unsigned long shmaddr)
{
	mm_struct *mm = current->mm;
	bool found = false;
	down_write(&mm->mmap_sem);
	for (vm_area_struct *v = mm->mmap, *next; v; v = next) {
		// Read before do_munmap, which may free v.
		next = v->vm_next;
		// Subtracting the file offset gives the original attach address, so all pieces of a split
		// attachment match. With 4096-byte pages, a piece at 0x40002000 with vm_pgoff 2 belongs to
		// 0x40000000. The loop therefore goes on after a match.
		if (v->vm_ops == &shm_vm_ops && v->vm_start - (v->vm_pgoff << PAGE_SHIFT) == shmaddr) {
			do_munmap(mm, v->vm_start, v->vm_end - v->vm_start);
			found = true;
		}
	}
	up_write(&mm->mmap_sem);
	// Nothing attached there is the caller's error, not a silent success.
	return found ? 0 : -EINVAL;
}

namespace {

int copy_shmid_to_user(unsigned long buf, shm_segment *shp, int version)
{
	shmid64_ds out;
	// Clears padding and unset fields too, since the whole structure is copied to user space.
	memset(&out, 0, sizeof(out));
	kernel_to_ipc64_perm(&shp->shm_perm, &out.shm_perm);
	out.shm_segsz = (u32)shp->shm_segsz;
	out.shm_atime = shp->shm_atim;
	out.shm_dtime = shp->shm_dtim;
	out.shm_ctime = shp->shm_ctim;
	out.shm_cpid = (u32)shp->shm_cprid;
	out.shm_lpid = (u32)shp->shm_lprid;
	out.shm_nattch = (u32)shp->shm_nattch;
	if (version == IPC_64)
		return copy_to_user(user_ptr<void>(buf), &out, sizeof(out)) ? -EFAULT : 0;
	old_shmid_ds old;
	memset(&old, 0, sizeof(old));
	ipc64_perm_to_ipc_perm(&out.shm_perm, &old.shm_perm);
	old.shm_segsz = (s32)out.shm_segsz;
	old.shm_atime = out.shm_atime;
	old.shm_dtime = out.shm_dtime;
	old.shm_ctime = out.shm_ctime;
	old.shm_cpid = out.shm_cpid;
	old.shm_lpid = out.shm_lpid;
	old.shm_nattch = (u16)out.shm_nattch;
	return copy_to_user(user_ptr<void>(buf), &old, sizeof(old)) ? -EFAULT : 0;
}

int copy_shminfo_to_user(unsigned long buf, int version)
{
	if (version == IPC_64) {
		shminfo64 out;
		memset(&out, 0, sizeof(out));
		out.shmmax = (u32)shm_ctlmax;
		out.shmmin = 1;
		out.shmmni = out.shmseg = (u32)shm_ctlmni;
		out.shmall = (u32)shm_ctlall;
		return copy_to_user(user_ptr<void>(buf), &out, sizeof(out)) ? -EFAULT : 0;
	}
	old_shminfo out;
	// The old field is signed: 0x80000000 would turn negative, so it is reported as 0x7fffffff.
	out.shmmax = shm_ctlmax > 0x7fffffff ? 0x7fffffff : (s32)shm_ctlmax;
	out.shmmin = 1;
	out.shmmni = out.shmseg = shm_ctlmni;
	out.shmall = (s32)shm_ctlall;
	return copy_to_user(user_ptr<void>(buf), &out, sizeof(out)) ? -EFAULT : 0;
}

void shm_get_stat(unsigned long *rss, unsigned long *swp)
{
	*rss = *swp = 0;
	// max_id is the highest slot in use, so the bound is inclusive; free slots below it hold null.
	for (int i = 0; i <= shm_ids.max_id; i++) {
		auto *shp = reinterpret_cast<shm_segment *>(shm_ids.entries[i]);
		if (!shp)
			continue;
		unsigned long r, s;
		shmem_file_usage(shp->shm_file, &r, &s);
		*rss += r;
		*swp += s;
	}
}

} // namespace

extern "C" long sys_shmctl(int shmid, int cmd, unsigned long buf)
{
	if (cmd < 0 || shmid < 0)
		return -EINVAL;
	int version = ipc_parse_version(&cmd);
	switch (cmd) {
	case IPC_INFO: {
		if (int err = copy_shminfo_to_user(buf, version))
			return err;
		// Returns the highest slot index, the upper bound for a caller stepping through SHM_STAT;
		// an empty table also gives 0.
		return shm_ids.max_id < 0 ? 0 : shm_ids.max_id;
	}
	case SHM_INFO: {
		shm_info info;
		int max_id;
		{
			// The numbers are gathered under the semaphore, which is released before the copy to
			// user space, as that copy may sleep.
			semaphore_guard g(&shm_ids.sem);
			memset(&info, 0, sizeof(info));
			info.used_ids = shm_ids.in_use;
			unsigned long rss, swp;
			shm_get_stat(&rss, &swp);
			info.shm_rss = (u32)rss;
			info.shm_swp = (u32)swp;
			info.shm_tot = (u32)shm_tot;
			max_id = shm_ids.max_id;
		}
		if (copy_to_user(user_ptr<void>(buf), &info, sizeof(info)))
			return -EFAULT;
		return max_id < 0 ? 0 : max_id;
	}
	case SHM_STAT:
	case IPC_STAT: {
		shm_segment *shp;
		int result = 0;
		if (cmd == SHM_STAT) {
			if (shmid > shm_ids.max_id)
				return -EINVAL;
			shp = shm_get(shmid);
			if (!shp)
				return -EINVAL;
			// SHM_STAT takes a slot index, which carries no sequence number to check, and returns
			// the full id for use in other calls.
			result = shp->id;
		} else {
			shp = shm_get(shmid);
			if (!shp)
				return -EINVAL;
			if (ipc_checkid(&shp->shm_perm, shmid))
				return -EIDRM;
		}
		if (ipcperms(&shp->shm_perm, 0444))
			return -EACCES;
		int err = copy_shmid_to_user(buf, shp, version);
		return err ? err : result;
	}
	case SHM_LOCK:
	case SHM_UNLOCK: {
		if (!capable(CAP_IPC_LOCK))
			return -EPERM;
		shm_segment *shp = shm_get(shmid);
		if (!shp)
			return -EINVAL;
		if (ipc_checkid(&shp->shm_perm, shmid))
			return -EIDRM;
		if (cmd == SHM_LOCK) {
			shmem_lock(shp->shm_file, 1);
			shp->shm_perm.mode |= SHM_LOCKED;
		} else {
			shmem_lock(shp->shm_file, 0);
			shp->shm_perm.mode &= ~(u32)SHM_LOCKED;
		}
		return 0;
	}
	case IPC_RMID: {
		semaphore_guard g(&shm_ids.sem);
		shm_segment *shp = shm_get(shmid);
		if (!shp)
			return -EINVAL;
		if (ipc_checkid(&shp->shm_perm, shmid))
			return -EIDRM;
		if (!ipc_may_own(&shp->shm_perm))
			return -EPERM;
		if (shp->shm_nattch) {
			// Attached: it goes with the last detach and can no longer be found by key.
			shp->shm_perm.mode |= SHM_DEST;
			// sys_shmget never searches for IPC_PRIVATE, so the old key is free for a new segment
			// while this one lives on.
			shp->shm_perm.key = IPC_PRIVATE;
		} else {
			shm_destroy(shp);
		}
		return 0;
	}
	case IPC_SET: {
		u32 uid, gid, mode;
		if (version == IPC_64) {
			shmid64_ds in;
			// Copied in before the semaphore is taken, so a page fault on the user buffer does not
			// hold up other callers.
			if (copy_from_user(&in, user_ptr<const void>(buf), sizeof(in)))
				return -EFAULT;
			uid = in.shm_perm.uid;
			gid = in.shm_perm.gid;
			mode = in.shm_perm.mode;
		} else {
			old_shmid_ds in;
			if (copy_from_user(&in, user_ptr<const void>(buf), sizeof(in)))
				return -EFAULT;
			uid = in.shm_perm.uid;
			gid = in.shm_perm.gid;
			mode = in.shm_perm.mode;
		}
		semaphore_guard g(&shm_ids.sem);
		shm_segment *shp = shm_get(shmid);
		if (!shp)
			return -EINVAL;
		if (ipc_checkid(&shp->shm_perm, shmid))
			return -EIDRM;
		if (!ipc_may_own(&shp->shm_perm))
			return -EPERM;
		shp->shm_perm.uid = uid;
		shp->shm_perm.gid = gid;
		// Replaces the permission bits only and keeps SHM_DEST and SHM_LOCKED: a given mode of
		// 0100644 contributes just 0644.
		shp->shm_perm.mode = (shp->shm_perm.mode & ~0777u) | (mode & 0777);
		shp->shm_ctim = now();
		return 0;
	}
	default:
		return -EINVAL;
	}
}

namespace {

// Prints the mode whole, so SHM_DEST and SHM_LOCKED show up in the perms column. The field widths
// must match the header in sysvipc_shm_read_proc.
int shm_proc_line(ipc_perm *p, int id, char *buf)
{
	auto *shp = reinterpret_cast<shm_segment *>(p);
	return sprintf(buf,
		       "%10d %10d  %4o %10u %5u %5u  %5d %5u %5u %5u %5u %10lu %10lu %10lu\n",
		       p->key, id, p->mode, (unsigned)shp->shm_segsz, (unsigned)shp->shm_cprid,
		       (unsigned)shp->shm_lprid, (int)shp->shm_nattch, p->uid, p->gid, p->cuid,
		       p->cgid, (unsigned long)shp->shm_atim, (unsigned long)shp->shm_dtim,
		       (unsigned long)shp->shm_ctim);
}

} // namespace

int sysvipc_shm_read_proc(char *page, char **start, long off, int count, int *eof, void *)
{
	return ipc_proc_listing(&shm_ids,
				"       key      shmid perms       size  cpid  lpid nattch   uid   gid  cuid  cgid      atime      dtime      ctime\n",
				shm_proc_line, page, start, off, count, eof);
}

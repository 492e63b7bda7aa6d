// What the region code needs of the objects behind a mapping: an open file (its mmap and
// free-space operations, its mode, its inode's writer count and the inode's two lists of the
// regions that map it) and the tmpfs file behind a shared anonymous mapping. The file side is
// kernel/memory/filemap_mmap.cpp, tmpfs is kernel/memory/shmem.cpp; the unused-record figures
// are the dentry and inode caches' (kernel/vfs/dcache.cpp, kernel/vfs/inode.cpp).
#pragma once

#include <tavro/types.h>

struct file;
struct vm_area_struct;

constexpr unsigned fmode_read = 1;
constexpr unsigned fmode_write = 2;

// Whether the file has file operations with an mmap slot.
bool file_has_mmap(file *f);
// The file's mmap operation for a region being made; 0 or a negative errno.
int file_mmap(file *f, vm_area_struct *vma);
// Whether the file operations have a get_unmapped_area slot, and that slot's answer.
bool file_has_get_unmapped_area(file *f);
unsigned long file_get_unmapped_area(file *f, unsigned long addr, unsigned long len,
				     unsigned long pgoff, unsigned long flags);
// The open mode: fmode_read, fmode_write.
unsigned file_mode(file *f);
// The inode is append-only.
bool file_append_only(file *f);
// Mandatory locking is in force on the inode and a lock is held on it.
bool file_mandatory_locked(file *f);
// Holds off the inode's writers (its writer count goes below 0); 0 or -ETXTBSY.
int deny_write_access(file *f);
// Adds delta to the inode's writer count (-1 holds off one more writer, +1 gives it back).
void file_writecount_add(file *f, int delta);
// One more reference on the file; fput drops one.
void get_file(file *f);
void fput(file *f);
// The head of the inode mapping's list of shared regions (shared true) or private regions.
vm_area_struct **file_region_list(file *f, bool shared);

// What the caches could give back, for the overcommit check: pages in the page cache, and
// unused dentries and inodes in whole pages of their records.
extern unsigned long page_cache_size;
unsigned long unused_dentry_pages();
unsigned long unused_inode_pages();

// --- the internal shared-memory filesystem (kernel/memory/shmem.cpp) ---------------------------

// Turns a shared anonymous region into a mapping of a fresh unlinked tmpfs file of the
// region's size ("dev/zero"); 0 or a negative errno.
int shmem_zero_setup(vm_area_struct *vma);
// A new unlinked tmpfs file of the given size, open for reading and writing (it goes with its
// last user): the file, or an error pointer (-EINVAL too large, -ENOMEM, -ENFILE, -ENOSPC).
file *shmem_file_setup(const char *name, s64 size);
// Non-zero lock: the file's pages are never written to swap.
void shmem_lock(file *f, int lock);
// The nopage of a region that maps a tmpfs file.
struct page;
page *shmem_nopage(vm_area_struct *vma, unsigned long address, int unused);
// A tmpfs file's pages in memory and in swap (the System V segments' usage figures).
void shmem_file_usage(file *f, unsigned long *resident, unsigned long *swapped);
// Registers and mounts the internal shared-memory filesystem (an initcall).
int init_shmem_fs();

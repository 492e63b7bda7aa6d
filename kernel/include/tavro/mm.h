// Address spaces: the record of one (`mm_struct`), its mapped regions (`vm_area_struct`), a
// region's operations (`vm_ops`), the region flag bits and the bounds of user space. The page
// tables they own have the format of <tavro/pgtable.h>.
#pragma once

#include <tavro/list.h>
#include <tavro/pgtable.h>
#include <tavro/rbtree.h>
#include <tavro/rwsem.h>
#include <tavro/types.h>

struct file;
struct page;
struct vm_area_struct;
struct task;

// User addresses are below this limit (a range may end exactly on it); it is also the top of
// the initial user stack.
constexpr unsigned long task_size = 0x7fff8000;
// Where the search for free space starts when a mapping has no address hint.
constexpr unsigned long task_unmapped_base = 0x2aaa8000;

// Region flags (vm_area_struct::vm_flags; the address space's default flags use the same bits).
constexpr u32 vm_read = 0x1; // read, write, exec allowed now
constexpr u32 vm_write = 0x2;
constexpr u32 vm_exec = 0x4;
constexpr u32 vm_shared = 0x8; // writes reach the backing object
constexpr u32 vm_mayread = 0x10; // limits for later protection changes
constexpr u32 vm_maywrite = 0x20;
constexpr u32 vm_mayexec = 0x40;
constexpr u32 vm_mayshare = 0x80; // the mapping was made shared
constexpr u32 vm_growsdown = 0x100;
constexpr u32 vm_growsup = 0x200;
constexpr u32 vm_denywrite = 0x800; // the mapped file's writers are held off
constexpr u32 vm_executable = 0x1000;
constexpr u32 vm_locked = 0x2000;
constexpr u32 vm_io = 0x4000; // no page records
constexpr u32 vm_seq_read = 0x8000;
constexpr u32 vm_rand_read = 0x10000;
constexpr u32 vm_dontcopy = 0x20000;
constexpr u32 vm_dontexpand = 0x40000;
// Anonymous data regions (brk) carry these plus the default flags.
constexpr u32 vm_data_default_flags = 0x77;

// A region's operations; each slot may be empty. A region without operations, or with an
// empty nopage slot, is anonymous memory.
struct vm_ops {
	// A region was duplicated by fork, or split (called for the new half).
	void (*open)(vm_area_struct *area);
	// A region is removed whole (unmap, exit, exec).
	void (*close)(vm_area_struct *area);
	// A fault on a not yet mapped address (page-aligned); the third argument is always 0.
	// Returns a page holding one reference for the caller, null when there is none (the
	// fault becomes SIGBUS), or the value -1 for out of memory.
	page *(*nopage)(vm_area_struct *area, unsigned long address, int unused);
};

// One address space, reference-counted; the kernel's own is init_mm.
struct mm_struct {
	vm_area_struct *mmap;     // regions sorted by start, linked through vm_next
	rb_root mm_rb;            // the region tree, keyed by address
	vm_area_struct *mmap_cache; // the region find_vma found last
	pgd_t *pgd;
	s32 mm_users;             // tasks using the space
	s32 mm_count;             // references to the record; all users together count as one
	s32 map_count;            // regions; calls that add one refuse above 65536
	rwsem mmap_sem;           // read: faults and page pinning; write: region-list changes
	list_node mmlist;         // all address spaces, headed by init_mm
	unsigned long start_code, end_code, start_data, end_data;
	unsigned long start_brk, brk;
	unsigned long start_stack;
	unsigned long arg_start, arg_end, env_start, env_end;
	unsigned long rss;        // pages mapped by present entries (page records only)
	unsigned long total_vm;   // pages covered by regions
	unsigned long locked_vm;  // pages covered by locked regions
	u32 def_flags;            // region flags added to every new region
	u32 cpu_vm_mask;          // processors that have used the space
	unsigned long swap_address; // where the next swap-out scan resumes
	u32 dumpable : 1;         // core dumps allowed; a tracer without capability may attach
	u32 context;              // TLB address-space identifier generation
};

// One mapped region [vm_start, vm_end) of an address space. Regions of one space never
// overlap; the list and the tree hold the same regions; a region with a file is on exactly one
// of the file's two region lists.
struct vm_area_struct {
	mm_struct *vm_mm;
	unsigned long vm_start;      // page aligned
	unsigned long vm_end;        // page aligned, above vm_start
	vm_area_struct *vm_next;     // next region by address
	pte_t vm_page_prot;          // protection_map[vm_flags & 0xf] unless changed since
	u32 vm_flags;
	rb_tree_node vm_rb;
	vm_area_struct *vm_next_share;   // the regions that map the same file
	vm_area_struct **vm_pprev_share;
	const struct vm_ops *vm_ops; // null for anonymous memory
	unsigned long vm_pgoff;      // offset of vm_start in the backing object, in pages
	file *vm_file;               // a reference is held, or null
	unsigned long vm_raend;      // end of the last read-around window, 0 at creation
	void *vm_private_data;       // the backing object's (System V shared memory)
};

// Mapping flags of mmap (MIPS numbering) and protection bits.
constexpr unsigned long map_shared = 0x1;
constexpr unsigned long map_private = 0x2;
constexpr unsigned long map_type = 0xf; // the type is one of the two above
constexpr unsigned long map_fixed = 0x10;
constexpr unsigned long map_noreserve = 0x400;
constexpr unsigned long map_anonymous = 0x800;
constexpr unsigned long map_growsdown = 0x1000;
constexpr unsigned long map_denywrite = 0x2000;
constexpr unsigned long map_executable = 0x4000;
constexpr unsigned long prot_read = 0x1;
constexpr unsigned long prot_write = 0x2;
constexpr unsigned long prot_exec = 0x4;

// Calls that add a region refuse once an address space has more than this many.
constexpr int max_map_count = 65536;

inline pgd_t *pgd_offset(mm_struct *mm, unsigned long addr) { return mm->pgd + pgd_index(addr); }

// --- regions (kernel/memory/mmap.cpp) ---------------------------------------------------------
// Every call that changes the region list runs under the map semaphore for writing.

// Copies the regions of oldmm into mm (fork); 0 or -ENOMEM.
int dup_mmap(mm_struct *mm, mm_struct *oldmm);
// Builds the region tree of mm from its list.
void build_mmap_rb(mm_struct *mm);
// Unmaps every region of mm (its last user is gone).
void exit_mmap(mm_struct *mm);
// The first region that ends above addr, or null.
vm_area_struct *find_vma(mm_struct *mm, unsigned long addr);
// As find_vma, with the region before it in *pprev (or null); the lookup cache is left alone.
vm_area_struct *find_vma_prev(mm_struct *mm, unsigned long addr, vm_area_struct **pprev);
// Grows a grow-down region down to the page of address; 0, or -ENOMEM when the stack or
// address-space limit refuses it.
int expand_stack(vm_area_struct *vma, unsigned long address);
// The region holding the page of addr, growing a stack region down to it; null otherwise.
vm_area_struct *find_extend_vma(mm_struct *mm, unsigned long addr);
// A new mapping; the address, or a negative error code (a value that is not page aligned).
unsigned long do_mmap_pgoff(file *f, unsigned long addr, unsigned long len, unsigned long prot,
			    unsigned long flags, unsigned long pgoff);
// A page-aligned free range of len bytes, or -ENOMEM / -EINVAL.
unsigned long get_unmapped_area(file *f, unsigned long addr, unsigned long len,
				unsigned long pgoff, unsigned long flags);
int do_munmap(mm_struct *mm, unsigned long start, unsigned long len);
// Anonymous data after the break; start, or -EAGAIN / -ENOMEM.
unsigned long do_brk(unsigned long start, unsigned long len);
// Links a region into list, tree and file list (BUG on overlap); counts it.
void insert_vm_struct(mm_struct *mm, vm_area_struct *vma);
void __insert_vm_struct(mm_struct *mm, vm_area_struct *vma);
// Whether a new private mapping of `pages` pages leaves enough memory: 1 allowed, 0 not.
int vm_enough_memory(long pages);
extern int sysctl_overcommit_memory;
// The region cache of every address space (created by fork_init).
struct kmem_cache;
extern kmem_cache *vm_area_cachep;

extern "C" {
long sys_brk(unsigned long brk);
long sys_munmap(unsigned long addr, unsigned long len);
long sys_mprotect(unsigned long start, unsigned long len, unsigned long prot);
long sys_mlock(unsigned long start, unsigned long len);
long sys_munlock(unsigned long start, unsigned long len);
long sys_mlockall(int flags);
long sys_munlockall();
long sys_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len,
		unsigned long flags, unsigned long new_addr);
// The calls on mapped ranges (kernel/memory/filemap_mmap.cpp).
long sys_msync(unsigned long start, size_t len, int flags);
long sys_madvise(unsigned long start, size_t len, int behavior);
long sys_mincore(unsigned long start, size_t len, unsigned char *vec);
}
unsigned long do_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len,
			unsigned long flags, unsigned long new_addr);

// --- page tables and demand paging (kernel/memory/memory.cpp) -------------------------------

// Demand paging: maps the page at address of region vma; write is 1 for stores. 1 minor fault,
// 2 major fault, 0 no page (SIGBUS), -1 out of memory.
int handle_mm_fault(mm_struct *mm, vm_area_struct *vma, unsigned long address, int write);
// Fork: the entries of vma from src into dst, copy-on-write for private writable regions.
int copy_page_range(mm_struct *dst, mm_struct *src, vm_area_struct *vma);
// Clears the entries of [address, address + size), releasing their pages.
void zap_page_range(mm_struct *mm, unsigned long address, unsigned long size);
// Gives the page tables of `nr` directory entries from `first` back to the free list.
void clear_page_tables(mm_struct *mm, unsigned long first, int nr);
// Releases the page of a cleared entry (marking it dirty when the entry was modified).
void __free_pte(pte_t pte);
// The page a present entry maps when it allows the access; null otherwise.
page *follow_page(mm_struct *mm, unsigned long address, int write);
int get_user_pages(task *tsk, mm_struct *mm, unsigned long start, int len, int write, int force,
		   page **pages, vm_area_struct **vmas);
// Faults in every page of [addr, end) of the current space; 0, or -1 when some failed.
int make_pages_present(unsigned long addr, unsigned long end);
int zeromap_page_range(unsigned long address, unsigned long size, pte_t prot);
int remap_page_range(unsigned long from, unsigned long phys_addr, unsigned long size, pte_t prot);
// New protection bits on every present entry of [start, end) of the current space.
void change_protection(unsigned long start, unsigned long end, pte_t newprot);
// Moves the entries of [old_addr, + len) to new_addr, page by page from the top; 0, or -1 after
// putting every moved entry back.
int move_page_tables(mm_struct *mm, unsigned long new_addr, unsigned long old_addr,
		     unsigned long len);

// --- page references and the LRU lists (kernel/memory/swap.cpp) -------------------------------

// Page reference counts change with interrupts masked (I/O completions change them too).
void get_page(page *p);
// Drops one reference; the page goes back to its zone at 0.
void put_page(page *p);
// The page lock (the page cache's, kernel/memory/filemap.cpp). try_lock_page sets the lock bit
// and is true when it was clear (the caller now holds the lock); lock_page sleeps until it
// can take it; unlock_page wakes one waiter.
bool try_lock_page(page *p);
void unlock_page(page *p);
void lock_page(page *p);
void lru_cache_add(page *p);
void __lru_cache_del(page *p);
void lru_cache_del(page *p);
void activate_page(page *p);
// The second access of an inactive page moves it to the active list.
void mark_page_accessed(page *p);

// Where the swapper's scan resumes, and the number of address spaces on the list of init_mm.
extern mm_struct *swap_mm;
extern int mmlist_nr;

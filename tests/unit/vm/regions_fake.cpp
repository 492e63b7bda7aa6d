// The fake's definitions: everything the region code takes from the rest of the kernel.
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "regions_fake.h"

#include <asm/cacheflush.h>
#include <asm/tlbflush.h>
#include <tavro/mm_file.h>
#include <tavro/mmzone.h>
#include <tavro/sched.h>
#include <tavro/slab.h>
#include <tavro/stubs.h>
#include <tavro/swap.h>

namespace {
// All tests share this one task and address space. `current` points at the task for good, but its
// mm pointer is set only in fake::reset(), so reset() has to run before region code that goes
// through `current`. The region code then works on real records, while the page-table stubs
// further down just log their arguments for the tests to compare.
task the_task;
mm_struct the_mm;
int allocs;

void no_flush_mm(mm_struct *) {}
void no_flush_range(mm_struct *, unsigned long, unsigned long) {}
} // namespace

namespace fake {
std::vector<range> zapped;
std::vector<protection_change> protections;
std::vector<move> moves;
std::vector<range> made_present;
int move_result;
int fail_allocs_after = -1;
int live_regions;
unsigned long free_pages;

mm_struct *mm()
{
	return &the_mm;
}

// Reads vm_next before freeing, because kmem_cache_free overwrites the record. Only the list head
// is cleared: the tree, the lookup cache and map_count keep their old values, so the space needs a
// reset() before it is used again.
void release()
{
	for (vm_area_struct *v = the_mm.mmap; v;) {
		vm_area_struct *next = v->vm_next;
		kmem_cache_free(nullptr, v);
		v = next;
	}
	the_mm.mmap = nullptr;
}

void reset()
{
	// Must come before the_mm is overwritten, which would lose the list head and with it the
	// records.
	release(); // a case table resets between its cases
	the_mm = mm_struct{};
	the_task = task{};
	for (auto &r : the_task.rlim)
		r.rlim_cur = r.rlim_max = RLIM_INFINITY;
	the_task.mm = the_task.active_mm = &the_mm;
	zapped.clear();
	protections.clear();
	moves.clear();
	made_present.clear();
	move_result = 0;
	fail_allocs_after = -1;
	allocs = 0;
	live_regions = 0;
	free_pages = 1 << 20;
	sysctl_overcommit_memory = 0;
}

namespace {
// In-order walk, so a correctly ordered tree yields its regions by rising address, the order of
// the list.
void walk_tree(rb_tree_node *n, std::vector<vm_area_struct *> &out)
{
	if (!n)
		return;
	walk_tree(n->left, out);
	out.push_back(rb_entry(n, vm_area_struct, vm_rb));
	walk_tree(n->right, out);
}
} // namespace

// Appends to `problems` without clearing it, and returns the regions in list order.
std::vector<region> regions(std::string &problems)
{
	std::vector<region> out;
	std::vector<vm_area_struct *> list, tree;
	unsigned long last_end = 0;
	auto problem = [&](const char *what) { problems += std::string(what) + "; "; };
	for (vm_area_struct *v = the_mm.mmap; v; v = v->vm_next) {
		if (v->vm_start >= v->vm_end)
			problem("an empty region");
		// Touching regions pass: one ending at 0x20001000 may be followed by one starting there.
		if (v->vm_start < last_end)
			problem("regions overlap or are out of order");
		if (v->vm_mm != &the_mm)
			problem("a region of another space");
		last_end = v->vm_end;
		list.push_back(v);
		out.push_back({v->vm_start, v->vm_end, v->vm_flags});
	}
	walk_tree(the_mm.mm_rb.node, tree);
	// Compares record pointers, so equal ranges held in different records still count as a
	// difference.
	if (list != tree)
		problem("list and tree differ");
	if (the_mm.map_count != (int)list.size())
		problem("the region count is wrong");
	// A higher live count means a record was dropped without being freed, a lower one that a
	// linked record was freed.
	if (live_regions != (int)list.size())
		problem("a region record leaked or was freed twice");
	if (the_mm.mmap_cache) {
		bool found = false;
		// The cached pointer is only compared, not followed, since it may point to freed memory.
		for (auto *v : list)
			found |= v == the_mm.mmap_cache;
		if (!found)
			problem("the lookup cache holds a region that is gone");
	}
	return out;
}

void set_limit(int resource, unsigned long value)
{
	the_task.rlim[resource].rlim_cur = value;
}

std::string describe(const std::vector<region> &rs)
{
	std::ostringstream s;
	s << std::hex;
	for (auto &r : rs)
		s << "[" << r.start << "," << r.end << ")/" << r.flags << " ";
	return s.str();
}

} // namespace fake

// --- the kernel around the region code --------------------------------------------------------

task *current = &the_task;
unsigned long num_physpages = 4096;

void host_bug(const char *file, int line)
{
	// Throwing leaves the region code at once, and GoogleTest reports the exception as a failure
	// of the running test.
	throw std::runtime_error(std::string("BUG at ") + file + ":" + std::to_string(line));
}

kmem_cache *vm_area_cachep;

void *kmem_cache_alloc(kmem_cache *, u32)
{
	// With a limit of 2, calls see counts 0 and 1 and succeed; the third and later ones get null.
	// At -1 the count does not advance.
	if (fake::fail_allocs_after >= 0 && allocs++ >= fake::fail_allocs_after)
		return nullptr;
	fake::live_regions++;
	return std::calloc(1, sizeof(vm_area_struct));
}

void kmem_cache_free(kmem_cache *, void *p)
{
	fake::live_regions--;
	std::memset(p, 0x5a, sizeof(vm_area_struct)); // a use after free shows
	std::free(p);
}

void __down_write(rwsem *) {}
void __up_write(rwsem *) {}

// Calls go through these pointers, so they need a target even though there is no cache to flush.
void (*_flush_cache_mm)(mm_struct *) = no_flush_mm;
void (*_flush_cache_range)(mm_struct *, unsigned long, unsigned long) = no_flush_range;
void local_flush_tlb_mm(mm_struct *) {}

void zap_page_range(mm_struct *, unsigned long address, unsigned long size)
{
	// Turns the size into an end address: address A + P with size P is logged as {A + P, A + 2P}.
	fake::zapped.push_back({address, address + size});
}
void clear_page_tables(mm_struct *, unsigned long, int) {}
int copy_page_range(mm_struct *, mm_struct *, vm_area_struct *)
{
	return 0;
}
void change_protection(unsigned long start, unsigned long end, pte_t prot)
{
	fake::protections.push_back({start, end, prot});
}
int move_page_tables(mm_struct *, unsigned long new_addr, unsigned long old_addr,
		     unsigned long len)
{
	// Logged before answering, so a move told to fail through move_result still appears in
	// `moves`.
	fake::moves.push_back({new_addr, old_addr, len});
	return fake::move_result;
}
int make_pages_present(unsigned long addr, unsigned long end)
{
	fake::made_present.push_back({addr, end});
	return 0;
}

bool capable(int)
{
	return true;
}

unsigned long nr_free_pages()
{
	return fake::free_pages;
}
// Swap, page cache and the unused-record counts below stay zero, leaving free_pages as the whole
// total: at 10, a request for 9 pages passes and one for 10 is refused.
long nr_swap_pages;
unsigned long page_cache_size;
unsigned long swap_cache_pages()
{
	return 0;
}
unsigned long unused_dentry_pages()
{
	return 0;
}
unsigned long unused_inode_pages()
{
	return 0;
}

// No files in these tests.
bool file_has_mmap(file *)
{
	return false;
}
int file_mmap(file *, vm_area_struct *)
{
	return -19;
}
bool file_has_get_unmapped_area(file *)
{
	return false;
}
unsigned long file_get_unmapped_area(file *, unsigned long, unsigned long, unsigned long,
				     unsigned long)
{
	return 0;
}
unsigned file_mode(file *)
{
	return 0;
}
bool file_append_only(file *)
{
	return false;
}
bool file_mandatory_locked(file *)
{
	return false;
}
int deny_write_access(file *)
{
	return 0;
}
void file_writecount_add(file *, int) {}
void get_file(file *) {}
void fput(file *) {}
vm_area_struct **file_region_list(file *, bool)
{
	// Static so that the returned address outlives the call; every file shares this one list head,
	// which starts empty.
	static vm_area_struct *none;
	return &none;
}
int shmem_zero_setup(vm_area_struct *)
{
	return -12;
}

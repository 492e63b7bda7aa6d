// The trees of claimed I/O-port and memory ranges, the DMA channel table, and the stand-ins
// for loadable modules (named pointers, module calls that fail).
#include <asm/irqflags.h>
#include <tavro/errno.h>
#include <tavro/init.h>
#include <tavro/kernel.h>
#include <tavro/list.h>
#include <tavro/printk.h>
#include <tavro/resource.h>
#include <tavro/slab.h>
#include <tavro/string.h>

// Keeps ranges as trees of inclusive [start, end] intervals in which siblings are sorted and never
// overlap, and every claim goes through __request_resource, which either links a node or names the
// conflict. Region calls build on it by allocating busy leaf nodes and descending through ranges
// that are not busy, and their release follows the same descent. The DMA table and the
// named-pointer list are separate state: the first is changed with interrupts masked, and the
// second ties a name to a pointer from registration to unregistration.
resource ioport_resource = {"PCI IO", 0x0000, 0xffff, IORESOURCE_IO, nullptr, nullptr, nullptr};
resource iomem_resource = {"PCI mem", 0x00000000, 0xffffffff, IORESOURCE_MEM, nullptr, nullptr,
			   nullptr};

namespace {
// kmalloc's flags for ordinary kernel memory.
constexpr int GFP_KERNEL_FLAGS = 0x1f0;

// Inserts `res` among root's children in address order; returns null, or what it conflicts
// with (root itself when the range is not inside it).
resource *__request_resource(resource *root, resource *res)
{
	u32 start = res->start, end = res->end;
	// Ends are inclusive, so an inverted or outlying range is answered with root itself, which
	// callers can tell apart from a conflicting child.
	if (end < start || start < root->start || end > root->end)
		return root;
	// In address order, res goes before the first child that starts past its end; a child
	// before that one which ends at or after res's start overlaps it.
	auto at = root->child.front();
	// With children 0x100-0x1ff and 0x300-0x3ff, a request for 0x200-0x2ff passes the first, stops
	// at the second and goes in between. A request for 0x1f0-0x2ff gets the first child back as
	// its conflict.
	for (; at.get() && at.get()->start <= end; at.advance())
		if (at.get()->end >= start)
			return at.get();
	at.insert(res);
	res->parent = root;
	return nullptr;
}

int __release_resource(resource *old)
{
	if (!old->parent->child.remove(old))
		return -EINVAL;
	// A null parent marks a node that is in no tree; release_resource relies on it to refuse a
	// second release with -EINVAL.
	old->parent = nullptr;
	return 0;
}
} // namespace

int request_resource(resource *root, resource *res)
{
	return __request_resource(root, res) ? -EBUSY : 0;
}

int release_resource(resource *old)
{
	if (!old->parent)
		return -EINVAL;
	return __release_resource(old);
}

int check_resource(resource *root, u32 start, u32 n)
{
	resource tmp = {};
	tmp.start = start;
	tmp.end = start + n - 1;
	// Tests by really inserting a temporary node, which must come out again before this stack
	// frame ends.
	if (__request_resource(root, &tmp))
		return -EBUSY;
	__release_resource(&tmp);
	return 0;
}

namespace {
// Walks the gaps between root's children and fills in res->start and res->end for the first one
// that fits; linking res is left to allocate_resource. If a child covers 0x00-0x1f, a request for
// 0x10 bytes aligned to 0x10 with min 0 skips it and gets 0x20-0x2f, provided that the next child
// starts later.
int find_resource(resource *root, resource *res, u32 size, u32 min, u32 max, u32 align,
		  void (*alignf)(void *, resource *, u32), void *alignf_data)
{
	resource *child = root->child.first;
	u32 start = root->start;
	for (;;) {
		// A child at the candidate's start leaves no gap (its start - 1 would wrap).
		if (child && child->start <= start) {
			// A child that reaches the top of the 32-bit space leaves nothing after it, and end +
			// 1 would wrap to 0.
			if (child->end == ~0u)
				return -EBUSY;
			start = child->end + 1;
			child = child->sibling;
			continue;
		}
		u32 end = child ? child->start - 1 : root->end;
		if (start < min)
			start = min;
		if (end > max)
			end = max;
		// Rounds up, which needs align to be a power of two: 0x21 with align 0x20 becomes 0x40.
		start = (start + align - 1) & ~(align - 1);
		res->start = start;
		// The callback can move the candidate by changing res->start, so start is read back before
		// the size test.
		if (alignf)
			alignf(alignf_data, res, size);
		start = res->start;
		// The start < end test comes first because rounding or min may have pushed start past the
		// gap's end, where the unsigned difference would wrap. An inclusive range of size bytes
		// spans size - 1.
		if (start < end && end - start >= size - 1) {
			res->start = start;
			res->end = start + size - 1;
			return 0;
		}
		if (!child)
			return -EBUSY;
		start = child->end + 1;
		child = child->sibling;
	}
}
} // namespace

int allocate_resource(resource *root, resource *res, u32 size, u32 min, u32 max, u32 align,
		      void (*alignf)(void *, resource *, u32), void *alignf_data)
{
	int err = find_resource(root, res, size, min, max, align, alignf, alignf_data);
	if (err)
		return err;
	// The range found is claimed through the normal insertion, which checks it for conflicts
	// again.
	return __request_resource(root, res) ? -EBUSY : 0;
}

resource *__request_region(resource *parent, u32 start, u32 n, const char *name)
{
	auto *res = (resource *)kmalloc(sizeof(resource), GFP_KERNEL_FLAGS);
	if (!res)
		return nullptr;
	memset(res, 0, sizeof(*res));
	res->name = name;
	res->start = start;
	res->end = start + n - 1;
	// Busy marks a range as in use by a driver: __request_region does not nest inside one, and
	// __release_region frees only such nodes.
	res->flags = IORESOURCE_BUSY;
	for (;;) {
		resource *conflict = __request_resource(parent, res);
		if (!conflict)
			return res;
		// A conflict with a range that is not busy makes that range the new parent and the
		// insertion is tried again one level down. If parent itself comes back, the request does
		// not fit inside it, for instance because it straddles the range's edge, and the claim
		// fails.
		if (conflict != parent && !(conflict->flags & IORESOURCE_BUSY)) {
			parent = conflict; // nest inside the registered range
			continue;
		}
		kfree(res);
		return nullptr;
	}
}

int __check_region(resource *parent, u32 start, u32 n)
{
	// Claims the region and gives it back at once, so the answer holds only for that moment. A
	// failed allocation also reads as -EBUSY.
	resource *res = __request_region(parent, start, n, "check-region");
	if (!res)
		return -EBUSY;
	release_resource(res);
	kfree(res);
	return 0;
}

void __release_region(resource *parent, u32 start, u32 n)
{
	u32 end = start + n - 1;
	auto at = parent->child.front();
	while (resource *res = at.get()) {
		// Only a child that covers the whole range can hold the region. One that is not busy is
		// entered, as __request_region did when it nested the claim.
		if (res->start <= start && res->end >= end) {
			if (!(res->flags & IORESOURCE_BUSY)) {
				at = res->child.front();
				continue;
			}
			// A region is released whole: giving back 0x300-0x307 of a busy 0x300-0x31f frees
			// nothing and ends in the message below.
			if (res->start != start || res->end != end)
				break;
			at.remove();
			kfree(res);
			return;
		}
		at.advance();
	}
	printk("Trying to free nonexistent resource <%08lx-%08lx>\n", (unsigned long)start,
	       (unsigned long)end);
}

namespace {
// One line per resource, depth first: `offset` skips that many of the format's 8 leading
// blanks, 2 fewer for each level down.
char *do_resource_list(const resource_children &children, const char *fmt, int offset,
		       char *buf, char *end)
{
	// The top level starts at 8 and each level takes 2 off, so from the sixth level on the offset
	// would be negative and point before the format string.
	if (offset < 0)
		offset = 0;
	for (resource *entry : children) {
		if (end - buf < 80)
			return buf;
		buf += sprintf(buf, fmt + offset, (unsigned long)entry->start,
			       (unsigned long)entry->end, entry->name ? entry->name : "<BAD>");
		// Children follow their parent's line, and buf moves past whatever they wrote.
		buf = do_resource_list(entry->child, fmt, offset - 2, buf, end);
	}
	return buf;
}
} // namespace

int get_resource_list(resource *root, char *buf, int size)
{
	// The root's end sets the width for the whole listing: four digits when all addresses fit in
	// 16 bits, otherwise eight.
	const char *fmt = root->end < 0x10000 ? "        %04lx-%04lx : %s\n"
					      : "        %08lx-%08lx : %s\n";
	return do_resource_list(root->child, fmt, 8, buf, buf + size) - buf;
}

// "reserve=start,length[,start,length...]": up to four busy "reserved" ranges, in the memory
// tree above 0xffff and in the I/O tree below.
int __init reserve_setup(char *str)
{
	// Both are static because the tree keeps pointers to these nodes after the function returns,
	// and the count carries over to a later call.
	static int reserved;
	static resource reserve[4];
	for (;;) {
		int io_start, io_num;
		// A start counts only when a comma and therefore a length follow it; a lone last number
		// ends the parsing.
		if (get_option(&str, &io_start) != 2)
			break;
		if (get_option(&str, &io_num) == 0)
			break;
		if (reserved < 4) {
			resource *parent = (u32)io_start > 0xffff ? &iomem_resource : &ioport_resource;
			resource &r = reserve[reserved];
			r.name = "reserved";
			r.start = io_start;
			r.end = io_start + io_num - 1;
			r.flags = IORESOURCE_BUSY;
			r.child.init();
			// A refused range does not use up its slot; the next pair overwrites it. A start of
			// 0x300 with length 0x20 claims 0x300-0x31f in the I/O tree.
			if (request_resource(parent, &r) == 0)
				reserved++;
		}
	}
	return 1;
}

// ---- DMA channels ----------------------------------------------------------------------------

namespace {
struct dma_chan {
	int lock;
	const char *device_id;
};
// Channel 4 is locked from the start, so request_dma answers -EBUSY for it.
dma_chan dma_chan_busy[MAX_DMA_CHANNELS] = {
	{0, nullptr}, {0, nullptr}, {0, nullptr}, {0, nullptr},
	{1, "cascade"}, {0, nullptr}, {0, nullptr}, {0, nullptr},
};
} // namespace

int request_dma(unsigned dmanr, const char *device_id)
{
	if (dmanr >= MAX_DMA_CHANNELS)
		return -EINVAL;
	// Test and set happen under one mask, so two requesters cannot both find the channel free.
	irq_guard g;
	if (dma_chan_busy[dmanr].lock)
		return -EBUSY;
	dma_chan_busy[dmanr].lock = 1;
	dma_chan_busy[dmanr].device_id = device_id;
	return 0;
}

void free_dma(unsigned dmanr)
{
	if (dmanr >= MAX_DMA_CHANNELS) {
		printk("Trying to free DMA%d\n", dmanr);
		return;
	}
	// Remembered so that the message is printed after interrupts are unmasked again.
	bool was_busy;
	{
		irq_guard g;
		was_busy = dma_chan_busy[dmanr].lock;
		dma_chan_busy[dmanr].lock = 0;
	}
	if (!was_busy)
		printk("Trying to free free DMA%d\n", dmanr);
}

int get_dma_list(char *buf)
{
	int len = 0;
	// Free channels are left out, so a device_id that free_dma left behind is not shown.
	for (unsigned i = 0; i < MAX_DMA_CHANNELS; i++)
		if (dma_chan_busy[i].lock)
			len += sprintf(buf + len, "%2d: %s\n", i, dma_chan_busy[i].device_id);
	return len;
}

// ---- named pointers and module calls -----------------------------------------------------------

namespace {
// The name is kept as a pointer, not copied, so the registrant's string must outlive the entry.
struct inter_module_entry {
	list_node link;
	const char *im_name;
	module *owner;
	const void *userdata;
};
using inter_module_list = list<inter_module_entry, &inter_module_entry::link>;
inter_module_list ime_list = {{&ime_list.head, &ime_list.head}};
// Set once a registration was lost for want of memory. After that, unregistering an unknown name
// is only logged instead of causing a panic.
bool kmalloc_failed;

inter_module_entry *find_ime(const char *im_name)
{
	for (inter_module_entry *ime : ime_list)
		if (!strcmp(ime->im_name, im_name))
			return ime;
	return nullptr;
}
} // namespace

void inter_module_register(const char *im_name, module *owner, const void *userdata)
{
	auto *ime = (inter_module_entry *)kmalloc(sizeof(inter_module_entry), GFP_KERNEL_FLAGS);
	if (!ime) {
		printk(KERN_ERR "Aiee, inter_module_register: cannot kmalloc entry for '%s'\n",
		       im_name);
		kmalloc_failed = true;
		return;
	}
	// Names are unique, since find_ime returns the first match and a second entry would hide the
	// other.
	if (find_ime(im_name)) {
		kfree(ime);
		printk(KERN_ERR "inter_module_register: duplicate im_name '%s'", im_name);
		panic("inter_module_register: duplicate im_name");
	}
	*ime = {{}, im_name, owner, userdata};
	ime_list.push_front(ime);
}

void inter_module_unregister(const char *im_name)
{
	inter_module_entry *ime = find_ime(im_name);
	if (ime) {
		inter_module_list::remove(ime);
		kfree(ime);
		return;
	}
	if (kmalloc_failed) {
		printk(KERN_ERR "inter_module_unregister: no entry for '%s', "
				"probably caused by previous kmalloc failure\n",
		       im_name);
		return;
	}
	printk(KERN_ERR "inter_module_unregister: no entry for '%s'", im_name);
	panic("inter_module_unregister: no entry");
}

const void *inter_module_get(const char *im_name)
{
	inter_module_entry *ime = find_ime(im_name);
	// Null means that the name is not registered, but a registered null userdata looks the same to
	// the caller.
	if (ime && try_inc_mod_count(ime->owner))
		return ime->userdata;
	return nullptr;
}

// No module can be loaded in between: the second look finds what the first found.
const void *inter_module_get_request(const char *im_name, const char *)
{
	const void *result = inter_module_get(im_name);
	if (!result)
		result = inter_module_get(im_name);
	return result;
}

void inter_module_put(const char *im_name)
{
	inter_module_entry *ime = find_ime(im_name);
	if (!ime) {
		printk(KERN_ERR "inter_module_put: no entry for '%s'", im_name);
		panic("inter_module_put: no entry");
	}
	if (ime->owner) {
		ime->owner->uc_count--;
		ime->owner->flags |= MOD_VISITED;
	}
}

int try_inc_mod_count(module *)
{
	// The module is not looked at, so a null owner is fine and inter_module_get depends on the
	// name lookup alone.
	return 1;
}

long sys_create_module() { return -ENOSYS; }
long sys_init_module() { return -ENOSYS; }
long sys_delete_module() { return -ENOSYS; }
long sys_get_kernel_syms() { return -ENOSYS; }

long sys_query_module(const char *, int which, char *, unsigned, unsigned *)
{
	// Only query 0 succeeds, and it writes nothing through the caller's pointers.
	return which == 0 ? 0 : -ENOSYS;
}

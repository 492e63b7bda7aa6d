// The registry of claimed address ranges (I/O ports and memory), the eight DMA channels, and
// what stands in for loadable modules: named pointers, a use count that always succeeds and
// module system calls that fail.
#pragma once

#include <tavro/slist.h>
#include <tavro/types.h>

#define IORESOURCE_IO   0x00000100
#define IORESOURCE_MEM  0x00000200
#define IORESOURCE_BUSY 0x80000000

// Children lie in ascending address order without overlap, within their parent's range.
struct resource {
	const char *name;
	u32 start;
	u32 end; // inclusive
	u32 flags;
	resource *parent;
	resource *sibling;
	slist<resource, &resource::sibling> child; // the first child; the rest through sibling
};
using resource_children = slist<resource, &resource::sibling>;
extern resource ioport_resource; // "PCI IO", 0-0xffff
extern resource iomem_resource;  // "PCI mem", 0-0xffffffff

// 0, or -EBUSY when the range conflicts with the parent or a child.
int request_resource(resource *root, resource *res);
// 0, or -EINVAL when it is not a child of its parent.
int release_resource(resource *res);
int check_resource(resource *root, u32 start, u32 n);
// Finds a free range of `size` bytes in [min, max] aligned to `align` (a power of two), lets
// `alignf` adjust it, and inserts `res` there: 0 or -EBUSY.
int allocate_resource(resource *root, resource *res, u32 size, u32 min, u32 max, u32 align,
		      void (*alignf)(void *, resource *, u32), void *alignf_data);

// Busy regions from kmalloc: nested under a non-busy registered range that contains them.
resource *__request_region(resource *parent, u32 start, u32 n, const char *name);
int __check_region(resource *parent, u32 start, u32 n);
void __release_region(resource *parent, u32 start, u32 n);
#define request_region(start, n, name) __request_region(&ioport_resource, (start), (n), (name))
#define check_region(start, n) __check_region(&ioport_resource, (start), (n))
#define release_region(start, n) __release_region(&ioport_resource, (start), (n))
#define request_mem_region(start, n, name) __request_region(&iomem_resource, (start), (n), (name))
#define check_mem_region(start, n) __check_region(&iomem_resource, (start), (n))
#define release_mem_region(start, n) __release_region(&iomem_resource, (start), (n))

// The text of /proc/ioports and /proc/iomem; returns its length.
int get_resource_list(resource *root, char *buf, int size);
int reserve_setup(char *);

// DMA channels 0-7; channel 4 (the cascade) is busy from the start.
#define MAX_DMA_CHANNELS 8
int request_dma(unsigned dmanr, const char *device_id);
void free_dma(unsigned dmanr);
int get_dma_list(char *buf);

// What stands for a module: the owner of an operation table, with its use count.
struct module {
	int uc_count;
	u32 flags;
};
#define MOD_VISITED 8
#define MOD_USED_ONCE 0x10

// A reference on a module (null: a built-in owner, nothing to count).
inline void mod_inc_use_count(module *m)
{
	if (m) {
		m->uc_count++;
		m->flags |= MOD_VISITED | MOD_USED_ONCE;
	}
}
inline void mod_dec_use_count(module *m)
{
	if (m) {
		m->uc_count--;
		m->flags |= MOD_VISITED;
	}
}

// Named pointers for code that looks up other code's entry points.
void inter_module_register(const char *im_name, module *owner, const void *userdata);
void inter_module_unregister(const char *im_name);
const void *inter_module_get(const char *im_name);
const void *inter_module_get_request(const char *im_name, const char *modname);
void inter_module_put(const char *im_name);
int try_inc_mod_count(module *mod);

extern "C" {
long sys_create_module();
long sys_init_module();
long sys_delete_module();
long sys_get_kernel_syms();
long sys_query_module(const char *name, int which, char *buf, unsigned bufsize, unsigned *ret);
}

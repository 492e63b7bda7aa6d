// The slab caches of the virtual filesystem's records, made once at start-up.
#include <asm/bug.h>
#include <asm/irqflags.h>
#include <tavro/dcache.h>
#include <tavro/file.h>
#include <tavro/printk.h>
#include <tavro/slab.h>
#include <tavro/stubs.h>

#include "vfs_internal.h"

kmem_cache *names_cachep;
kmem_cache *bh_cachep;

void vfs_caches_init(unsigned long mempages)
{
	bh_cachep = kmem_cache_create("buffer_head", 92, 0, cache_line_align, init_buffer_head,
				      nullptr);
	if (!bh_cachep)
		panic("Cannot create buffer head SLAB cache");
	names_cachep = kmem_cache_create("names_cache", 4096, 0, cache_line_align, nullptr,
					 nullptr);
	if (!names_cachep)
		panic("Cannot create names SLAB cache");
	filp_cachep = kmem_cache_create("filp", sizeof(file), 0, cache_line_align, nullptr,
					nullptr);
	if (!filp_cachep)
		panic("Cannot create filp SLAB cache");
}

dentry *dget(dentry *d)
{
	if (d) {
		irq_guard g;
		if (!d->d_count)
			BUG(); // only a held or pinned entry may be taken again
		d->d_count++;
	}
	return d;
}

// Per-user accounting records: one per real uid in use, counting that user's processes for the
// process limit. Kept in a 256-bucket hash by uid.
#include <tavro/user.h>

#include <asm/irqflags.h>
#include <tavro/printk.h>
#include <tavro/slab.h>

user_account root_user = {1, 1, 0, nullptr, nullptr, 0};

namespace {
constexpr unsigned uidhash_size = 256;
user_account *uidhash_table[uidhash_size];
kmem_cache *uid_cachep;

constexpr unsigned uidhashfn(int uid)
{
	return ((unsigned)uid ^ ((unsigned)uid >> 8)) & (uidhash_size - 1);
}

// Interrupts masked by the caller.
void uid_hash_insert(user_account *u, user_account **bucket)
{
	u->next = *bucket;
	if (u->next)
		u->next->pprev = &u->next;
	*bucket = u;
	u->pprev = bucket;
}

void uid_hash_remove(user_account *u)
{
	if (u->next)
		u->next->pprev = u->pprev;
	*u->pprev = u->next;
}

user_account *uid_hash_find(int uid, user_account **bucket)
{
	for (user_account *u = *bucket; u; u = u->next)
		if (u->uid == uid) {
			u->count++;
			return u;
		}
	return nullptr;
}
} // namespace

void free_uid(user_account *u)
{
	if (!u)
		return;
	irq_guard g;
	if (--u->count == 0) {
		uid_hash_remove(u);
		kmem_cache_free(uid_cachep, u);
	}
}

user_account *alloc_uid(int uid)
{
	user_account **bucket = &uidhash_table[uidhashfn(uid)];
	{
		irq_guard g;
		if (user_account *u = uid_hash_find(uid, bucket))
			return u;
	}
	// The allocation may sleep: another task may add the record meanwhile.
	auto *n = static_cast<user_account *>(kmem_cache_alloc(uid_cachep, gfp_kernel));
	if (!n)
		return nullptr;
	n->uid = uid;
	n->count = 1;
	n->processes = 0;
	n->files = 0;
	irq_guard g;
	if (user_account *u = uid_hash_find(uid, bucket)) {
		kmem_cache_free(uid_cachep, n);
		return u;
	}
	uid_hash_insert(n, bucket);
	return n;
}

int uid_cache_init()
{
	uid_cachep = kmem_cache_create("uid_cache", sizeof(user_account), 0, cache_line_align,
				       nullptr, nullptr);
	if (!uid_cachep)
		panic("Cannot create uid taskcount SLAB cache\n");
	irq_guard g;
	uid_hash_insert(&root_user, &uidhash_table[uidhashfn(0)]);
	return 0;
}

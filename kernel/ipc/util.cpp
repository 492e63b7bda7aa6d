// The rules the three System V IPC kinds share: the identifier arrays, the permission test,
// the layouts of the permission record, the memory of arrays and the /proc/sysvipc windowing.
#include "ipc_rules.h"

#include <tavro/cred.h>
#include <tavro/ipc.h>
#include <tavro/kernel.h>
#include <tavro/page.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/slab.h>
#include <tavro/string.h>
#include <tavro/task.h>
#include <tavro/user.h>
#include <tavro/vmalloc.h>

#include <asm/bug.h>

// Starts the three IPC kinds and gives them one table scheme: an ipc_ids holds an array of
// ipc_perm pointers indexed by slot. ipc_addid fills the lowest free slot, ipc_buildid_of joins
// slot and sequence number into the identifier, and ipc_get followed by ipc_checkid turns an
// identifier back into a live object. The remaining functions test access, convert permission
// records and print a table as windowed text.
void ipc_init()
{
	sem_init();
	msg_init();
	shm_init();
}

void ipc_init_ids(ipc_ids *ids, int size)
{
	sema_init(&ids->sem, 1);
	if (size > ipc_max_slots)
		size = ipc_max_slots;
	ids->size = size;
	ids->in_use = 0;
	// With -1 the scans up to max_id run zero times on an empty table.
	ids->max_id = -1;
	ids->seq = 0;
	ids->seq_max = (u16)ipc_seq_limit;
	ids->entries = static_cast<ipc_perm **>(ipc_alloc(size * (int)sizeof(ipc_perm *)));
	if (!ids->entries) {
		printk("<3>ipc_init_ids() failed, ipc service disabled.\n");
		ids->size = 0;
		return;
	}
	for (int i = 0; i < size; i++)
		ids->entries[i] = nullptr;
}

// Returns a slot index, not a full identifier, or -1 when no object has the key.
int ipc_findkey(ipc_ids *ids, s32 key)
{
	for (int id = 0; id <= ids->max_id; id++) {
		ipc_perm *p = ids->entries[id];
		if (p && p->key == key)
			return id;
	}
	return -1;
}

int grow_ary(ipc_ids *ids, int wanted)
{
	if (wanted > ipc_max_slots)
		wanted = ipc_max_slots;
	if (wanted <= ids->size)
		return wanted; // a lowered limit hides the slots above it from new objects
	auto *fresh = static_cast<ipc_perm **>(ipc_alloc(wanted * (int)sizeof(ipc_perm *)));
	// Without memory the old array stays in place, and callers carry on with its size.
	if (!fresh)
		return ids->size;
	for (int i = 0; i < ids->size; i++)
		fresh[i] = ids->entries[i];
	for (int i = ids->size; i < wanted; i++)
		fresh[i] = nullptr;
	ipc_perm **old = ids->entries;
	// ipc_free picks its deallocator by size, so the old size is saved before ids->size changes.
	int old_size = ids->size;
	ids->entries = fresh;
	ids->size = wanted;
	ipc_free(old, old_size * (int)sizeof(ipc_perm *));
	return ids->size;
}

int ipc_addid(ipc_ids *ids, ipc_perm *perm, int limit)
{
	int n = grow_ary(ids, limit);
	int id;
	for (id = 0; id < n; id++)
		if (!ids->entries[id])
			break;
	if (id >= n)
		return -1;
	ids->in_use++;
	if (id > ids->max_id)
		ids->max_id = id;
	perm->cuid = perm->uid = (u32)current->euid;
	perm->cgid = perm->gid = (u32)current->egid;
	perm->seq = ids->seq;
	// Moving the counter on gives the slot's next user another identifier, so ipc_checkid can tell
	// a stale one.
	ids->seq = (u16)ipc_next_seq(ids->seq);
	ids->entries[id] = perm;
	return id;
}

ipc_perm *ipc_rmid(ipc_ids *ids, int id)
{
	int slot = ipc_slot_of(id);
	if (slot >= ids->size)
		BUG();
	ipc_perm *p = ids->entries[slot];
	if (!p)
		BUG();
	ids->entries[slot] = nullptr;
	ids->in_use--;
	// max_id must stay the highest used slot: with 0 and 3 in use, removing 3 gives 0, and
	// removing 0 as well gives -1.
	if (slot == ids->max_id) {
		do {
			slot--;
		} while (slot >= 0 && !ids->entries[slot]);
		ids->max_id = slot;
	}
	return p;
}

ipc_perm *ipc_get(ipc_ids *ids, int id)
{
	int slot = ipc_slot_of(id);
	if (slot >= ids->size)
		return nullptr;
	return ids->entries[slot];
}

// True means a mismatch: the identifier's sequence number is not that of the object now in the
// slot.
bool ipc_checkid(const ipc_perm *perm, int id)
{
	return ipc_seq_of(id) != perm->seq;
}

int ipc_buildid_of(const ipc_perm *perm, int slot)
{
	return ipc_buildid(slot, perm->seq);
}

int ipcperms(ipc_perm *perm, int flag)
{
	// The first matching class decides alone: an owner whose own bits refuse is not tried as group
	// or other.
	int triplet = 0;
	if ((u32)current->euid == perm->cuid || (u32)current->euid == perm->uid)
		triplet = 2;
	else if (in_group_p((int)perm->cgid) || in_group_p((int)perm->gid))
		triplet = 1;
	if (!ipc_mode_grants(perm->mode, flag, triplet) && !capable(CAP_IPC_OWNER))
		return -1;
	return 0;
}

bool ipc_may_own(const ipc_perm *perm)
{
	u32 euid = (u32)current->euid;
	return euid == perm->cuid || euid == perm->uid || capable(CAP_SYS_ADMIN);
}

void *ipc_alloc(int size)
{
	if (size > (int)PAGE_SIZE)
		return vmalloc((unsigned long)size);
	return kmalloc((size_t)size, gfp_kernel);
}

// The size must be the one given to ipc_alloc, or memory goes back to the wrong allocator.
void ipc_free(void *ptr, int size)
{
	if (size > (int)PAGE_SIZE)
		vfree(ptr);
	else
		kfree(ptr);
}

int ipc_parse_version(int *cmd)
{
	if (*cmd & IPC_64) {
		*cmd ^= IPC_64;
		return IPC_64;
	}
	return 0;
}

void kernel_to_ipc64_perm(const ipc_perm *in, ipc64_perm *out)
{
	// Clears padding and any field not assigned below, so no old memory contents remain in the
	// record.
	memset(out, 0, sizeof(*out));
	out->key = in->key;
	out->uid = in->uid;
	out->gid = in->gid;
	out->cuid = in->cuid;
	out->cgid = in->cgid;
	out->mode = in->mode;
	out->seq = (u16)in->seq;
}

void ipc64_perm_to_ipc_perm(const ipc64_perm *in, old_ipc_perm *out)
{
	memset(out, 0, sizeof(*out));
	out->key = in->key;
	out->uid = in->uid;
	out->gid = in->gid;
	out->cuid = in->cuid;
	out->cgid = in->cgid;
	out->mode = in->mode;
	out->seq = in->seq;
}

// The longest line a listing writes, with room to spare: a line never runs past the page.
constexpr int ipc_proc_line_max = 200;

int ipc_proc_listing(ipc_ids *ids, const char *header, int (*line)(ipc_perm *, int id, char *),
		     char *page, char **start, long off, int count, int *eof)
{
	// Held for the whole walk, so the caller must not already hold ids->sem.
	semaphore_guard g(&ids->sem);
	int len = sprintf(page, "%s", header);
	long begin = 0, pos = len;
	// begin is the listing offset of page[0]; text wholly before off is dropped and overwritten.
	// With a 60-byte header, 100-byte lines, off 200 and count 50, begin ends at 160, start is
	// page + 40 and 50 bytes are returned.
	if (pos < off) {
		len = 0;
		begin = pos;
	}
	bool done = true;
	for (int slot = 0; slot <= ids->max_id; slot++) {
		ipc_perm *p = ids->entries[slot];
		if (!p)
			continue;
		if (pos > off + count || len + ipc_proc_line_max > (int)PAGE_SIZE) {
			done = false;
			break;
		}
		len += line(p, ipc_buildid_of(p, slot), page + len);
		pos = begin + len;
		if (pos < off) {
			len = 0;
			begin = pos;
		}
	}
	if (done)
		*eof = 1;
	*start = page + (off - begin);
	len -= (int)(off - begin);
	if (len > count)
		len = count;
	// An offset past the end of the listing makes len negative; the reader gets 0 bytes with eof
	// set.
	if (len < 0)
		len = 0;
	return len;
}

// The arithmetic of System V IPC, kept apart so that it can be checked on the host: identifiers
// from slot and sequence, the permission test's bits, the split of a message into page-sized
// blocks and the range of a semaphore's value and undo adjustment.
#pragma once

#include <tavro/types.h>

// --- identifiers ------------------------------------------------------------------------------

constexpr int ipc_max_slots = 32768; // slots of one kind; also the identifier's slot modulus
constexpr u32 ipc_seq_limit = 65535; // the 16-bit sequence wraps after this

inline int ipc_buildid(int slot, u32 seq)
{
	return (int)(seq * (u32)ipc_max_slots + (u32)slot);
}
inline int ipc_slot_of(int id)
{
	return id % ipc_max_slots;
}
inline u32 ipc_seq_of(int id)
{
	return (u32)id / ipc_max_slots;
}
// The sequence number after seq (16 bits: 65535 wraps to 0).
inline u32 ipc_next_seq(u32 seq)
{
	return seq >= ipc_seq_limit ? 0 : seq + 1;
}

// Whether a mode grants what a flag's permission bits ask for: `triplet` selects the owner (2),
// group (1) or others (0) bits. Any of the nine bits of the flag asks for that access.
inline bool ipc_mode_grants(u32 mode, int flag, int triplet)
{
	u32 requested = ((u32)flag >> 6 | (u32)flag >> 3 | (u32)flag) & 0xffff;
	u32 granted = mode >> (3 * triplet);
	return (requested & ~granted & 7) == 0;
}

// --- message blocks ---------------------------------------------------------------------------

// A message's first block holds the list link, type, size and next pointer (20 bytes) and up to
// 4076 bytes of text; each continuation segment a next pointer and up to 4092 bytes.
constexpr unsigned msg_first_header = 20;
constexpr unsigned msg_seg_header = 4;
constexpr unsigned msg_first_text = 4096 - msg_first_header;
constexpr unsigned msg_seg_text = 4096 - msg_seg_header;

// The bytes of text block k (0: the first block) of a message of `size` bytes, 0 past the end.
inline unsigned msg_block_text(unsigned size, unsigned k)
{
	if (k == 0)
		return size < msg_first_text ? size : msg_first_text;
	unsigned long before = msg_first_text + (unsigned long)(k - 1) * msg_seg_text;
	if (size <= before)
		return 0;
	unsigned long rest = size - before;
	return rest < msg_seg_text ? (unsigned)rest : msg_seg_text;
}
// The allocation of block k, header included; 0 past the end (the first block always exists).
inline unsigned msg_block_alloc(unsigned size, unsigned k)
{
	if (k == 0)
		return msg_first_header + msg_block_text(size, 0);
	unsigned n = msg_block_text(size, k);
	return n ? msg_seg_header + n : 0;
}

// --- semaphores -------------------------------------------------------------------------------

constexpr int sem_value_max = 32767; // largest semaphore value
constexpr int sem_adj_min = -32768;  // range of a SEM_UNDO adjustment
constexpr int sem_adj_max = 32767;

// A semaphore's value after the exit of a process with that adjustment: never below 0 and
// never above the largest value.
inline int sem_undo_value(int value, int adjustment)
{
	int v = value + adjustment;
	if (v < 0)
		return 0;
	if (v > sem_value_max)
		return sem_value_max;
	return v;
}

// The pure rules of path lookup, kept apart so that they can be checked on the host: how a name
// splits into components (with the hash computed in the same pass), what "." and ".." are, what
// trailing slashes ask for, how far a name may be copied in, and the limits on symbolic links.
#pragma once

#include <tavro/dcache.h>
#include <tavro/errno.h>
#include <tavro/namei.h>
#include <tavro/types.h>

#define MAX_LINK_NESTING 5      // links inside links
#define MAX_LINK_TOTAL 40       // links of one top-level walk
#define MAX_TRAILING_LINKS 32   // trailing links open with O_CREAT follows
#define NAME_BUFFER_SIZE 4096   // a "names_cache" buffer
#define USER_NAME_TOP 0x7fff8000ul // names are copied from below this address

inline const char *walk_skip_slashes(const char *p)
{
	while (*p == '/')
		p++;
	return p;
}

// One component as the walk scans it.
struct walk_component {
	hashed_name name;    // points into the walked name
	bool last;           // nothing but slashes follows
	bool trailing_slash; // last, and slashes follow it: the result must be a directory
	const char *next;    // the next component (the NUL for the last one)
};

// Scans the component at p (not a slash, not the NUL) up to the next "/" or NUL, hashing its
// bytes on the way.
inline walk_component walk_scan(const char *p)
{
	walk_component c;
	auto *s = reinterpret_cast<const unsigned char *>(p);
	u32 hash = 0, len = 0;
	while (s[len] && s[len] != '/')
		hash = partial_name_hash(s[len++], hash);
	c.name = {s, len, hash};
	const char *end = p + len;
	c.trailing_slash = false;
	if (!*end) {
		c.last = true;
		c.next = end;
		return c;
	}
	c.next = walk_skip_slashes(end);
	c.last = !*c.next;
	c.trailing_slash = c.last;
	return c;
}

// LAST_DOT, LAST_DOTDOT or LAST_NORM for a component.
inline int component_type(const hashed_name &n)
{
	if (n.len == 1 && n.name[0] == '.')
		return LAST_DOT;
	if (n.len == 2 && n.name[0] == '.' && n.name[1] == '.')
		return LAST_DOTDOT;
	return LAST_NORM;
}

// Following one more link inside a walk: -ELOOP when the nesting or the total is used up.
inline int link_follow_allowed(int nesting, int total)
{
	return nesting >= MAX_LINK_NESTING || total >= MAX_LINK_TOTAL ? -ELOOP : 0;
}

// How many bytes getname may copy from addr, or -EFAULT: at or above the top of user space only
// with the kernel's access limit (a limit of 0); below it, a buffer's worth, or less near the top.
inline long name_copy_limit(unsigned long addr, bool kernel_limit)
{
	if (addr >= USER_NAME_TOP)
		return kernel_limit ? NAME_BUFFER_SIZE : -EFAULT;
	unsigned long room = USER_NAME_TOP - addr;
	return room < NAME_BUFFER_SIZE ? (long)room : NAME_BUFFER_SIZE;
}

// The result of a copy of `copied` bytes (before the NUL, or the limit when none came) within
// `limit`: 0, -ENOENT for an empty name, -ENAMETOOLONG when the limit filled without a NUL.
inline int name_copy_result(long copied, long limit)
{
	if (copied < 0)
		return (int)copied;
	if (copied == 0)
		return -ENOENT;
	if (copied >= limit)
		return -ENAMETOOLONG;
	return 0;
}

// The access mask open checks for its flag argument (the access mode plus one, O_TRUNC adding
// write): read 4, write 2, both 6.
inline int open_access_mask(int flag)
{
	static constexpr int masks[4] = {0, 4, 2, 6};
	return masks[flag & 3];
}

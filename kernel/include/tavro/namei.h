// Path lookup's state: the position of one walk with the references it holds, and the last
// component it stopped at. Owned by the caller, normally on its stack.
#pragma once

#include <tavro/dcache.h>
#include <tavro/types.h>

struct vfsmount;

// Lookup flags.
#define LOOKUP_FOLLOW 1     // follow a trailing symbolic link
#define LOOKUP_DIRECTORY 2  // the result must be a directory
#define LOOKUP_CONTINUE 4   // passed to revalidate for components that are not the last
#define LOOKUP_POSITIVE 8   // the result must exist
#define LOOKUP_PARENT 16    // stop at the parent of the last component
#define LOOKUP_NOALT 32     // do not use the alternate root

// lookup_state.last_type.
enum { LAST_NORM = 0, LAST_ROOT = 1, LAST_DOT = 2, LAST_DOTDOT = 3, LAST_BIND = 4 };

struct lookup_state {
	struct dentry *dentry; // the position; one reference
	vfsmount *mnt;       // its mount; one reference
	hashed_name last;    // the last component, pointing into the walked name
	u32 flags;           // LOOKUP_*
	s32 last_type;       // LAST_*
};

// Stand-ins for what the region code needs of the caches, which do not count it yet: the unused
// dentries and inodes counted for the overcommit check (none).
//
// Ordinary definitions: the real code's definitions clash with them at link time. The work that
// builds the real code deletes the stand-in.
#include <tavro/mm_file.h>
#include <tavro/stubs.h>

unsigned long unused_dentry_pages()
{
	return 0;
}

unsigned long unused_inode_pages()
{
	return 0;
}

// Figure of the open path: an open and a close of a three-component name whose dentries and
// inodes are all cached, on the test-only filesystem (names from kernel memory).
#include "kbench.h"
#include "namefs_fixture.h"

#include <abi/fcntl.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/namei.h>

KBENCH(open_close_three_components_warm)
{
	namespace_fixture ns;
	sys_mkdir("/usr", 0755);
	sys_mkdir("/usr/lib", 0755);
	sys_mknod("/usr/lib/libc.so", S_IFREG | 0644, 0);
	// The first round warms the caches; a name that cannot be opened gives the figure 0.
	long fd = sys_open("/usr/lib/libc.so", O_RDONLY, 0);
	if (fd < 0)
		return 0;
	sys_close((unsigned)fd);
	return kbench_calls(256, [] { sys_close((unsigned)sys_open("/usr/lib/libc.so", O_RDONLY, 0)); });
}

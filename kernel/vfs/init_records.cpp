// The boot task's descriptor table and filesystem context. Every kernel thread started with the
// sharing flags holds a reference on them; they are never freed.
#include <tavro/dcache.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/mount.h>
#include <tavro/namei.h>
#include <tavro/seq_file.h>

files_struct init_files = {
	1,                      // count
	NR_OPEN_DEFAULT,        // max_fds
	NR_FDSET_DEFAULT,       // max_fdset
	0,                      // next_fd
	init_files.fd_array,
	&init_files.close_on_exec_init,
	&init_files.open_fds_init,
	{},
	{},
	{},
};

fs_struct init_fs = {1, 0022, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

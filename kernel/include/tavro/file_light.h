// The descriptor lookup of a system call that uses a file only for its own length (read,
// write and their vectored forms): no reference taken when no other task can close it.
#pragma once

#include <tavro/file.h>
#include <tavro/task.h>

// The file of descriptor fd of the current task, or null as for fget. A table that no other
// task shares (count 1) can lose a descriptor only through this task, which is busy in the
// call: the table's reference keeps the file for the call's length, so none is taken and
// *counted is false. A shared table (threads, or another task looking at it) takes one as
// fget does, *counted true. Give the file back with fput_light and that flag.
inline file *fget_light(unsigned fd, bool *counted)
{
	files_struct *files = current->files;
	if (!files) {
		*counted = true;
		return nullptr;
	}
	// fget's lookup in place: the count changes in process context only, so neither path
	// masks interrupts, and the shared path saves the call.
	bool shared = files->count != 1;
	*counted = shared;
	file *f = fd < (unsigned)files->max_fds ? files->fd[fd] : nullptr;
	if (f && shared)
		f->f_count++;
	return f;
}

inline void fput_light(file *f, bool counted)
{
	if (counted)
		fput(f);
}

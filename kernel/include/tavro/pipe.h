// Pipes and FIFOs: the one-page ring buffer hung off an inode, the operation tables of its read,
// write and read-write ends, the pipe call's two descriptors and the open of a named pipe.
#pragma once

#include <tavro/fs.h>
#include <tavro/types.h>
#include <tavro/wait.h>

struct file;
struct vfsmount;

#define PIPE_SIZE 4096 // the buffer, and the largest write that is never interleaved
#define PIPEFS_MAGIC 0x50495045

// The state of one pipe (kmalloc'd, i_pipe of its inode). Every change is made under the inode's
// semaphore; poll reads the counts without it.
struct pipe_state {
	wait_queue wait;       // readers, writers and FIFO openers waiting for data, room or a partner
	char *base;            // the one page of data
	u32 len;               // bytes in the buffer
	u32 start;             // offset of the first byte (0..4095)
	u32 readers;           // open read ends
	u32 writers;           // open write ends
	u32 waiting_readers;   // readers asleep in a read
	u32 waiting_writers;   // writers asleep in a write
	u32 r_counter;         // one more at every FIFO open for reading (starts at 1)
	u32 w_counter;         // one more at every FIFO open for writing (starts at 1)
};
#ifndef TAVRO_HOST_TEST
static_assert(sizeof(pipe_state) == 44);
#endif

inline u32 pipe_free(const pipe_state *p)
{
	return PIPE_SIZE - p->len;
}
// Offset of the end of the data.
inline u32 pipe_end(const pipe_state *p)
{
	return (p->start + p->len) & (PIPE_SIZE - 1);
}

extern const file_operations read_pipe_fops, write_pipe_fops, rdwr_pipe_fops;
extern const file_operations read_fifo_fops, write_fifo_fops, rdwr_fifo_fops;
// The operations of a FIFO inode before it is open: only open (fifo_open).
extern const file_operations def_fifo_fops;
extern vfsmount *pipe_mnt;

// Sleeps on the pipe's queue with the inode semaphore released, and takes it back.
void pipe_wait(inode *i);
// A fresh empty pipe for inode i (null when memory is short).
inode *pipe_new(inode *i);
// Frees the buffer and the record and clears the inode's pipe pointer.
void free_pipe_state(inode *i);
// Drops r readers and w writers; the last of them frees the pipe.
int pipe_release(inode *i, int r, int w);
int fifo_open(inode *i, file *f);

// The pipe call: fd[0] the read end, fd[1] the write end; 0 or -errno.
int do_pipe(int *fd);
int init_pipe_fs();

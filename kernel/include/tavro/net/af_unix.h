// Unix-domain sockets: the per-sock area inside the sock's protinfo, the bound-name record shared
// between a listener and its accepted connections, and the Unix fields of a buffer's control block.
#pragma once

#include <abi/un.h>
#include <tavro/semaphore.h>
#include <tavro/types.h>
#include <tavro/wait.h>

struct dentry;
struct file;
struct sock;
struct vfsmount;
struct scm_fp;

// The longest Unix address: u16 family, then UNIX_PATH_MAX path bytes.
#define UNIX_ADDR_MAX (2 + UNIX_PATH_MAX)

// The name a socket is bound to. Shared by reference (a listener and the connections accepted on
// it); freed when refcount reaches 0.
struct unix_bound_name {
	s32 refcount;
	s32 length; // bytes of name, the family included
	u32 hash;   // UNIX_HASH_SIZE for a filesystem name; else the chain (checksum fold ^ type)
	u8 name[];  // u16 family 1, then the path bytes as bound
};

// The table: chains 0..255 for bound sockets, chain 256 for every socket without a name.
#define UNIX_HASH_SIZE 256

// gc_link values besides a sock on the collector's stack.
#define UNIX_GC_UNMARKED reinterpret_cast<struct sock *>(-3L)
#define UNIX_GC_EMPTY reinterpret_cast<struct sock *>(-1L)

// Per-sock Unix area.
struct af_unix {
	unix_bound_name *addr; // none when unnamed
	struct dentry *dentry; // a filesystem name's node (one reference)
	struct vfsmount *mnt;  // its mount (one reference)
	// Serialises binding and automatic naming of this socket, and stream readers.
	semaphore io_sem;
	sock **list;        // the table chain the sock is on, or none
	sock *gc_link;      // the collector's mark and stack link
	s32 inflight;       // references to this socket's file inside queued buffers; -1 embryo
	wait_queue room_wait; // senders waiting for room in our queue, connectors for our backlog
};

// The Unix fields of a buffer's control block.
struct unix_buffer_info {
	s32 creds[3]; // the sender's pid, uid, gid
	scm_fp *fp;   // the files the buffer carries, or none
};

// Socket counts and the datagram-queue default (net/unix/max_dgram_qlen).
extern int sysctl_unix_max_dgram_qlen;

// The in-flight accounting of passed files and the collector.
void unix_inflight(file *fp);
void unix_notinflight(file *fp);
void unix_gc();
extern s32 unix_tot_inflight;

void unix_sysctl_register();
void unix_sysctl_unregister();

int af_unix_init();

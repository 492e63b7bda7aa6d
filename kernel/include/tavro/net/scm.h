// Control messages of sendmsg and recvmsg: the per-call state a send's control area is parsed
// into (passed files, claimed credentials), and the routines that append control messages to a
// receive and install passed files in the receiver.
#pragma once

#include <abi/socket.h>
#include <tavro/types.h>

struct file;
struct msg_header;
struct socket;

// A list of passed files, one kmalloc block; each file holds one reference.
struct scm_fp {
	s32 count;
	struct file *fp[SCM_MAX_FD];
};

// The control state of one send or receive. On send: the sender's credentials (the task's,
// unless a credentials message claimed others) and the files it passes. On receive: what the
// family delivers with the data.
struct scm_data {
	ucred creds;
	scm_fp *fp;
};

// A control message inside a kernel copy of a control area.
struct cmsg {
	u32 cmsg_len;
	s32 cmsg_level;
	s32 cmsg_type;
};
static_assert(sizeof(cmsg) == sizeof(cmsghdr));

// Parses a send's control area (a kernel copy) into scm; 0 or -errno, with nothing held on
// failure.
int __scm_send(socket *sock, msg_header *msg, scm_data *scm);
// Takes the files one rights message names into *fplp; the number added, or -errno.
int scm_fp_copy(cmsg *cm, scm_fp **fplp);
// Releases the file list, if any.
void __scm_destroy(scm_data *scm);
inline void scm_destroy(scm_data *scm)
{
	if (scm && scm->fp)
		__scm_destroy(scm);
}
// A second owner of a list, with a new reference on every file; null without a list or memory.
scm_fp *scm_fp_dup(const scm_fp *fpl);
// Appends one control message to a receive's user control area; 0 or -EFAULT.
int put_cmsg(msg_header *msg, int level, int type, int len, const void *data);
// Installs the received files as new descriptors, reports them in a rights message and
// releases the list.
void scm_detach_fds(msg_header *msg, scm_data *scm);

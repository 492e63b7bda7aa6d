// Control messages: parsing a send's control area into passed files and claimed credentials,
// releasing and duplicating file lists, appending a control message to a receive, and
// installing passed files in the receiver.
#include <abi/socket.h>
#include <asm/uaccess.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/net/net.h>
#include <tavro/net/scm.h>
#include <tavro/sched.h>
#include <tavro/slab.h>
#include <tavro/string.h>
#include <tavro/task.h>
#include <tavro/user.h>

namespace {

// Credentials may only be claimed as the sender's own ids, unless it may change them.
int scm_check_creds(const ucred *creds)
{
	if ((creds->pid == current->pid || capable(CAP_SYS_ADMIN)) &&
	    ((creds->uid == current->uid || creds->uid == current->euid ||
	      creds->uid == current->suid) ||
	     capable(CAP_SETUID)) &&
	    ((creds->gid == current->gid || creds->gid == current->egid ||
	      creds->gid == current->sgid) ||
	     capable(CAP_SETGID)))
		return 0;
	return -EPERM;
}

u8 *cmsg_data(cmsg *cm)
{
	return reinterpret_cast<u8 *>(cm) + CMSG_HDRLEN;
}

} // namespace

int scm_fp_copy(cmsg *cm, scm_fp **fplp)
{
	// Whole descriptors only; a remainder is ignored.
	int num = (int)((cm->cmsg_len - CMSG_HDRLEN) / sizeof(int));
	if (num <= 0)
		return 0;
	if (num > SCM_MAX_FD)
		return -EINVAL;
	scm_fp *fpl = *fplp;
	if (!fpl) {
		fpl = static_cast<scm_fp *>(kmalloc(sizeof(scm_fp), gfp_kernel));
		if (!fpl)
			return -ENOMEM;
		*fplp = fpl;
		fpl->count = 0;
	}
	if (fpl->count + num > SCM_MAX_FD)
		return -EINVAL;

	// Files taken before a bad descriptor stay in the list: the caller's clean-up drops them.
	const u8 *fdp = cmsg_data(cm);
	for (int i = 0; i < num; i++) {
		int fd;
		memcpy(&fd, fdp + 4 * i, sizeof(fd));
		file *f = fd < 0 ? nullptr : fget((unsigned)fd);
		if (!f)
			return -EBADF;
		fpl->fp[fpl->count++] = f;
	}
	return num;
}

void __scm_destroy(scm_data *scm)
{
	scm_fp *fpl = scm->fp;
	if (!fpl)
		return;
	scm->fp = nullptr;
	for (int i = fpl->count - 1; i >= 0; i--)
		fput(fpl->fp[i]);
	kfree(fpl);
}

int __scm_send(socket *, msg_header *msg, scm_data *scm)
{
	u8 *base = static_cast<u8 *>(msg->msg_control);
	u32 clen = msg->msg_controllen;
	int err = 0;
	for (u32 off = 0; clen >= CMSG_HDRLEN && off <= clen - CMSG_HDRLEN;) {
		cmsg *cm = reinterpret_cast<cmsg *>(base + off);
		err = -EINVAL;
		if (cm->cmsg_len < CMSG_HDRLEN || cm->cmsg_len > clen - off)
			goto error;
		// Other levels are the protocol's.
		if (cm->cmsg_level == SOL_SOCKET) {
			switch (cm->cmsg_type) {
			case SCM_RIGHTS:
				err = scm_fp_copy(cm, &scm->fp);
				if (err < 0)
					goto error;
				break;
			case SCM_CREDENTIALS:
				if (cm->cmsg_len != CMSG_LEN(sizeof(ucred)))
					goto error;
				memcpy(&scm->creds, cmsg_data(cm), sizeof(ucred));
				err = scm_check_creds(&scm->creds);
				if (err)
					goto error;
				break;
			default:
				goto error;
			}
		}
		off += CMSG_ALIGN(cm->cmsg_len);
	}
	if (scm->fp && scm->fp->count == 0) {
		kfree(scm->fp);
		scm->fp = nullptr;
	}
	return 0;

error:
	__scm_destroy(scm);
	return err;
}

scm_fp *scm_fp_dup(const scm_fp *fpl)
{
	if (!fpl)
		return nullptr;
	scm_fp *n = static_cast<scm_fp *>(kmalloc(sizeof(scm_fp), gfp_kernel));
	if (!n)
		return nullptr;
	for (int i = 0; i < fpl->count; i++)
		get_file(fpl->fp[i]);
	memcpy(n, fpl, sizeof(*fpl));
	return n;
}

int put_cmsg(msg_header *msg, int level, int type, int len, const void *data)
{
	unsigned long cm = reinterpret_cast<unsigned long>(msg->msg_control);
	if (!cm || msg->msg_controllen < CMSG_HDRLEN) {
		msg->msg_flags |= MSG_CTRUNC;
		return 0;
	}
	u32 cmlen = CMSG_LEN((u32)len);
	if (msg->msg_controllen < cmlen) {
		msg->msg_flags |= MSG_CTRUNC;
		cmlen = msg->msg_controllen;
	}
	cmsghdr h = {cmlen, level, type};
	if (copy_to_user(user_ptr<void>(cm), &h, sizeof(h)))
		return -EFAULT;
	if (copy_to_user(user_ptr<void>(cm + CMSG_HDRLEN), data, cmlen - CMSG_HDRLEN))
		return -EFAULT;
	cmlen = CMSG_SPACE((u32)len);
	if (cmlen > msg->msg_controllen)
		cmlen = msg->msg_controllen;
	msg->msg_control = reinterpret_cast<void *>(cm + cmlen);
	msg->msg_controllen -= cmlen;
	return 0;
}

void scm_detach_fds(msg_header *msg, scm_data *scm)
{
	scm_fp *fpl = scm->fp;
	unsigned long cm = reinterpret_cast<unsigned long>(msg->msg_control);
	int room = msg->msg_controllen > CMSG_HDRLEN
			   ? (int)((msg->msg_controllen - CMSG_HDRLEN) / sizeof(int))
			   : 0;
	int n = room < fpl->count ? room : fpl->count;

	// Every descriptor is reserved and reported before any file is installed, so that a
	// failure on the way (no free descriptor, a fault writing the message) gives every
	// reservation back and leaves the receiver's table as it was.
	int stack_fds[16];
	int *fds = stack_fds;
	if (n > 16)
		fds = static_cast<int *>(kmalloc(sizeof(int) * (size_t)n, gfp_kernel));
	int got = 0;
	bool failed = !fds;
	for (; !failed && got < n; got++) {
		int fd = get_unused_fd();
		if (fd < 0) {
			failed = true;
			break;
		}
		fds[got] = fd;
	}
	if (!failed && got) {
		u32 cmlen = CMSG_LEN(sizeof(int) * (u32)got);
		cmsghdr h = {cmlen, SOL_SOCKET, SCM_RIGHTS};
		if (copy_to_user(user_ptr<void>(cm + CMSG_HDRLEN), fds, sizeof(int) * (size_t)got) ||
		    copy_to_user(user_ptr<void>(cm), &h, sizeof(h)))
			failed = true;
	}
	if (failed) {
		for (int i = 0; i < got; i++)
			put_unused_fd((unsigned)fds[i]);
		got = 0;
	} else if (got) {
		for (int i = 0; i < got; i++) {
			get_file(fpl->fp[i]);
			fd_install((unsigned)fds[i], fpl->fp[i]);
		}
		u32 cmlen = CMSG_LEN(sizeof(int) * (u32)got);
		msg->msg_control = reinterpret_cast<void *>(cm + cmlen);
		msg->msg_controllen -= cmlen;
	}
	if (fds && fds != stack_fds)
		kfree(fds);

	if (got < fpl->count)
		msg->msg_flags |= MSG_CTRUNC;
	// Installed files keep the references taken above; the rest are closed with the list.
	__scm_destroy(scm);
}

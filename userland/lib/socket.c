/* The helpers of <sys/socket.h> that are more than a macro. */
#include <sys/socket.h>

/* The message after cmsg in the control area, or null when its header would not fit. */
struct cmsghdr *__cmsg_nxthdr(const struct msghdr *mhdr, const struct cmsghdr *cmsg)
{
	if (cmsg->cmsg_len < CMSG_HDRLEN)
		return 0;
	unsigned char *start = mhdr->msg_control;
	unsigned char *next = (unsigned char *)cmsg + CMSG_ALIGN(cmsg->cmsg_len);
	if (next + CMSG_HDRLEN > start + mhdr->msg_controllen || next < start)
		return 0;
	return (struct cmsghdr *)next;
}

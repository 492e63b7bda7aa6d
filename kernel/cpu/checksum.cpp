// The checksumming copies, built on csum_partial and the user-copy routine.
#include <asm/checksum.h>
#include <asm/uaccess.h>
#include <tavro/errno.h>
#include <tavro/string.h>

u32 csum_partial_copy(const void *src, void *dst, int len, u32 sum)
{
	sum = csum_partial(src, len, sum);
	memcpy(dst, src, len);
	return sum;
}

// The destination is always fully written (zeros where the user memory could not be read),
// so the sum is that of what the caller's buffer holds.
u32 csum_partial_copy_from_user(unsigned long src, void *dst, int len, u32 sum, int *err_ptr)
{
	unsigned long missing = len;
	if (access_ok(user_ptr<const void>(src), len))
		missing = __copy_user(dst, (const void *)src, len);
	if (missing) {
		memset((char *)dst + len - missing, 0, missing);
		*err_ptr = -EFAULT;
	}
	return csum_partial(dst, len, sum);
}

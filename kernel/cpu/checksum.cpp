// The checksumming copy from user memory: the range check around the assembly copy that sums
// as it copies (csum_partial.S).
#include <asm/checksum.h>
#include <asm/uaccess.h>
#include <tavro/errno.h>
#include <tavro/string.h>

// The destination is always fully written (zeros where the user memory could not be read),
// so the sum is that of what the caller's buffer holds.
u32 csum_partial_copy_from_user(unsigned long src, void *dst, int len, u32 sum, int *err_ptr)
{
	if (access_ok(user_ptr<const void>(src), len))
		return __csum_partial_copy_user((const void *)src, dst, len, sum, err_ptr);
	memset(dst, 0, len);
	*err_ptr = -EFAULT;
	return csum_partial(dst, len, sum);
}

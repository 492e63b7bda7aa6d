// Single accesses to user memory in a host test build: get_user, put_user and strncpy_from_user
// over the harness's block copies (host_kernel.h: user memory is host memory up to an unmapped
// point). Pre-included, after host_prelude.h, into kernel sources that make such accesses
// (host_kernel_user_code in CMakeLists.txt here); the device build has its own in asm/uaccess.h.
#pragma once

#include <asm/uaccess.h>

// As on the device: 0, or -EFAULT with 0 as the loaded value.
template <class T> inline int get_user(T &x, user_ptr<const T> p)
{
	if (copy_from_user(&x, p, sizeof(T))) {
		x = 0;
		return -EFAULT;
	}
	return 0;
}
template <class T> inline int get_user(T &x, user_ptr<T> p)
{
	return get_user(x, user_ptr<const T>(p));
}
template <class T> inline int put_user(T x, user_ptr<T> p)
{
	return copy_to_user(p, &x, sizeof(T)) ? -EFAULT : 0;
}

// Bytes copied before the NUL (count when there is none within it), or -EFAULT.
long strncpy_from_user(char *to, user_ptr<const char> from, long count);

// The raw-pointer copies that code written before user_ptr calls (the syslog call): the same
// range check and fault-safe copy as the user_ptr forms.
#include <asm/uaccess.h>

unsigned long copy_to_user(void *to, const void *from, unsigned long n)
{
	return copy_to_user(user_ptr<void>(to), from, n);
}

unsigned long copy_from_user(void *to, const void *from, unsigned long n)
{
	return copy_from_user(to, user_ptr<const void>(from), n);
}

// The write check of a plain-pointer user buffer (the syslog call's), against the current limit.
bool access_ok_write(const void *addr, unsigned long n)
{
	return __access_ok(get_fs(), (u32)(unsigned long)addr, (u32)n);
}

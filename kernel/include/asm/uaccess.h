// Access to user memory. Kernel code reaches user memory directly, after the range check
// below, through routines whose every user access has an exception-table entry: a fault on a
// user address resumes at the routine's continuation instead of raising an oops.
//
// - A single value (get_user, put_user) yields 0, or -EFAULT (with 0 as the loaded value) when
//   the check refuses the address or the access faults.
// - Block routines return the number of bytes not done: 0 on success, the whole length when
//   the check refuses the range. A faulting copy from user memory zeroes the rest of the
//   kernel buffer.
//
// User addresses travel as user_ptr<T>, which cannot be dereferenced: the only way in is
// through these routines.
#pragma once

#include <asm/processor.h>
#include <tavro/errno.h>
#include <tavro/types.h>

// --- the pointer type ---------------------------------------------------------------------

namespace uaccess_detail {
template <class T> struct elem_size {
	static constexpr unsigned long value = sizeof(T);
};
template <> struct elem_size<void> {
	static constexpr unsigned long value = 1;
};
template <> struct elem_size<const void> {
	static constexpr unsigned long value = 1;
};
// Only declared: a call to it compiles when From * converts to To * implicitly.
template <class To> void accepts_pointer(To *);
} // namespace uaccess_detail

template <class T> class user_ptr {
public:
	constexpr user_ptr() : addr_(0) {}
	constexpr explicit user_ptr(unsigned long addr) : addr_(addr) {}
	explicit user_ptr(T *p) : addr_(reinterpret_cast<unsigned long>(p)) {}
	// A user_ptr<T> converts to user_ptr<const T> and to user_ptr<void>.
	template <class U>
	user_ptr(user_ptr<U> o)
		requires(requires(U *u) { uaccess_detail::accepts_pointer<T>(u); })
		: addr_(o.addr())
	{
	}

	constexpr unsigned long addr() const { return addr_; }
	explicit operator bool() const { return addr_ != 0; }
	template <class U> user_ptr<U> cast() const { return user_ptr<U>(addr_); }

	user_ptr operator+(long n) const
	{
		return user_ptr(addr_ + n * uaccess_detail::elem_size<T>::value);
	}
	user_ptr operator-(long n) const
	{
		return user_ptr(addr_ - n * uaccess_detail::elem_size<T>::value);
	}
	user_ptr &operator+=(long n) { return *this = *this + n; }
	bool operator==(const user_ptr &o) const { return addr_ == o.addr_; }

private:
	unsigned long addr_;
};

// --- the range check ------------------------------------------------------------------------

// An access of `size` bytes at `addr` is allowed when (limit AND (addr OR addr + size OR size))
// has its sign bit clear: with the user limit (all ones) any range touching 0x80000000 or above,
// or a size of 2 GiB or more, is refused; with the kernel limit (0) everything passes.
constexpr bool __access_ok(u32 limit, u32 addr, u32 size)
{
	return (s32)(limit & (addr | (addr + size) | size)) >= 0;
}

#ifndef TAVRO_HOST_TEST
#include <tavro/task.h>

inline mm_segment_t get_fs()
{
	return current->thread.current_ds;
}
inline void set_fs(mm_segment_t limit)
{
	current->thread.current_ds = limit;
}

template <class T> inline bool access_ok(user_ptr<T> p, unsigned long size)
{
	return __access_ok(get_fs(), p.addr(), size);
}

// --- the assembly routines ----------------------------------------------------------------

extern "C" {
// Each returns the number of bytes it could not do (0 on success).
unsigned long __copy_user(void *to, const void *from, unsigned long n);
unsigned long __bzero(void *to, u32 fill, unsigned long n);
// Bytes copied before the NUL (count when there is none), or -EFAULT.
long __strncpy_from_user_asm(char *to, unsigned long from, long count);
// Length with the NUL; maximum + 1 when there is none within it; 0 on a fault or a refused
// address.
long __strnlen_user_asm(unsigned long s, long maximum);
long __strnlen_user_nocheck_asm(unsigned long s, long maximum);
// Single accesses: the value in the low word, 0 or -EFAULT in the high word.
u64 __get_user_1(unsigned long addr);
u64 __get_user_2(unsigned long addr);
u64 __get_user_4(unsigned long addr);
// 0 or -EFAULT.
int __put_user_1(unsigned long addr, u32 value);
int __put_user_2(unsigned long addr, u32 value);
int __put_user_4(unsigned long addr, u32 value);
}

namespace uaccess_detail {
template <unsigned long N> inline u64 get_word(unsigned long addr)
{
	static_assert(N == 1 || N == 2 || N == 4, "get_user of 1, 2 or 4 bytes");
	if constexpr (N == 1)
		return __get_user_1(addr);
	else if constexpr (N == 2)
		return __get_user_2(addr);
	else
		return __get_user_4(addr);
}
template <unsigned long N> inline int put_word(unsigned long addr, u32 v)
{
	static_assert(N == 1 || N == 2 || N == 4, "put_user of 1, 2 or 4 bytes");
	if constexpr (N == 1)
		return __put_user_1(addr, v);
	else if constexpr (N == 2)
		return __put_user_2(addr, v);
	else
		return __put_user_4(addr, v);
}
} // namespace uaccess_detail

// Without the range check (the caller has done it).
template <class T> inline int __get_user(T &x, user_ptr<const T> p)
{
	u64 r = uaccess_detail::get_word<sizeof(T)>(p.addr());
	x = (T)(u32)r;
	return (int)(r >> 32);
}
template <class T> inline int __put_user(T x, user_ptr<T> p)
{
	return uaccess_detail::put_word<sizeof(T)>(p.addr(), (u32)x);
}

template <class T> inline int get_user(T &x, user_ptr<const T> p)
{
	if (!access_ok(p, sizeof(T))) {
		x = 0;
		return -EFAULT;
	}
	return __get_user(x, p);
}
template <class T> inline int get_user(T &x, user_ptr<T> p)
{
	return get_user(x, user_ptr<const T>(p));
}
template <class T> inline int put_user(T x, user_ptr<T> p)
{
	if (!access_ok(p, sizeof(T)))
		return -EFAULT;
	return __put_user(x, p);
}

inline unsigned long __copy_from_user(void *to, user_ptr<const void> from, unsigned long n)
{
	return __copy_user(to, (const void *)from.addr(), n);
}
inline unsigned long __copy_to_user(user_ptr<void> to, const void *from, unsigned long n)
{
	return __copy_user((void *)to.addr(), from, n);
}
inline unsigned long copy_from_user(void *to, user_ptr<const void> from, unsigned long n)
{
	if (!access_ok(from, n))
		return n;
	return __copy_from_user(to, from, n);
}
inline unsigned long copy_to_user(user_ptr<void> to, const void *from, unsigned long n)
{
	if (!access_ok(to, n))
		return n;
	return __copy_to_user(to, from, n);
}
inline unsigned long __clear_user(user_ptr<void> to, unsigned long n)
{
	return __bzero((void *)to.addr(), 0, n);
}
inline unsigned long clear_user(user_ptr<void> to, unsigned long n)
{
	if (!access_ok(to, n))
		return n;
	return __clear_user(to, n);
}
inline long strncpy_from_user(char *to, user_ptr<const char> from, long count)
{
	return __strncpy_from_user_asm(to, from.addr(), count);
}
inline long strnlen_user(user_ptr<const char> s, long maximum)
{
	return __strnlen_user_asm(s.addr(), maximum);
}
#else
// The host test builds have neither the current task's limit nor the assembly routines: the
// test harness defines the checked block forms over host memory.
bool access_ok(user_ptr<const void> p, unsigned long size);
unsigned long copy_from_user(void *to, user_ptr<const void> from, unsigned long n);
unsigned long copy_to_user(user_ptr<void> to, const void *from, unsigned long n);
#endif

// --- the exception table --------------------------------------------------------------------

// {faulting instruction, continuation}, sorted by the first member, between
// __start___ex_table and __stop___ex_table.
struct exception_table_entry {
	u32 insn;
	u32 nextinsn;
};
static_assert(sizeof(exception_table_entry) == 8);

// Binary search of [first, last]: the continuation of `addr`, or 0.
u32 search_one_table(const exception_table_entry *first, const exception_table_entry *last,
		     u32 addr);
// The same over the kernel's table.
u32 search_exception_table(u32 addr);

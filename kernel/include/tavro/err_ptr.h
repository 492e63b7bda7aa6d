// Error codes carried in pointer results: a function that returns a pointer may return
// err_ptr<T>(-ENOMEM) instead, a value from -999 to -1 (0xfffffc19 upwards), which no object
// address reaches.
#pragma once

#include <tavro/types.h>

constexpr long max_errno = 999;

template <typename T>
inline T *err_ptr(long error)
{
	return reinterpret_cast<T *>(error);
}

inline bool is_err(const void *p)
{
	return reinterpret_cast<unsigned long>(p) >= static_cast<unsigned long>(-max_errno);
}

// The negative error code held in p (only meaningful when is_err(p)).
inline long ptr_err(const void *p)
{
	return reinterpret_cast<long>(p);
}

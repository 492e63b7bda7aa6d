// Boot-option helpers: integer lists ("1,2,3") and byte counts with K, M or G suffixes.
#include <tavro/kernel.h>

// Walks a cursor through option text: get_options repeats get_option until the array is full, a
// number is missing or no comma follows.
KERNEL_NAMESPACE_BEGIN

int get_option(char **str, int *pint)
{
	char *cur = *str;
	if (!cur || !*cur)
		return 0;
	char *end;
	int value = simple_strtol(cur, &end, 0);
	if (end == cur)
		return 0;
	*pint = value;
	*str = end;
	if (**str == ',') {
		(*str)++;
		return 2;
	}
	return 1;
}

char *get_options(const char *str, int nints, int *ints)
{
	char *cur = (char *)str;
	int i = 1;
	while (i < nints) {
		int res = get_option(&cur, ints + i);
		if (res == 0)
			break;
		i++;
		if (res == 1)
			break;
	}
	// Slot 0 holds the count, so at most nints - 1 values fit: "3,4" gives 2, 3, 4.
	ints[0] = i - 1;
	return cur;
}

u64 memparse(const char *ptr, char **retptr)
{
	char *end;
	u64 ret = simple_strtoull(ptr, &end, 0);
	switch (*end) {
	case 'G':
	case 'g':
		// Falls through all three shifts, so "1G" becomes 1 << 30.
		ret <<= 10;
		[[fallthrough]];
	case 'M':
	case 'm':
		ret <<= 10;
		[[fallthrough]];
	case 'K':
	case 'k':
		ret <<= 10;
		end++;
		break;
	default:
		break;
	}
	if (retptr)
		*retptr = end;
	return ret;
}

KERNEL_NAMESPACE_END

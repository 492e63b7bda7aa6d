// The exception table: {faulting instruction, continuation} pairs sorted by instruction, where
// a faulting access to user memory continues instead of raising an oops.
#include <asm/uaccess.h>

#ifndef TAVRO_HOST_TEST
extern "C" const exception_table_entry __start___ex_table[], __stop___ex_table[];
#endif

// Binary search by the signed difference of the instruction addresses.
u32 search_one_table(const exception_table_entry *first, const exception_table_entry *last,
		     u32 addr)
{
	while (first <= last) {
		const exception_table_entry *mid = first + (last - first) / 2;
		s32 diff = (s32)(mid->insn - addr);
		if (diff == 0)
			return mid->nextinsn;
		if (diff < 0)
			first = mid + 1;
		else
			last = mid - 1;
	}
	return 0;
}

#ifndef TAVRO_HOST_TEST
u32 search_exception_table(u32 addr)
{
	return search_one_table(__start___ex_table, __stop___ex_table - 1, addr);
}
#endif

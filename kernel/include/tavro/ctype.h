// Character classes of 8-bit text as in the C locale: bytes 128-255 belong to no class.
#pragma once

#include <tavro/types.h>

// Each test masks one table byte picked by the character's low eight bits, and the case converters
// build on those tests.
KERNEL_NAMESPACE_BEGIN

enum : u8 {
	CT_UPPER = 0x01,
	CT_LOWER = 0x02,
	CT_DIGIT = 0x04,
	CT_SPACE = 0x08,
	CT_XDIGIT = 0x10,
};

struct ctype_classes {
	u8 of[256];
};
extern const ctype_classes ctype_table;

// The cast bounds the index: a negative char such as -1 reads entry 255, which has no class.
inline bool isdigit(int c) { return ctype_table.of[(u8)c] & CT_DIGIT; }
// Either bit suffices, so the table may mark 0-9 with CT_DIGIT alone.
inline bool isxdigit(int c) { return ctype_table.of[(u8)c] & (CT_DIGIT | CT_XDIGIT); }
inline bool isspace(int c) { return ctype_table.of[(u8)c] & CT_SPACE; }
inline bool isupper(int c) { return ctype_table.of[(u8)c] & CT_UPPER; }
inline bool islower(int c) { return ctype_table.of[(u8)c] & CT_LOWER; }
inline bool isalpha(int c) { return ctype_table.of[(u8)c] & (CT_UPPER | CT_LOWER); }
inline bool isalnum(int c) { return ctype_table.of[(u8)c] & (CT_UPPER | CT_LOWER | CT_DIGIT); }
// 'b' gives 98 - 97 + 65 = 66, 'B'; a digit comes back unchanged.
inline int toupper(int c) { return islower(c) ? c - 'a' + 'A' : c; }
inline int tolower(int c) { return isupper(c) ? c - 'A' + 'a' : c; }

KERNEL_NAMESPACE_END

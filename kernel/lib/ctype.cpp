// The kernel's character-class table (C locale), built at compile time.
#include <tavro/ctype.h>

// Gives each of the 256 character codes a mask of class bits; codes above 127 match no range and
// stay 0.
KERNEL_NAMESPACE_BEGIN

namespace {
constexpr ctype_classes build_classes()
{
	ctype_classes t{};
	for (int c = 0; c < 256; ++c) {
		u8 k = 0;
		if (c >= 'A' && c <= 'Z')
			k |= CT_UPPER;
		if (c >= 'a' && c <= 'z')
			k |= CT_LOWER;
		if (c >= '0' && c <= '9')
			k |= CT_DIGIT;
		// Letters only: '7' gets CT_DIGIT alone, 'a' both CT_LOWER and CT_XDIGIT.
		if ((c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))
			k |= CT_XDIGIT;
		if (c == ' ' || (c >= '\t' && c <= '\r'))
			k |= CT_SPACE;
		t.of[c] = k;
	}
	return t;
}
} // namespace

constinit const ctype_classes ctype_table = build_classes();

KERNEL_NAMESPACE_END

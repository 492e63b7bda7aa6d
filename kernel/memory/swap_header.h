// The swap header in the first page of a swap area, in its two formats, read into the slot
// bounds of the area and its use map. Pure, so that the host checks it against headers the
// host's own tools write.
#pragma once

#include <tavro/types.h>

constexpr unsigned swap_header_size = 4096;
constexpr unsigned swap_signature_offset = 4086;
// Use count of a slot that is bad or not usable (the header slot is always one).
constexpr u16 swap_map_bad = 0x8000;
// Old format: a bitmap of usable slots in the bytes before the signature.
constexpr unsigned long swap_old_max_slots = 32768;
// New format: the largest slot count and number of bad slots.
constexpr unsigned long swap_new_max_slots = 0xfffffe;
constexpr unsigned long swap_max_badpages = 637;

enum class swap_header_error {
	none,
	no_signature, // "Unable to find swap-space signature\n"
	bad_version,  // "<4>Unable to handle swap header version %d\n"
	too_many_bad, // more than 637 bad slots
	bad_slot,     // a bad slot number outside 1 .. n - 1
	empty,        // "<4>Empty swap-file\n"
	too_short,    // "<4>Swap area shorter than signature indicates\n"
};

struct swap_header_info {
	bool old_format;
	u32 version; // new format
	unsigned long lowest, highest, max, good;
	swap_header_error error;
};

namespace swap_header_detail {
inline u32 le32(const u8 *p)
{
	return p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24;
}
inline bool signature_is(const u8 *hdr, const char *sig)
{
	for (unsigned i = 0; i < 10; i++)
		if (hdr[swap_signature_offset + i] != static_cast<u8>(sig[i]))
			return false;
	return true;
}
// Old format: bit i of the bitmap marks slot i usable; the signature's own bits never are.
inline bool old_usable(const u8 *hdr, unsigned long i)
{
	if (i / 8 >= swap_signature_offset)
		return false;
	return (hdr[i / 8] >> (i % 8)) & 1;
}
} // namespace swap_header_detail

// Reads the header alone: format, slot bounds and good slots, and the refusals that come
// before the use map is made (no signature, a version other than 1, fewer than two slots, too
// many bad slots). On an error the other fields may be partly set.
inline swap_header_info swap_header_read(const u8 *hdr)
{
	using namespace swap_header_detail;
	swap_header_info info{};
	if (signature_is(hdr, "SWAP-SPACE")) {
		info.old_format = true;
		info.lowest = 0;
		info.highest = 0;
		for (unsigned long i = 1; i < swap_old_max_slots; i++) {
			if (!old_usable(hdr, i))
				continue;
			if (!info.lowest)
				info.lowest = i;
			info.highest = i;
			info.good++;
		}
		info.max = info.highest + 1;
	} else if (signature_is(hdr, "SWAPSPACE2")) {
		info.version = le32(hdr + 1024);
		if (info.version != 1) {
			info.error = swap_header_error::bad_version;
			return info;
		}
		const unsigned long n = le32(hdr + 1028);
		const unsigned long bad = le32(hdr + 1032);
		if (n < 2) {
			info.error = swap_header_error::empty;
			return info;
		}
		info.lowest = 1;
		info.max = n < swap_new_max_slots ? n : swap_new_max_slots;
		info.highest = info.max - 1;
		if (bad > swap_max_badpages) {
			info.error = swap_header_error::too_many_bad;
			return info;
		}
		info.good = n - bad - 1;
	} else {
		info.error = swap_header_error::no_signature;
		return info;
	}
	return info;
}

// The refusals that come after the use map is made and filled: a header claiming more slots
// than the area has pages (size_pages, 0 when unknown), and one with no good slot.
inline swap_header_error swap_header_check_size(const swap_header_info &info,
						unsigned long size_pages)
{
	if (size_pages && info.max > size_pages)
		return swap_header_error::too_short;
	if (!info.good)
		return swap_header_error::empty;
	return swap_header_error::none;
}

// Both steps at once: the verdict on a header for an area of size_pages pages. The map may not
// be built after an error except for bad_slot, which is found only while the map is built.
inline swap_header_info swap_header_parse(const u8 *hdr, unsigned long size_pages)
{
	swap_header_info info = swap_header_read(hdr);
	if (info.error == swap_header_error::none)
		info.error = swap_header_check_size(info, size_pages);
	return info;
}

// Fills the use map (info.max counts) of a header that parsed: 0 for usable slots, bad for the
// others and for slot 0. A bad-slot entry is bounded by the header's slot count n, not by the
// map's length (which may be capped below n): an entry outside 1 .. n - 1 is skipped and makes
// the result false once the whole list has been applied; one inside n but beyond the map is
// simply not in it.
inline bool swap_header_fill_map(const u8 *hdr, const swap_header_info &info, u16 *map)
{
	using namespace swap_header_detail;
	bool ok = true;
	if (info.old_format) {
		for (unsigned long i = 0; i < info.max; i++)
			map[i] = old_usable(hdr, i) ? 0 : swap_map_bad;
	} else {
		const unsigned long n = le32(hdr + 1028);
		const unsigned long bad = le32(hdr + 1032);
		for (unsigned long i = 0; i < info.max; i++)
			map[i] = 0;
		for (unsigned long j = 0; j < bad; j++) {
			const unsigned long s = le32(hdr + 1536 + 4 * j);
			if (s == 0 || s >= n) {
				ok = false;
				continue;
			}
			if (s < info.max)
				map[s] = swap_map_bad;
		}
	}
	map[0] = swap_map_bad;
	return ok;
}

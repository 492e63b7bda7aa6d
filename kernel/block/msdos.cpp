// The MS-DOS partition-table reader: the primary table, the chain of extended-partition links
// with its logical partitions, an old disk manager's extra entries, and the device names that
// the partition check prints.
#include "msdos.h"

#include <tavro/kernel.h>

namespace {

u32 get_le32(const u8 *p)
{
	return p[0] | p[1] << 8 | p[2] << 16 | (u32)p[3] << 24;
}

bool has_signature(const u8 *sector, int offset)
{
	return sector[offset] == 0x55 && sector[offset + 1] == 0xaa;
}

struct table_entry {
	u8 type;
	u32 start, count; // in the table's own sectors
};

table_entry entry_at(const u8 *p)
{
	return {p[MSDOS_ENTRY_TYPE], get_le32(p + MSDOS_ENTRY_START), get_le32(p + MSDOS_ENTRY_COUNT)};
}

table_entry primary_entry(const u8 *sector, int i)
{
	return entry_at(sector + MSDOS_TABLE_OFFSET + i * MSDOS_ENTRY_SIZE);
}

// One drive's scan. The next free minor is shared by the extended chain and the disk manager's
// entries: logical partitions take minors from first + 4 on, in the order they are found.
struct scan {
	const msdos_disk *disk;
	const msdos_ops *ops;
	int mask;       // the partition bits of a minor
	int next_minor;
	u32 factor;
};

bool left_drive(const scan &s)
{
	return (s.next_minor & s.mask) == 0;
}

void add_gd_partition(scan &s, int minor, u32 start, u32 count)
{
	s.ops->add_partition(s.ops->ctx, minor, start, count);
	char text[DISK_NAME_LEN + 1];
	const int major = s.disk->major;
	if ((major >= 72 && major <= 79) || (major >= 104 && major <= 111)) {
		snprintf(text, sizeof text, " p%d", minor & s.mask);
	} else {
		text[0] = ' ';
		disk_name(s.disk, minor, text + 1, sizeof text - 1);
	}
	s.ops->print(s.ops->ctx, text);
}

// Follows the chain of links of the extended partition that starts at sector `first` and is
// `first_size` sectors long, recording the data partition of each link. Only one chain is
// followed: a second extended entry in a link is not.
void extended_partition(scan &s, u32 first, u32 first_size)
{
	u32 this_sector = first, this_size = first_size;
	int loops = 0; // links followed since the last data partition
	for (;;) {
		if (++loops > MSDOS_MAX_EMPTY_LINKS || left_drive(s))
			return;
		void *handle = nullptr;
		const u8 *data = s.ops->read_sector(s.ops->ctx, this_sector, &handle);
		if (!data)
			return;
		bool done = !has_signature(data, MSDOS_SIGNATURE_OFFSET);
		for (int i = 0; i < 4 && !done; i++) {
			const table_entry e = primary_entry(data, i);
			if (!e.count || is_extended_partition(e.type))
				continue;
			// Offsets count from this link; the bounds are unsigned 32-bit sums as on
			// the device.
			const u32 offset = e.start * s.factor, length = e.count * s.factor;
			const u32 start = this_sector + offset;
			// The third and fourth entries of a link often hold garbage: they count only
			// inside both this link's extent and the extended partition.
			if (i >= 2) {
				if (offset + length > this_size)
					continue;
				if (start < first)
					continue;
				if (start + length > first + first_size)
					continue;
			}
			add_gd_partition(s, s.next_minor, start, length);
			s.next_minor++;
			loops = 0;
			if (left_drive(s))
				done = true;
		}
		if (!done) {
			done = true;
			for (int i = 0; i < 4; i++) {
				const table_entry e = primary_entry(data, i);
				if (e.count && is_extended_partition(e.type)) {
					this_sector = first + e.start * s.factor;
					this_size = e.count * s.factor;
					done = false;
					break;
				}
			}
		}
		s.ops->put_sector(s.ops->ctx, handle);
		if (done)
			return;
	}
}

// The formats that the reader recognises by a primary partition's type. Their readers are not
// part of this system: they find nothing, and the partition stays one partition.
int bsd_partition(const msdos_disk *, const msdos_ops *, int) { return 0; }
int netbsd_partition(const msdos_disk *, const msdos_ops *, int) { return 0; }
int openbsd_partition(const msdos_disk *, const msdos_ops *, int) { return 0; }
int minix_partition(const msdos_disk *, const msdos_ops *, int) { return 0; }
int unixware_partition(const msdos_disk *, const msdos_ops *, int) { return 0; }
int solaris_x86_partition(const msdos_disk *, const msdos_ops *, int) { return 0; }

struct subtype {
	u8 type;
	int (*parse)(const msdos_disk *disk, const msdos_ops *ops, int minor);
};
constexpr subtype subtypes[] = {
	{0xa5, bsd_partition},      {0xa9, netbsd_partition},   {0xa6, openbsd_partition},
	{0x81, minix_partition},    {0x63, unixware_partition}, {0x82, solaris_x86_partition},
};

} // namespace

int msdos_partition(const msdos_disk *disk, const msdos_ops *ops, int first_minor)
{
	scan s{disk, ops, (1 << disk->minor_shift) - 1, first_minor + 4,
	       disk->sector_factor ? disk->sector_factor : 1};
	void *handle = nullptr;
	const u8 *data = ops->read_sector(ops->ctx, 0, &handle);
	if (!data)
		return -1;
	if (!has_signature(data, MSDOS_SIGNATURE_OFFSET)) {
		ops->put_sector(ops->ctx, handle);
		return 0;
	}

	for (int i = 0; i < 4; i++) {
		const table_entry e = primary_entry(data, i);
		if (!e.count)
			continue;
		const u32 start = disk->first_sector + e.start * s.factor;
		const u32 count = e.count * s.factor;
		if (!is_extended_partition(e.type)) {
			add_gd_partition(s, first_minor + i, start, count);
			continue;
		}
		// The extended partition itself is recorded 2 sectors long, so that nobody writes
		// over its links as data; its chain is walked with its true size.
		add_gd_partition(s, first_minor + i, start, count > 2 ? 2 : count);
		ops->print(ops->ctx, " <");
		extended_partition(s, start, count);
		ops->print(ops->ctx, " >");
	}

	// An old disk manager's table: its entries are absolute and unscaled, one minor each.
	if (has_signature(data, DISK_MANAGER_SIGNATURE_OFFSET) && !left_drive(s)) {
		for (int i = 0; i < DISK_MANAGER_ENTRIES && !left_drive(s); i++, s.next_minor++) {
			const table_entry e = entry_at(data + DISK_MANAGER_TABLE_OFFSET - i * MSDOS_ENTRY_SIZE);
			if (e.start && e.count)
				add_gd_partition(s, s.next_minor, e.start, e.count);
		}
	}
	ops->print(ops->ctx, "\n");

	for (int i = 0; i < 4; i++) {
		const table_entry e = primary_entry(data, i);
		if (!e.count)
			continue;
		for (const subtype &t : subtypes)
			if (t.type == e.type)
				t.parse(disk, ops, first_minor + i);
	}
	ops->put_sector(ops->ctx, handle);
	return 1;
}

const char *check_partition_result_text(int result)
{
	if (result < 0)
		return " unable to read partition table\n";
	if (result == 0)
		return " unknown partition table\n";
	return "";
}

namespace {

// The IDE majors after the first, and how many units of the drive letters come before theirs.
struct ide_major {
	int major, unit_offset;
};
constexpr ide_major ide_majors[] = {
	{3, 0},   {22, 2},  {33, 4},  {34, 6},  {56, 8},
	{57, 10}, {88, 12}, {89, 14}, {90, 16}, {91, 18},
};

} // namespace

char *disk_name(const msdos_disk *disk, int minor, char *buf, size_t size)
{
	unsigned int unit = minor >> disk->minor_shift;
	const unsigned int part = minor & ((1 << disk->minor_shift) - 1);
	const int major = disk->major;
	const char *prefix = disk->name;

	for (const ide_major &m : ide_majors) {
		if (m.major == major) {
			prefix = "hd";
			unit += m.unit_offset;
		}
	}
	if (major == 9) {
		snprintf(buf, size, "%s%d", prefix, unit);
		return buf;
	}
	if (major >= 65 && major <= 71) {
		unit += (major - 64) * 16;
		if ('a' + unit > 'z') {
			// Past "sdz": two letters, counted from "sdaa".
			unit -= 26;
			snprintf(buf, size, "sd%c%c", 'a' + unit / 26, 'a' + unit % 26);
			if (part && size > 4)
				snprintf(buf + 4, size - 4, "%d", part);
			return buf;
		}
	}
	int controller = -1;
	if (major >= 72 && major <= 79)
		controller = major - 72;
	else if (major >= 104 && major <= 111)
		controller = major - 104;
	else if (major >= 48 && major <= 55)
		controller = major - 48;
	if (controller >= 0) {
		if (part)
			snprintf(buf, size, "%s/c%dd%dp%d", prefix, controller, unit, part);
		else
			snprintf(buf, size, "%s/c%dd%d", prefix, controller, unit);
		return buf;
	}
	if (major == 114) {
		if (part)
			snprintf(buf, size, "%s/d%dp%d", prefix, unit, part);
		else
			snprintf(buf, size, "%s/d%d", prefix, unit);
		return buf;
	}
	if (part)
		snprintf(buf, size, "%s%c%d", prefix, 'a' + unit, part);
	else
		snprintf(buf, size, "%s%c", prefix, 'a' + unit);
	return buf;
}

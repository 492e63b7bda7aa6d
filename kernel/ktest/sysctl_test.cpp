// In-kernel tests of the sysctl tree: the text handlers as the /proc/sys files will call them and
// the sysctl call, on the kernel's own tables and on small tables of the tests. The init thread
// runs with the kernel's user-access limit, so kernel buffers stand for user buffers.
#include "ktest.h"

#include <asm/uaccess.h>
#include <tavro/errno.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/string.h>
#include <tavro/stubs.h>
#include <tavro/sysctl.h>

namespace {

sysctl_table *find(sysctl_table *table, int number)
{
	for (; table->ctl_name; table++)
		if (table->ctl_name == number)
			return table;
	return nullptr;
}

sysctl_table *entry(int dir, int number)
{
	sysctl_table *d = find(root_table, dir);
	return d ? find(d->child, number) : nullptr;
}

// A text read at position `pos` into `out` (of `size` bytes); the bytes given, or a negative errno.
long read_text(sysctl_table *e, s64 pos, char *out, size_t size)
{
	size_t len = size;
	int r = e->proc_handler(e, 0, &pos, user_ptr<void>(out), &len);
	return r ? r : (long)len;
}

// A text write; the bytes consumed, or a negative errno.
long write_text(sysctl_table *e, const char *text)
{
	s64 pos = 0;
	size_t len = strlen(text);
	int r = e->proc_handler(e, 1, &pos, user_ptr<void>((void *)text), &len);
	if (r)
		return r;
	KT_EXPECT_EQ(pos, (long)len);
	return (long)len;
}

// The sysctl call on a kernel name vector.
int call(const int *name, int nlen, void *oldval, size_t *oldlenp, const void *newval, size_t newlen)
{
	return do_sysctl(user_ptr<const int>(name), nlen, user_ptr<void>(oldval),
			 user_ptr<size_t>(oldlenp), user_ptr<const void>(newval), newlen);
}

int vec2[2];
unsigned long uvec[2];
char str[8];
int ticks;
sysctl_table test_table[] = {
	{1, "vec2", vec2, sizeof(vec2), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr, nullptr},
	{2, "uvec", uvec, sizeof(uvec), 0644, nullptr, proc_doulongvec_ms_jiffies_minmax, nullptr,
	 nullptr, nullptr, nullptr},
	{3, "str", str, sizeof(str), 0644, nullptr, proc_dostring, sysctl_string, nullptr, nullptr,
	 nullptr},
	{4, "ticks", &ticks, sizeof(ticks), 0644, nullptr, proc_dointvec_jiffies, sysctl_jiffies,
	 nullptr, nullptr, nullptr},
	{},
};

} // namespace

KTEST(sysctl_printk_reads_as_tab_separated_text)
{
	sysctl_table *e = entry(CTL_KERN, KERN_PRINTK);
	KT_EXPECT(e != nullptr);
	if (!e)
		return;
	int saved[4];
	memcpy(saved, console_printk, sizeof(saved));
	console_printk[0] = 7;
	console_printk[1] = 4;
	console_printk[2] = 1;
	console_printk[3] = 7;

	char out[32];
	memset(out, 'z', sizeof(out));
	KT_EXPECT_EQ(read_text(e, 0, out, sizeof(out)), 8);
	KT_EXPECT(memcmp(out, "7\t4\t1\t7\n", 8) == 0);
	KT_EXPECT_EQ(out[8], 'z');
	// The read side gives nothing past position 0.
	KT_EXPECT_EQ(read_text(e, 8, out, sizeof(out)), 0);
	// A short buffer cuts the text and leaves no room for the newline.
	memset(out, 'z', sizeof(out));
	KT_EXPECT_EQ(read_text(e, 0, out, 3), 3);
	KT_EXPECT(memcmp(out, "7\t4z", 4) == 0);

	// Writing two numbers sets the first two levels only.
	KT_EXPECT_EQ(write_text(e, "5 6"), 3);
	KT_EXPECT_EQ(console_printk[0], 5);
	KT_EXPECT_EQ(console_printk[1], 6);
	KT_EXPECT_EQ(console_printk[2], 1);
	KT_EXPECT_EQ(console_printk[3], 7);
	memcpy(console_printk, saved, sizeof(saved));
}

KTEST(sysctl_integer_writes_parse_signs_and_stop_at_bad_text)
{
	sysctl_table *e = &test_table[0];
	vec2[0] = vec2[1] = 9;
	KT_EXPECT_EQ(write_text(e, "-3 4"), 4);
	KT_EXPECT_EQ(vec2[0], -3);
	KT_EXPECT_EQ(vec2[1], 4);

	struct {
		const char *text;
		long result;
		int v0, v1;
	} cases[] = {
		{"x", -EINVAL, 1, 2},
		{"12x", -EINVAL, 1, 2},
		{"", 0, 1, 2},           // nothing to do: zero count
		{"   ", -EINVAL, 1, 2},  // white space only
		{"5 7x", 2, 5, 2},       // the second number is refused, 2 characters consumed
		{" 0x10\t010 \n", 11, 16, 8}, // base 0: hex and octal; trailing space consumed
		{"-", -EINVAL, 1, 2},    // a lone sign is no number
		{"8 9 10", 4, 8, 9},     // the vector is full after two
	};
	for (const auto &c : cases) {
		vec2[0] = 1;
		vec2[1] = 2;
		long r = write_text(e, c.text);
		if (r != c.result || vec2[0] != c.v0 || vec2[1] != c.v1)
			ktest_fail(__FILE__, __LINE__, "'%s': %ld (%d %d), expected %ld (%d %d)", c.text,
				   r, vec2[0], vec2[1], c.result, c.v0, c.v1);
	}

	// Reading negative values back.
	vec2[0] = -3;
	vec2[1] = 40;
	char out[16];
	KT_EXPECT_EQ(read_text(e, 0, out, sizeof(out)), 6);
	KT_EXPECT(memcmp(out, "-3\t40\n", 6) == 0);
}

KTEST(sysctl_bounded_entries_drop_text_out_of_range_and_refuse_raw_values)
{
	sysctl_table *e = entry(CTL_FS, FS_OVERFLOWUID);
	KT_EXPECT(e != nullptr);
	if (!e)
		return;
	int saved = fs_overflowuid;
	// Out of range: ignored, not an error.
	KT_EXPECT_EQ(write_text(e, "70000"), 5);
	KT_EXPECT_EQ(fs_overflowuid, saved);
	KT_EXPECT_EQ(write_text(e, "100"), 3);
	KT_EXPECT_EQ(fs_overflowuid, 100);

	const int name[] = {CTL_FS, FS_OVERFLOWUID};
	int v = 70000;
	KT_EXPECT_EQ(call(name, 2, nullptr, nullptr, &v, sizeof(v)), -EINVAL);
	KT_EXPECT_EQ(fs_overflowuid, 100);
	v = 65535;
	KT_EXPECT_EQ(call(name, 2, nullptr, nullptr, &v, sizeof(v)), 0);
	KT_EXPECT_EQ(fs_overflowuid, 65535);
	// A length that is not whole integers.
	KT_EXPECT_EQ(call(name, 2, nullptr, nullptr, &v, 3), -EINVAL);
	// Reading it raw.
	int out = 0;
	size_t len = sizeof(out);
	KT_EXPECT_EQ(call(name, 2, &out, &len, nullptr, 0), 0);
	KT_EXPECT_EQ(out, 65535);
	KT_EXPECT_EQ(len, 4);
	fs_overflowuid = saved;
}

KTEST(sysctl_call_walks_names_and_copies_strings)
{
	const int long_name[10] = {CTL_KERN, KERN_OSTYPE};
	char out[16];
	size_t len = sizeof(out);
	KT_EXPECT_EQ(call(long_name, 10, out, &len, nullptr, 0), -ENOTDIR);
	KT_EXPECT_EQ(call(long_name, 0, out, &len, nullptr, 0), -ENOTDIR);

	// An old length of 3 gets the first 3 characters and nothing past them.
	const int ostype[] = {CTL_KERN, KERN_OSTYPE};
	memset(out, 'z', sizeof(out));
	len = 3;
	KT_EXPECT_EQ(call(ostype, 2, out, &len, nullptr, 0), 0);
	KT_EXPECT(memcmp(out, "Tavz", 4) == 0);
	KT_EXPECT_EQ(len, 3);
	// With room the string is terminated.
	memset(out, 'z', sizeof(out));
	len = sizeof(out);
	KT_EXPECT_EQ(call(ostype, 2, out, &len, nullptr, 0), 0);
	KT_EXPECT(memcmp(out, "Tavro\0z", 7) == 0);
	KT_EXPECT_EQ(len, 5);

	// Names that match nothing, or stop at a directory.
	const int nowhere[] = {CTL_KERN, 999};
	KT_EXPECT_EQ(call(nowhere, 2, out, &len, nullptr, 0), -ENOTDIR);
	const int dir_only[] = {CTL_KERN};
	KT_EXPECT_EQ(call(dir_only, 1, out, &len, nullptr, 0), -ENOTDIR);
	// An old value without its length pointer.
	KT_EXPECT_EQ(call(ostype, 2, out, nullptr, nullptr, 0), -EFAULT);
	// The argument block itself must be readable.
	KT_EXPECT_EQ(sys_sysctl(0xfffff000), -EFAULT);
}

KTEST(sysctl_string_and_jiffies_strategies)
{
	sysctl_table_header *h = register_sysctl_table(test_table, 0);
	KT_EXPECT(h != nullptr);
	if (!h)
		return;
	const int sname[] = {3};
	// A new value that fills the variable is cut to leave room for the terminator.
	KT_EXPECT_EQ(call(sname, 1, nullptr, nullptr, "abcdefghij", 10), 0);
	KT_EXPECT(strcmp(str, "abcdefg") == 0);
	KT_EXPECT_EQ(call(sname, 1, nullptr, nullptr, "xy", 2), 0);
	KT_EXPECT(strcmp(str, "xy") == 0);
	// Through the text handler: up to a newline, cut to the length less one.
	KT_EXPECT_EQ(write_text(&test_table[2], "hello\nrest"), 10);
	KT_EXPECT(strcmp(str, "hello") == 0);
	KT_EXPECT_EQ(write_text(&test_table[2], "0123456789"), 10);
	KT_EXPECT(strcmp(str, "0123456") == 0);
	char out[16];
	memset(out, 'z', sizeof(out));
	KT_EXPECT_EQ(read_text(&test_table[2], 0, out, sizeof(out)), 8);
	KT_EXPECT(memcmp(out, "0123456\nz", 9) == 0);

	// Seconds outside, ticks inside.
	const int tname[] = {4};
	int secs = 3;
	KT_EXPECT_EQ(call(tname, 1, nullptr, nullptr, &secs, sizeof(secs)), 0);
	KT_EXPECT_EQ(ticks, 300);
	KT_EXPECT_EQ(call(tname, 1, nullptr, nullptr, &secs, 2), -EINVAL);
	size_t len = 4;
	secs = 0;
	ticks = 250;
	KT_EXPECT_EQ(call(tname, 1, &secs, &len, nullptr, 0), 0);
	KT_EXPECT_EQ(secs, 2);
	len = 8;
	KT_EXPECT_EQ(call(tname, 1, &secs, &len, nullptr, 0), -EINVAL);
	KT_EXPECT_EQ(write_text(&test_table[3], "7"), 1);
	KT_EXPECT_EQ(ticks, 700);

	// Milliseconds outside, ticks inside; negative numbers are dropped.
	uvec[0] = uvec[1] = 5;
	KT_EXPECT_EQ(write_text(&test_table[1], "1500 -20"), 8);
	KT_EXPECT_EQ(uvec[0], 150);
	KT_EXPECT_EQ(uvec[1], 5);
	memset(out, 'z', sizeof(out));
	KT_EXPECT_EQ(read_text(&test_table[1], 0, out, sizeof(out)), 8);
	KT_EXPECT(memcmp(out, "1500\t50\n", 8) == 0);
	unregister_sysctl_table(h);
	KT_EXPECT_EQ(call(tname, 1, &secs, &len, nullptr, 0), -ENOTDIR);
}

namespace {
char text_a[8] = "first", text_b[8] = "second";
sysctl_table leaf_a[] = {
	{77, "extra", text_a, sizeof(text_a), 0444, nullptr, proc_dostring, sysctl_string, nullptr,
	 nullptr, nullptr},
	{},
};
sysctl_table leaf_b[] = {
	{77, "extra", text_b, sizeof(text_b), 0444, nullptr, proc_dostring, sysctl_string, nullptr,
	 nullptr, nullptr},
	{},
};
sysctl_table top_a[] = {
	{CTL_KERN, "kernel", nullptr, 0, 0555, leaf_a, nullptr, nullptr, nullptr, nullptr, nullptr},
	{},
};
sysctl_table top_b[] = {
	{CTL_KERN, "kernel", nullptr, 0, 0555, leaf_b, nullptr, nullptr, nullptr, nullptr, nullptr},
	{},
};

// kernel.77 through the call, into `out`.
int read_extra(char *out, size_t size)
{
	const int name[] = {CTL_KERN, 77};
	size_t len = size;
	return call(name, 2, out, &len, nullptr, 0);
}
} // namespace

KTEST(sysctl_tables_registered_at_the_head_are_searched_first)
{
	char out[16];
	// The root table is searched first: its own kernel.ostype cannot be shadowed.
	sysctl_table_header *a = register_sysctl_table(top_a, 0);
	KT_EXPECT(a != nullptr);
	KT_EXPECT_EQ(read_extra(out, sizeof(out)), 0);
	KT_EXPECT(strcmp(out, "first") == 0);

	sysctl_table_header *b = register_sysctl_table(top_b, 1);
	KT_EXPECT_EQ(read_extra(out, sizeof(out)), 0);
	KT_EXPECT(strcmp(out, "second") == 0);
	unregister_sysctl_table(b);

	b = register_sysctl_table(top_b, 0);
	KT_EXPECT_EQ(read_extra(out, sizeof(out)), 0);
	KT_EXPECT(strcmp(out, "first") == 0);
	unregister_sysctl_table(a);
	KT_EXPECT_EQ(read_extra(out, sizeof(out)), 0);
	KT_EXPECT(strcmp(out, "second") == 0);
	unregister_sysctl_table(b);
	KT_EXPECT_EQ(read_extra(out, sizeof(out)), -ENOTDIR);
}

KTEST(sysctl_permissions_follow_owner_group_and_other_bits)
{
	sysctl_table *host = entry(CTL_KERN, KERN_NODENAME);
	KT_EXPECT(host != nullptr);
	if (!host)
		return;
	int euid = current->euid, egid = current->egid, ngroups = current->ngroups;
	const int name[] = {CTL_KERN, KERN_NODENAME};
	char out[80];
	size_t len = sizeof(out);

	current->euid = 1000;
	current->egid = 100;
	current->ngroups = 0;
	KT_EXPECT_EQ(test_perm(0644, 2), -EACCES);
	KT_EXPECT_EQ(test_perm(0644, 4), 0);
	KT_EXPECT_EQ(call(name, 2, nullptr, nullptr, "evil", 4), -EPERM);
	KT_EXPECT_EQ(call(name, 2, out, &len, nullptr, 0), 0);
	// Group 0 as a supplementary group uses the group bits.
	current->ngroups = 1;
	int g0 = current->groups[0];
	current->groups[0] = 0;
	KT_EXPECT_EQ(test_perm(0060, 6), 0);
	KT_EXPECT_EQ(test_perm(0600, 4), -EACCES);
	current->groups[0] = g0;
	current->ngroups = 0;
	// Other bits: 0555 directories are searchable, 0600 entries closed.
	KT_EXPECT_EQ(test_perm(0555, 1), 0);
	const int cad[] = {CTL_KERN, KERN_CADPID};
	len = sizeof(out);
	KT_EXPECT_EQ(call(cad, 2, out, &len, nullptr, 0), -EPERM);

	current->euid = euid;
	current->egid = egid;
	current->ngroups = ngroups;
	len = sizeof(out);
	KT_EXPECT_EQ(call(cad, 2, out, &len, nullptr, 0), 0);
}

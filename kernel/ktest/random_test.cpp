// In-kernel tests of the entropy pool: the mixing function against a reference computed on the
// host, the extraction's compression function against the published SHA-1 vector, the credit
// of timing samples, the batch ring's limit, the estimate kept by /dev/random reads and writes,
// the ioctls, the sysctl entries and the networking helpers.
#include "ktest.h"

#include <abi/fcntl.h>
#include <abi/poll.h>
#include <asm/irqflags.h>
#include <asm/uaccess.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/random.h>
#include <tavro/sched.h>
#include <tavro/slab.h>
#include <tavro/string.h>
#include <tavro/sysctl.h>
#include <tavro/timer.h>
#include <tavro/user.h>

namespace {

// 40 words 0x01020304 * (k + 1) mixed into an empty 32-word pool: the pool and its pointer
// and rotation as a straightforward host implementation of the mixing rules computes them.
const u32 mixed_reference[32] = {
	0xece1fed8, 0x0d5dd44d, 0x180ef780, 0x0616494d, 0xd9cd64a8, 0xf64d7405, 0x8af90138,
	0x46b37433, 0xc8598b7d, 0x52eb35b7, 0xb2c98996, 0x3947a462, 0x2eebcc35, 0x7465b0b6,
	0xd8691aa2, 0xb53afcf1, 0x55911d20, 0xe5dd5acf, 0xec12f054, 0x50fbe1d7, 0x94ba6953,
	0x27a62a0d, 0xe0a01399, 0x423b610c, 0x0788d193, 0xf57e2ee7, 0x3e196008, 0x9e11f6d3,
	0x8456bfe4, 0x3951acbf, 0x48e11ba9, 0x5fcc87c6,
};

KTEST(random_mixing_matches_the_host_reference)
{
	entropy_store *r = nullptr;
	KT_EXPECT_EQ(create_entropy_store(128, &r), 0);
	if (!r)
		return;
	KT_EXPECT_EQ(r->info.poolwords, 32);
	KT_EXPECT_EQ(r->info.tap1, 26);
	u32 words[40];
	for (u32 k = 0; k < 40; k++)
		words[k] = 0x01020304u * (k + 1);
	add_entropy_words(r, words, 40);
	KT_EXPECT_EQ(r->add_ptr, 24);
	KT_EXPECT_EQ(r->input_rotate, 31);
	int wrong = 0;
	for (int k = 0; k < 32; k++)
		wrong += r->pool[k] != mixed_reference[k];
	KT_EXPECT_EQ(wrong, 0);
	KT_EXPECT_EQ(r->entropy_count, 0); // mixing gives no credit
	credit_entropy_store(r, 700);
	KT_EXPECT_EQ(r->entropy_count, 700);
	credit_entropy_store(r, 700);
	KT_EXPECT_EQ(r->entropy_count, 1024); // clamped to the pool's bits
	credit_entropy_store(r, -5000);
	KT_EXPECT_EQ(r->entropy_count, 0);
	clear_entropy_store(r);
	KT_EXPECT(r->add_ptr == 0 && r->pool[24] == 0);
	free_entropy_store(r);
	// Sizes: rounded up to 16 words, and only those of the table.
	const int sizes[][2] = {{100, 32}, {128, 32}, {256, 64}, {512, 128}, {8192, 2048}};
	for (const auto &s : sizes) {
		entropy_store *p = nullptr;
		KT_EXPECT_EQ(create_entropy_store(s[0], &p), 0);
		if (p) {
			KT_EXPECT_EQ(p->info.poolwords, s[1]);
			free_entropy_store(p);
		}
	}
	KT_EXPECT_EQ(create_entropy_store(10000, &r), -EINVAL);
	KT_EXPECT_EQ(create_entropy_store(40, &r), -EINVAL); // 16 words: no row
	KT_EXPECT_EQ(create_entropy_store(129, &r), -EINVAL); // 48 words: no row
}

KTEST(random_extraction_compresses_with_sha1)
{
	// "abc" padded to one block, as big-endian words: the published digest.
	u32 block[16] = {0x61626380};
	block[15] = 24;
	u32 state[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
	sha_transform(state, block);
	KT_EXPECT_EQ(state[0], 0xa9993e36);
	KT_EXPECT_EQ(state[1], 0x4706816a);
	KT_EXPECT_EQ(state[2], 0xba3e2571);
	KT_EXPECT_EQ(state[3], 0x7850c26c);
	KT_EXPECT_EQ(state[4], 0x9cd0d89d);
	// The reduced MD4 of the sequence numbers, against the host reference.
	const u32 buf[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
	const u32 in[8] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17};
	KT_EXPECT_EQ(halfMD4Transform(buf, in), 0x668ba1c2);
}

// The sequence numbers' keyed transform against the whole one, over keys and inputs that set
// every bit pattern the steps can meet: a step folded wrongly changes the result.
KTEST(random_sequence_number_hash_matches_the_reduced_md4)
{
	u32 x = 0x2545f491;
	auto next = [&x]() {
		x ^= x << 13;
		x ^= x >> 17;
		x ^= x << 5;
		return x;
	};
	static const u32 fixed[][3] = {{0, 0, 0}, {~0u, ~0u, ~0u}, {0x0100007f, 0x0100007f, 0x04d20050}};
	for (int key = 0; key < 8; key++) {
		u32 secret[12];
		for (u32 &w : secret)
			w = key == 0 ? 0 : key == 1 ? ~0u : next();
		md4_seq_key k;
		md4_seq_key_init(&k, secret);
		for (int n = 0; n < 11; n++) {
			u32 in[8];
			for (int i = 0; i < 3; i++)
				in[i] = n < 3 ? fixed[n][i] : next();
			for (int i = 3; i < 8; i++)
				in[i] = secret[i];
			KT_EXPECT_EQ(md4_seq_hash(&k, in[0], in[1], in[2]), halfMD4Transform(secret + 8, in));
		}
	}
}

// The credit one sample with the given history earns (ticks stay put: interrupts masked).
int credit_of(s32 since_last, s32 last_delta, s32 last_delta2, bool dont_count = false)
{
	int saved = random_state->entropy_count;
	random_state->entropy_count = 0;
	int credit;
	{
		irq_guard g;
		timer_rand_state s = {};
		s.last_time = (u32)jiffies - (u32)since_last;
		s.last_delta = last_delta;
		s.last_delta2 = last_delta2;
		s.dont_count_entropy = dont_count;
		add_timer_randomness(&s, 0x1234);
		batch_entropy_process(random_state);
		credit = random_state->entropy_count;
	}
	random_state->entropy_count = saved;
	return credit;
}

KTEST(random_timing_samples_are_credited_by_their_smallest_difference)
{
	KT_EXPECT(random_state && sec_random_state);
	if (!random_state)
		return;
	struct {
		s32 delta, last_delta, last_delta2;
		int credit;
	} cases[] = {
		{100, 50, 0, 4},        // differences 100, 50, 50: 25 after halving, 4 bits
		{100, 100, 0, 0},       // constant spacing: the second difference is 0
		{10, 7, 1, 0},          // 10, 3, 2: 1 after halving
		{100000, 0, 0, 9},      // 50000 after halving, masked to 12 bits: 848
		{8190, 0, 0, 11},       // 4095 after halving: never more than 11 bits
		{8192, 0, 0, 0},        // 4096 masked to 12 bits is 0
		{-40, 0, 0, 4},         // absolute values: 40, 40, 40
	};
	for (const auto &c : cases) {
		int got = credit_of(c.delta, c.last_delta, c.last_delta2);
		if (got != c.credit)
			ktest_fail(__FILE__, __LINE__, "delta %d after %d, %d: %d bits, not %d",
				   (int)c.delta, (int)c.last_delta, (int)c.last_delta2, got, c.credit);
	}
	KT_EXPECT_EQ(credit_of(100, 50, 0, true), 0); // a source that adds data only
}

KTEST(random_repeated_key_and_a_full_ring)
{
	if (!random_state)
		return;
	irq_guard g;
	batch_entropy_process(random_state);
	int head = batch_head;
	add_keyboard_randomness(0x1e);
	add_keyboard_randomness(0x1e);
	KT_EXPECT_EQ((batch_head - head) & (batch_max - 1), 1); // the repeat adds nothing
	add_keyboard_randomness(0x9e);
	KT_EXPECT_EQ((batch_head - head) & (batch_max - 1), 2);
	// With no tick in between, the ring holds 255 of 300 samples.
	for (int k = 0; k < 300; k++)
		batch_entropy_store((u32)k, 0, 0);
	KT_EXPECT_EQ(batch_max, 256);
	KT_EXPECT_EQ((batch_head - batch_tail) & (batch_max - 1), 255);
	batch_entropy_process(random_state);
	KT_EXPECT_EQ(batch_head, batch_tail);
}

// Buffers of these tests are kernel memory: the user copies are given the kernel's limit.
struct kernel_buffers {
	mm_segment_t saved = get_fs();
	kernel_buffers() { set_fs(KERNEL_DS); }
	~kernel_buffers() { set_fs(saved); }
};

struct random_files {
	kernel_buffers ds;
	file *rnd, *urnd;
	random_files()
	{
		rnd = get_empty_filp();
		urnd = get_empty_filp();
		rnd->f_op = &random_fops;
		urnd->f_op = &urandom_fops;
	}
	~random_files()
	{
		put_filp(rnd);
		put_filp(urnd);
	}
};

KTEST(random_reads_and_writes_keep_the_estimate)
{
	if (!random_state)
		return;
	random_files f;
	int saved = random_state->entropy_count;
	static char buf[400];
	// Nothing estimated: a non-blocking /dev/random read has nothing to give.
	f.rnd->f_flags = O_NONBLOCK;
	random_state->entropy_count = 0;
	KT_EXPECT_EQ(f.rnd->f_op->read(f.rnd, buf, 100, &f.rnd->f_pos), -EAGAIN);
	// 80 bits cover 10 bytes of a 100-byte read.
	random_state->entropy_count = 80;
	sec_random_state->entropy_count = 0;
	KT_EXPECT_EQ(f.rnd->f_op->read(f.rnd, buf, 100, &f.rnd->f_pos), 10);
	KT_EXPECT(random_state->entropy_count < 80);
	// One read gives at most 340 bytes.
	random_state->entropy_count = 4096;
	KT_EXPECT_EQ(f.rnd->f_op->read(f.rnd, buf, 400, &f.rnd->f_pos), 340);
	// /dev/urandom never waits, and two reads differ.
	random_state->entropy_count = 0;
	static char a[32], b[32];
	KT_EXPECT_EQ(f.urnd->f_op->read(f.urnd, a, 32, &f.urnd->f_pos), 32);
	KT_EXPECT_EQ(f.urnd->f_op->read(f.urnd, b, 32, &f.urnd->f_pos), 32);
	KT_EXPECT(memcmp(a, b, 32) != 0);
	// Writing 5 bytes mixes 2 words and leaves the estimate alone.
	random_state->entropy_count = 123;
	u32 ptr = random_state->add_ptr;
	KT_EXPECT_EQ(f.rnd->f_op->write(f.rnd, "abcde", 5, &f.rnd->f_pos), 5);
	KT_EXPECT_EQ((ptr - random_state->add_ptr) & (u32)(random_state->info.poolwords - 1), 2);
	KT_EXPECT_EQ(random_state->entropy_count, 123);
	// Readable from the read threshold, writable below the write threshold.
	random_state->entropy_count = random_read_wakeup_thresh;
	KT_EXPECT_EQ(f.rnd->f_op->poll(f.rnd, nullptr), POLLIN | POLLRDNORM | POLLOUT);
	random_state->entropy_count = random_write_wakeup_thresh;
	KT_EXPECT_EQ(f.rnd->f_op->poll(f.rnd, nullptr), POLLIN | POLLRDNORM);
	random_state->entropy_count = saved;
}

KTEST(random_ioctls_count_credit_and_capability)
{
	if (!random_state)
		return;
	random_files f;
	auto ioctl = [&](unsigned cmd, void *arg) {
		return f.rnd->f_op->ioctl(nullptr, f.rnd, cmd, reinterpret_cast<unsigned long>(arg));
	};
	int saved = random_state->entropy_count;
	int n = -1;
	random_state->entropy_count = 40;
	KT_EXPECT_EQ(ioctl(0x40045200, &n), 0);
	KT_EXPECT_EQ(n, 40);
	n = 100;
	KT_EXPECT_EQ(ioctl(0x80045201, &n), 0);
	KT_EXPECT_EQ(random_state->entropy_count, 140);
	struct {
		int count, size;
		u32 words[4];
	} pool = {0, 4, {}};
	KT_EXPECT_EQ(ioctl(0x40085202, &pool), 0);
	KT_EXPECT_EQ(pool.count, 140);
	KT_EXPECT_EQ(pool.size, 128);
	KT_EXPECT(!memcmp(pool.words, random_state->pool, 16));
	pool.size = -1;
	KT_EXPECT_EQ(ioctl(0x40085202, &pool), -EINVAL);
	struct {
		int credit, size;
		char bytes[8];
	} add = {16, 8, "1234567"};
	KT_EXPECT_EQ(ioctl(0x80085203, &add), 0);
	KT_EXPECT_EQ(random_state->entropy_count, 156);
	add.credit = -1;
	KT_EXPECT_EQ(ioctl(0x80085203, &add), -EINVAL);
	KT_EXPECT_EQ(ioctl(0x20005204, nullptr), 0);
	KT_EXPECT_EQ(random_state->entropy_count, 0);
	KT_EXPECT_EQ(ioctl(0x20005299, nullptr), -EINVAL);
	{
		// Only the count is open to everybody.
		u32 caps = current->cap_effective;
		current->cap_effective = 0;
		KT_EXPECT_EQ(ioctl(0x40045200, &n), 0);
		KT_EXPECT_EQ(ioctl(0x80045201, &n), -EPERM);
		KT_EXPECT_EQ(ioctl(0x20005204, nullptr), -EPERM);
		KT_EXPECT_EQ(ioctl(0x20005206, nullptr), -EPERM);
		current->cap_effective = caps;
	}
	random_state->entropy_count = saved;
}

// The text of a sysctl entry read through its handler.
int read_entry(sysctl_table *t, char *buf, size_t size)
{
	s64 pos = 0;
	size_t len = size - 1;
	int r = t->proc_handler(t, 0, &pos, user_ptr<void>(buf), &len);
	if (r)
		return r;
	buf[len] = 0;
	return (int)len;
}

int write_entry(sysctl_table *t, const char *text)
{
	s64 pos = 0;
	size_t len = strlen(text);
	return t->proc_handler(t, 1, &pos, user_ptr<void>(const_cast<char *>(text)), &len);
}

sysctl_table *entry(const char *name)
{
	for (sysctl_table *t = random_table; t->ctl_name; t++)
		if (!strcmp(t->procname, name))
			return t;
	return nullptr;
}

KTEST(random_sysctl_poolsize_uuids_and_thresholds)
{
	if (!random_state)
		return;
	kernel_buffers ds;
	static char text[80], other[80];
	sysctl_table *poolsize = entry("poolsize"), *avail = entry("entropy_avail");
	KT_EXPECT(poolsize && avail && entry("uuid") && entry("boot_id"));
	KT_EXPECT(read_entry(poolsize, text, sizeof(text)) > 0 && !strcmp(text, "512\n"));
	int saved = random_state->entropy_count;
	random_state->entropy_count = 77;
	KT_EXPECT(read_entry(avail, text, sizeof(text)) > 0 && !strcmp(text, "77\n"));
	// A new pool size: 100 bytes round up to a 32-word pool that keeps the estimate.
	KT_EXPECT_EQ(write_entry(poolsize, "100"), 0);
	KT_EXPECT_EQ(random_state->info.poolwords, 32);
	KT_EXPECT_EQ(random_state->entropy_count, 77);
	KT_EXPECT(read_entry(poolsize, text, sizeof(text)) > 0 && !strcmp(text, "128\n"));
	KT_EXPECT(read_entry(avail, text, sizeof(text)) > 0 && !strcmp(text, "77\n"));
	KT_EXPECT_EQ(write_entry(poolsize, "10000"), -EINVAL);
	KT_EXPECT_EQ(random_state->info.poolwords, 32);
	KT_EXPECT_EQ(write_entry(poolsize, "512"), 0);
	KT_EXPECT_EQ(random_state->info.poolwords, 128);
	random_state->entropy_count = saved;
	// The read threshold keeps to 8 .. the pool's bits.
	int thresh = random_read_wakeup_thresh;
	write_entry(entry("read_wakeup_threshold"), "4");
	KT_EXPECT_EQ(random_read_wakeup_thresh, thresh);
	write_entry(entry("read_wakeup_threshold"), "64");
	KT_EXPECT_EQ(random_read_wakeup_thresh, 64);
	write_entry(entry("read_wakeup_threshold"), "5000");
	KT_EXPECT_EQ(random_read_wakeup_thresh, 64);
	random_read_wakeup_thresh = thresh;

	// "uuid" is new at every read; "boot_id" is made once.
	KT_EXPECT_EQ(read_entry(entry("uuid"), text, sizeof(text)), 37);
	KT_EXPECT_EQ(read_entry(entry("uuid"), other, sizeof(other)), 37);
	KT_EXPECT(strcmp(text, other) != 0);
	bool form = text[8] == '-' && text[13] == '-' && text[18] == '-' && text[23] == '-' &&
		    text[14] == '4' && strchr("89ab", text[19]) && text[36] == '\n';
	if (!form)
		ktest_fail(__FILE__, __LINE__, "uuid %s", text);
	KT_EXPECT_EQ(read_entry(entry("boot_id"), text, sizeof(text)), 37);
	KT_EXPECT_EQ(read_entry(entry("boot_id"), other, sizeof(other)), 37);
	KT_EXPECT(!strcmp(text, other));
}

KTEST(random_network_identifiers_are_stable_per_key)
{
	if (!random_state)
		return;
	u32 a = secure_ip_id(0x0a000001), b = secure_ip_id(0x0a000001);
	KT_EXPECT_EQ(a, b);
	KT_EXPECT(secure_ip_id(0x0a000002) != a);
	// Sequence numbers move with the clock between calls of the same connection.
	u32 s1 = secure_tcp_sequence_number(1, 2, 3, 4);
	u32 s2 = secure_tcp_sequence_number(1, 2, 3, 4);
	KT_EXPECT(s2 - s1 < 1000000u);
	unsigned char u[16];
	generate_random_uuid(u);
	KT_EXPECT_EQ(u[6] >> 4, 4);
	KT_EXPECT_EQ(u[8] >> 6, 2);
}

} // namespace

namespace {

KTEST(random_sampling_interrupts_and_the_timer_feed_the_pool)
{
	if (!random_state)
		return;
	const int irq = 120; // a line with no handler
	// Without its state a line adds nothing; rand_initialize_irq makes one.
	{
		irq_guard g;
		batch_entropy_process(random_state);
		add_interrupt_randomness(irq);
		KT_EXPECT_EQ(batch_head, batch_tail);
	}
	KT_EXPECT(!irq_timer_state[irq]);
	rand_initialize_irq(irq);
	KT_EXPECT(irq_timer_state[irq] != nullptr);
	timer_rand_state *s = irq_timer_state[irq];
	rand_initialize_irq(irq); // made once
	KT_EXPECT(irq_timer_state[irq] == s);
	int saved = random_state->entropy_count;
	random_state->entropy_count = 0;
	{
		irq_guard g;
		add_interrupt_randomness(irq);
		KT_EXPECT_EQ((batch_head - batch_tail) & (batch_max - 1), 1);
		batch_entropy_store(1, 2, 5);
	}
	// The timer's task queue mixes the samples in at the next tick.
	current->state = TASK_INTERRUPTIBLE;
	schedule_timeout(2);
	KT_EXPECT_EQ(batch_head, batch_tail);
	KT_EXPECT(random_state->entropy_count >= 5);
	random_state->entropy_count = saved;
	irq_timer_state[irq] = nullptr;
	kfree(s);
}

} // namespace

// The entropy pool and the random devices: sources store samples in a ring that the timer task
// queue mixes into the primary pool; extraction hashes a pool with the SHA-1 compression, folds
// the result to ten bytes and mixes it back. Single-processor: the pools have no lock, the ring
// changes with interrupts masked.
#include <abi/fcntl.h>
#include <abi/poll.h>
#include <asm/irqflags.h>
#include <asm/uaccess.h>
#include <tavro/cred.h>
#include <tavro/dcache.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/kernel.h>
#include <tavro/mmzone.h>
#include <tavro/poll.h>
#include <tavro/printk.h>
#include <tavro/random.h>
#include <tavro/sched.h>
#include <tavro/signal.h>
#include <tavro/slab.h>
#include <tavro/string.h>
#include <tavro/sysctl.h>
#include <tavro/time.h>
#include <tavro/timer.h>
#include <tavro/tqueue.h>
#include <tavro/user.h>

#define DEFAULT_POOL_SIZE 512
// In bytes, as is DEFAULT_POOL_SIZE: 128 bytes make a pool of 32 words and 512 make one of 128.
#define SECONDARY_POOL_SIZE 128
// Counted in samples; it must be a power of two because the ring indices wrap by masking.
#define BATCH_ENTROPY_SIZE 256
#define TMP_BUF_SIZE 340 // bytes: the largest single extraction (85 words)

entropy_store *random_state, *sec_random_state;
// Both thresholds are in bits of credited entropy: readers are woken at or above the first,
// writers below the second.
int random_read_wakeup_thresh = 8;
int random_write_wakeup_thresh = 128;
DECLARE_WAIT_QUEUE_HEAD(random_read_wait);
DECLARE_WAIT_QUEUE_HEAD(random_write_wait);
timer_rand_state keyboard_timer_state, mouse_timer_state, extract_timer_state;
// Filled by rand_initialize_irq; an interrupt whose entry is null contributes nothing.
timer_rand_state *irq_timer_state[128];
timer_rand_state *blkdev_timer_state[255];

namespace {

// Each row holds the pool size in words and the five taps. The sizes are powers of two, so indices
// can wrap by masking, and the row of zeros ends the search in create_entropy_store.
const poolinfo poolinfo_table[] = {
	{2048, 1638, 1231, 819, 411, 1}, {1024, 817, 615, 412, 204, 1},
	{512, 411, 308, 208, 104, 1},    {256, 205, 155, 101, 52, 1},
	{128, 103, 76, 51, 25, 1},       {64, 52, 39, 26, 14, 1},
	{32, 26, 20, 14, 7, 1},          {0, 0, 0, 0, 0, 0},
};

// Indexed by the low 3 bits of a mixed word: the reflected CRC-32 polynomial and its shifts.
constexpr u32 twist_table[8] = {0,          0x3B6E20C8, 0x76DC4190, 0x4DB26158,
				0xEDB88320, 0xD6D6A3E8, 0x9B64C2B0, 0xA00AE278};
static_assert(twist_table[4] == 0xEDB88320 && twist_table[2] == 0xEDB88320 >> 1 &&
	      twist_table[1] == 0xEDB88320 >> 2 && twist_table[7] == (twist_table[4] ^ twist_table[2] ^ twist_table[1]));

// A count of 0 is handled apart, since shifting a 32-bit word right by 32 is undefined.
inline u32 rol32(u32 w, int s)
{
	return s ? (w << s) | (w >> (32 - s)) : w;
}

unsigned char last_scancode;

} // namespace

// --- pools -----------------------------------------------------------------------------------------

int create_entropy_store(int size, entropy_store **ret)
{
	// Bytes are rounded up to words and then to a multiple of 16, the block sha_transform takes:
	// 500 bytes give 125 words, then 128. The result must still match a row of the table, so 600
	// bytes (150, then 160 words) fail with -EINVAL, as does 0.
	int poolwords = (size + 3) / 4;
	poolwords = (poolwords + 15) & ~15;
	const poolinfo *p = poolinfo_table;
	while (p->poolwords && p->poolwords != poolwords)
		p++;
	if (!p->poolwords)
		return -EINVAL;
	auto *r = static_cast<entropy_store *>(kmalloc(sizeof(entropy_store), gfp_kernel));
	if (!r)
		return -ENOMEM;
	memset(r, 0, sizeof(*r));
	r->info = *p;
	r->pool = static_cast<u32 *>(kmalloc((size_t)poolwords * 4, gfp_kernel));
	if (!r->pool) {
		kfree(r);
		return -ENOMEM;
	}
	memset(r->pool, 0, (size_t)poolwords * 4);
	*ret = r;
	return 0;
}

void clear_entropy_store(entropy_store *r)
{
	r->add_ptr = 0;
	r->entropy_count = 0;
	r->input_rotate = 0;
	r->extract_count = 0;
	memset(r->pool, 0, (size_t)r->info.poolwords * 4);
}

void free_entropy_store(entropy_store *r)
{
	if (r->pool)
		kfree(r->pool);
	kfree(r);
}

// Stirs words in without touching entropy_count; crediting is a separate step, so data of unknown
// quality can be mixed in too. The write position moves downwards through the pool, and each new
// word combines the input, five tapped words and the old content of its slot.
void add_entropy_words(entropy_store *r, const u32 *in, int nwords)
{
	u32 wordmask = (u32)r->info.poolwords - 1;
	const poolinfo &t = r->info;
	while (nwords--) {
		u32 w = rol32(*in++, r->input_rotate);
		u32 i = r->add_ptr = (r->add_ptr - 1) & wordmask;
		// The rotation goes round by 7 per word, and by 14 at each wrap of the pool, so
		// consecutive words enter at different bit positions.
		r->input_rotate = (r->input_rotate + (i ? 7 : 14)) & 31;
		w ^= r->pool[(i + (u32)t.tap1) & wordmask];
		w ^= r->pool[(i + (u32)t.tap2) & wordmask];
		w ^= r->pool[(i + (u32)t.tap3) & wordmask];
		w ^= r->pool[(i + (u32)t.tap4) & wordmask];
		w ^= r->pool[(i + (u32)t.tap5) & wordmask];
		w ^= r->pool[i];
		// The three bits shifted out select a table entry that is folded back into the word, so
		// they are not simply dropped.
		r->pool[i] = (w >> 3) ^ twist_table[w & 7];
	}
}

// Keeps entropy_count between 0 and the pool's size in bits, 4096 for 128 words. A negative nbits
// lowers the count, but not below 0.
void credit_entropy_store(entropy_store *r, int nbits)
{
	int max = r->info.poolwords * 32;
	r->entropy_count += nbits;
	if (r->entropy_count < 0)
		r->entropy_count = 0;
	else if (r->entropy_count > max)
		r->entropy_count = max;
}

// --- the batch ring --------------------------------------------------------------------------------

int batch_max, batch_head, batch_tail;
namespace {
u32 *batch_entropy_pool;
int *batch_entropy_credit;
tq_entry batch_tqueue = TQ_ENTRY_INITIALIZER(batch_entropy_process, nullptr);
} // namespace

int batch_entropy_init(int size, entropy_store *r)
{
	// Eight bytes a sample, for the two words; the credit lies in a parallel array under the same
	// index.
	batch_entropy_pool = static_cast<u32 *>(kmalloc((size_t)size * 8, gfp_kernel));
	if (!batch_entropy_pool)
		return -1;
	batch_entropy_credit = static_cast<int *>(kmalloc((size_t)size * 4, gfp_kernel));
	if (!batch_entropy_credit) {
		kfree(batch_entropy_pool);
		batch_entropy_pool = nullptr;
		return -1;
	}
	batch_head = batch_tail = 0;
	// A nonzero batch_max is what lets batch_entropy_store write, so it is set only after both
	// arrays exist.
	batch_max = size;
	batch_tqueue.data = r;
	return 0;
}

// Interrupt context too: one ring store, the hashing comes later in the timer task queue.
void batch_entropy_store(u32 a, u32 b, int num)
{
	// Before the ring is set up, or if that failed, samples are ignored.
	if (!batch_max)
		return;
	irq_guard g;
	// The slot at head is never visible to the consumer, so it may be written before the check for
	// a full ring. The sample counts only once batch_head moves on.
	batch_entropy_pool[2 * batch_head] = a;
	batch_entropy_pool[2 * batch_head + 1] = b;
	batch_entropy_credit[batch_head] = num;
	int next = (batch_head + 1) & (batch_max - 1);
	if (next != batch_tail) {
		queue_task(&batch_tqueue, &tq_timer);
		batch_head = next;
	}
	// else the ring is full: the sample is dropped.
}

// Runs from the timer task queue, with the target pool in private_. It drains the ring completely
// and then wakes readers if the primary pool has reached the threshold.
void batch_entropy_process(void *private_)
{
	auto *r = static_cast<entropy_store *>(private_);
	if (!r)
		return;
	for (;;) {
		u32 pair[2];
		int credit;
		{
			// Interrupts are masked only while one sample is copied out. The guard ends with this
			// block, before the slower mixing, and the break leaves the outer loop.
			irq_guard g;
			if (batch_head == batch_tail)
				break;
			pair[0] = batch_entropy_pool[2 * batch_tail];
			pair[1] = batch_entropy_pool[2 * batch_tail + 1];
			credit = batch_entropy_credit[batch_tail];
			batch_tail = (batch_tail + 1) & (batch_max - 1);
		}
		// A full pool passes the samples on to the other one.
		if (r->entropy_count >= r->info.poolwords * 32 && sec_random_state)
			r = r == sec_random_state ? random_state : sec_random_state;
		add_entropy_words(r, pair, 2);
		credit_entropy_store(r, credit);
	}
	if (random_state && random_state->entropy_count >= random_read_wakeup_thresh)
		wake_up_interruptible(&random_read_wait);
}

// --- sources ---------------------------------------------------------------------------------------

namespace {

// floor(log2(x)) for a 12-bit x, 0 for 0 and 1, without a table.
int int_ln_12bits(u32 word)
{
	int nbits = 0;
	if (word & 0xf00) {
		word >>= 8;
		nbits += 8;
	}
	if (word & 0xf0) {
		word >>= 4;
		nbits += 4;
	}
	if (word & 0xc) {
		word >>= 2;
		nbits += 2;
	}
	if (word & 0x2)
		nbits++;
	return nbits;
}

} // namespace

// Estimates how unpredictable the moment of an event is from its first, second and third time
// differences, then queues the value and the time in the batch ring. A steady rhythm makes the
// second difference 0 and earns no credit.
void add_timer_randomness(timer_rand_state *state, unsigned num)
{
	u32 time = (u32)jiffies;
	int entropy = 0;
	if (!state->dont_count_entropy) {
		// If the last event was at 1000 with differences 40 and 10, an event at 1100 gives 100, 60
		// and 50. The smallest, 50, is halved to 25 and credited as 4 bits.
		s32 delta = (s32)(time - state->last_time);
		state->last_time = time;
		s32 delta2 = delta - state->last_delta;
		state->last_delta = delta;
		s32 delta3 = delta2 - state->last_delta2;
		state->last_delta2 = delta2;
		if (delta < 0)
			delta = -delta;
		if (delta2 < 0)
			delta2 = -delta2;
		if (delta3 < 0)
			delta3 = -delta3;
		if (delta > delta2)
			delta = delta2;
		if (delta > delta3)
			delta = delta3;
		// Only the scale of the smallest difference counts: at most 11 bits a sample.
		entropy = int_ln_12bits(((u32)delta >> 1) & 0xfff);
	}
	// Mixed in even with a credit of 0, which is what a state with dont_count_entropy gives.
	batch_entropy_store(num, time, entropy);
}

void add_keyboard_randomness(unsigned char scancode)
{
	// A repeated key tells nothing new.
	if (scancode != last_scancode) {
		last_scancode = scancode;
		add_timer_randomness(&keyboard_timer_state, scancode);
	}
}

void add_mouse_randomness(u32 mouse_data)
{
	add_timer_randomness(&mouse_timer_state, mouse_data);
}

void add_interrupt_randomness(int irq)
{
	if (irq < 0 || irq >= 128 || !irq_timer_state[irq])
		return;
	// The offset of 0x100 here and 0x200 for block devices keeps the numbers of the two kinds of
	// source apart.
	add_timer_randomness(irq_timer_state[irq], 0x100 + (unsigned)irq);
}

void add_blkdev_randomness(int major)
{
	if (major < 0 || major >= 255)
		return;
	if (!blkdev_timer_state[major]) {
		// The state is made at the first event of a major. The allocation is atomic because it
		// must not sleep here, and if it fails the sample is skipped and the next event tries
		// again.
		rand_initialize_blkdev(major, (int)gfp_atomic);
		if (!blkdev_timer_state[major])
			return;
	}
	add_timer_randomness(blkdev_timer_state[major], 0x200 + (unsigned)major);
}

void rand_initialize_irq(int irq)
{
	if (irq < 0 || irq >= 128 || irq_timer_state[irq])
		return;
	auto *s = static_cast<timer_rand_state *>(kmalloc(sizeof(timer_rand_state), (int)gfp_kernel));
	if (s) {
		// Zeroed so that the first differences have a defined start.
		memset(s, 0, sizeof(*s));
		irq_timer_state[irq] = s;
	}
}

void rand_initialize_blkdev(int major, int mode)
{
	if (major < 0 || major >= 255 || blkdev_timer_state[major])
		return;
	auto *s = static_cast<timer_rand_state *>(kmalloc(sizeof(timer_rand_state), mode));
	if (s) {
		memset(s, 0, sizeof(*s));
		blkdev_timer_state[major] = s;
	}
}

// --- extraction ------------------------------------------------------------------------------------

// The compression function of FIPS 180-1 on one 16-word block, added into the state.
void sha_transform(u32 digest[5], const u32 data[16])
{
	u32 w[80];
	for (int t = 0; t < 16; t++)
		w[t] = data[t];
	// Stretches the 16 input words to the 80 that the rounds use, one for each.
	for (int t = 16; t < 80; t++)
		w[t] = rol32(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
	u32 a = digest[0], b = digest[1], c = digest[2], d = digest[3], e = digest[4];
	for (int t = 0; t < 80; t++) {
		u32 f, k;
		if (t < 20) {
			f = (b & c) | (~b & d);
			k = 0x5A827999;
		} else if (t < 40) {
			f = b ^ c ^ d;
			k = 0x6ED9EBA1;
		} else if (t < 60) {
			f = (b & c) | (b & d) | (c & d);
			k = 0x8F1BBCDC;
		} else {
			f = b ^ c ^ d;
			k = 0xCA62C1D6;
		}
		u32 temp = rol32(a, 5) + f + e + w[t] + k;
		e = d;
		d = c;
		c = rol32(b, 30);
		b = a;
		a = temp;
	}
	digest[0] += a;
	digest[1] += b;
	digest[2] += c;
	digest[3] += d;
	digest[4] += e;
}

namespace {

// Tops this pool up from the primary when it holds less than the request, and reseeds it from
// the primary after every 1024 bytes taken.
void xfer_secondary_pool(entropy_store *r, size_t nbytes, u32 *tmp)
{
	if (r->entropy_count < (int)nbytes * 8 && r->entropy_count < r->info.poolwords * 32) {
		// Asks for what is missing, in words: a pool of 32 words holding 40 bits draws 32 - 1 =
		// 31. The cap is the size of tmp.
		int nwords = r->info.poolwords - r->entropy_count / 32;
		if (nwords > TMP_BUF_SIZE / 4)
			nwords = TMP_BUF_SIZE / 4;
		extract_entropy(random_state, tmp, (size_t)nwords * 4, 0);
		add_entropy_words(r, tmp, nwords);
		credit_entropy_store(r, nwords * 32);
	}
	if (r->extract_count > 1024) {
		extract_entropy(random_state, tmp, TMP_BUF_SIZE, 0);
		add_entropy_words(r, tmp, TMP_BUF_SIZE / 4);
		// This reseeding adds no credit, unlike the top-up above; it only renews the content and
		// restarts the byte count.
		r->extract_count = 0;
	}
}

} // namespace

// Never waits for entropy: it delivers nbytes even if the count runs down to 0, and limiting the
// request is left to random_read. It returns the bytes delivered or a negative error. With
// EXTRACT_ENTROPY_USER, buf is a user address and the loop may sleep or end early at a signal.
long extract_entropy(entropy_store *r, void *buf, size_t nbytes, int flags)
{
	u32 tmp[TMP_BUF_SIZE / 4];
	add_timer_randomness(&extract_timer_state, (unsigned)nbytes);
	if (r->entropy_count > r->info.poolwords * 32)
		r->entropy_count = r->info.poolwords * 32;
	if (flags & EXTRACT_ENTROPY_SECONDARY)
		xfer_secondary_pool(r, nbytes, tmp);
	// The whole request is charged in advance. With 128 bits in the pool, 10 bytes leave 48, while
	// 20 bytes exceed the 16 available and leave 0.
	if ((size_t)(r->entropy_count / 8) >= nbytes)
		r->entropy_count -= (int)nbytes * 8;
	else
		r->entropy_count = 0;
	// A pool this low has use for more input, so processes waiting to write are woken.
	if (r->entropy_count < random_write_wakeup_thresh)
		wake_up_interruptible(&random_write_wait);
	r->extract_count += (int)nbytes;

	long ret = 0;
	char *out = static_cast<char *>(buf);
	while (nbytes) {
		if ((flags & EXTRACT_ENTROPY_USER) && current->need_resched) {
			// Bytes already delivered are returned as a short count; only an extraction without
			// any is restarted.
			if (signal_pending(current)) {
				if (!ret)
					ret = -ERESTARTSYS;
				break;
			}
			schedule();
		}
		// The standard SHA-1 starting value. Each pass hashes the entire pool, block by block.
		u32 state[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
		for (int i = 0, x = 0; i < r->info.poolwords; i += 16, x += 2) {
			sha_transform(state, r->pool + i);
			// One word of the running hash goes back into the pool after each block, so the next
			// pass hashes different content and does not repeat its output.
			add_entropy_words(r, &state[x % 5], 1);
		}
		// Fold the 160 bits to 80, so no output byte is a plain hash byte.
		state[0] ^= state[3];
		state[1] ^= state[4];
		// The middle word has no partner, so its upper half is folded onto its lower half. Two
		// full words and this half make the ten bytes used per pass.
		state[2] = (state[2] & 0xffff0000) | ((state[2] ^ (state[2] >> 16)) & 0xffff);
		size_t n = nbytes < 10 ? nbytes : 10;
		if (flags & EXTRACT_ENTROPY_USER) {
			// What was delivered counts and the next pass goes on from there; a pass
			// that delivers nothing fails the whole extraction.
			size_t left = copy_to_user(user_ptr<void>(out), state, n);
			if (left == n) {
				ret = -EFAULT;
				break;
			}
			n -= left;
		} else {
			memcpy(out, state, n);
		}
		nbytes -= n;
		out += n;
		ret += (long)n;
		add_timer_randomness(&extract_timer_state, (unsigned)nbytes);
	}
	// Erases the words that were drawn from the primary pool for the secondary one.
	memset(tmp, 0, sizeof(tmp));
	return ret;
}

// For kernel callers. Before the secondary pool exists the primary serves directly, and with
// neither pool buf is left as it was and only a message is logged.
void get_random_bytes(void *buf, int nbytes)
{
	if (sec_random_state)
		extract_entropy(sec_random_state, buf, (size_t)nbytes, EXTRACT_ENTROPY_SECONDARY);
	else if (random_state)
		extract_entropy(random_state, buf, (size_t)nbytes, 0);
	else
		printk("<5>get_random_bytes called before random driver initialization\n");
}

void generate_random_uuid(unsigned char uuid[16])
{
	get_random_bytes(uuid, 16);
	uuid[6] = (uuid[6] & 0x0F) | 0x40; // version 4: random
	// Sets the top bits to 10, so byte 8 is never 0; uuid_of relies on that to tell a made
	// identifier from an empty one.
	uuid[8] = (uuid[8] & 0x3F) | 0x80; // the standard variant
}

// --- the devices -----------------------------------------------------------------------------------

namespace {

// Waits until the primary pool holds at least one whole byte of entropy, then returns a single
// extraction, which may be shorter than asked. The data comes from the secondary pool, though the
// primary's count sets the limit.
long random_read(file *f, char *buf, size_t nbytes, s64 *)
{
	if (!nbytes)
		return 0;
	if (!sec_random_state || !random_state)
		return -ENOMEM;
	wait_queue_entry wait = wait_queue_entry::of(current);
	add_wait_queue(&random_read_wait, &wait);
	long ret = 0;
	for (;;) {
		// The state is set before the count is tested. A wake-up arriving between the test and
		// schedule() then makes the task runnable again instead of being lost.
		current->state = TASK_INTERRUPTIBLE;
		size_t n = nbytes;
		if (n > TMP_BUF_SIZE)
			n = TMP_BUF_SIZE;
		// With 20 bits in the primary pool at most 2 bytes are returned, and fewer than 8 bits
		// mean waiting.
		if (n > (size_t)(random_state->entropy_count / 8))
			n = (size_t)(random_state->entropy_count / 8);
		if (n) {
			current->state = TASK_RUNNING;
			ret = extract_entropy(sec_random_state, buf, n,
					      EXTRACT_ENTROPY_USER | EXTRACT_ENTROPY_SECONDARY);
			break;
		}
		if (f->f_flags & O_NONBLOCK) {
			ret = -EAGAIN;
			break;
		}
		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			break;
		}
		schedule();
	}
	current->state = TASK_RUNNING;
	remove_wait_queue(&random_read_wait, &wait);
	if (ret > 0 && f->f_dentry)
		update_atime(f->f_dentry->d_inode);
	return ret;
}

// Takes the same path as random_read but without looking at the count, so it does not block for
// lack of entropy.
long urandom_read(file *, char *buf, size_t nbytes, s64 *)
{
	if (!sec_random_state || !random_state)
		return -ENOMEM;
	return extract_entropy(sec_random_state, buf, nbytes,
			       EXTRACT_ENTROPY_USER | EXTRACT_ENTROPY_SECONDARY);
}

// Mixes user bytes into the primary pool, without credit.
long random_write(file *f, const char *buffer, size_t count, s64 *)
{
	if (!random_state)
		return -ENOMEM;
	long ret = 0;
	size_t written = 0;
	u32 buf[16];
	const char *p = buffer;
	while (count > 0) {
		size_t bytes = count < sizeof(buf) ? count : sizeof(buf);
		// The rest of a short last chunk is zero, so whole words can be mixed: 70 bytes go in as
		// 16 words and then 2, the last padded.
		memset(buf, 0, sizeof(buf));
		if (copy_from_user(buf, user_ptr<const void>(p), bytes)) {
			ret = -EFAULT;
			break;
		}
		count -= bytes;
		p += bytes;
		written += bytes;
		add_entropy_words(random_state, buf, (int)(bytes + 3) / 4);
	}
	// Chunks mixed before a fault count as written; the error is returned only if there were none.
	if (written) {
		if (f && f->f_dentry && f->f_dentry->d_inode) {
			inode *i = f->f_dentry->d_inode;
			i->i_mtime = (u32)xtime.tv_sec;
			mark_inode_dirty(i);
		}
		return (long)written;
	}
	return ret;
}

unsigned random_poll(file *f, poll_wait_table *wait)
{
	// Both queues are registered, as one poll may wait for reading and writing alike. The
	// conditions below match those under which the queues are woken.
	poll_wait(f, &random_read_wait, wait);
	poll_wait(f, &random_write_wait, wait);
	unsigned mask = 0;
	if (random_state && random_state->entropy_count >= random_read_wakeup_thresh)
		mask |= POLLIN | POLLRDNORM;
	if (random_state && random_state->entropy_count < random_write_wakeup_thresh)
		mask |= POLLOUT | POLLWRNORM;
	return mask;
}

// The ioctl numbers of the random devices (with the processor's direction bits).
#define RANDOM_GET_COUNT 0x40045200u
#define RANDOM_ADD_COUNT 0x80045201u
#define RANDOM_GET_POOL 0x40085202u
#define RANDOM_ADD_ENTROPY 0x80085203u
#define RANDOM_ZAP_COUNT 0x20005204u
#define RANDOM_CLEAR_POOL 0x20005206u

// Makes a pool's start differ between boots and machines by mixing in the time and the system's
// names. None of it is credited.
void init_std_data(entropy_store *r)
{
	timeval tv;
	do_gettimeofday(&tv);
	u32 words[2] = {(u32)tv.tv_sec, (u32)tv.tv_usec};
	add_entropy_words(r, words, 2);
	const u32 *id = reinterpret_cast<const u32 *>(&system_utsname);
	static_assert(sizeof(system_utsname) >= 384);
	// 48 pairs of words cover the 384 bytes that the assertion guarantees.
	for (int k = 0; k < 48; k++)
		add_entropy_words(r, id + 2 * k, 2);
}

void credit_and_wake(int ent_count)
{
	credit_entropy_store(random_state, ent_count);
	if (random_state->entropy_count >= random_read_wakeup_thresh)
		wake_up_interruptible(&random_read_wait);
}

int random_ioctl(inode *, file *f, unsigned cmd, unsigned long arg)
{
	if (!random_state)
		return -ENOMEM;
	// Arguments with several parts are laid out as an int at 0, another at 4, and data from byte 8
	// on.
	user_ptr<int> p(arg);
	int ent_count, size;
	switch (cmd) {
	case RANDOM_GET_COUNT:
		return put_user(random_state->entropy_count, p) ? -EFAULT : 0;
	case RANDOM_ADD_COUNT:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		if (get_user(ent_count, p))
			return -EFAULT;
		credit_and_wake(ent_count);
		return 0;
	case RANDOM_GET_POOL: {
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		if (put_user(random_state->entropy_count, p))
			return -EFAULT;
		// The size is read first, because the next step overwrites the same place with the pool's
		// real size. Both are in words.
		if (get_user(size, p + 1))
			return -EFAULT;
		if (put_user(random_state->info.poolwords, p + 1))
			return -EFAULT;
		if (size < 0)
			return -EINVAL;
		if (size > random_state->info.poolwords)
			size = random_state->info.poolwords;
		if (copy_to_user(user_ptr<void>(arg + 8), random_state->pool, (unsigned long)size * 4))
			return -EFAULT;
		return 0;
	}
	case RANDOM_ADD_ENTROPY: {
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		if (get_user(ent_count, p))
			return -EFAULT;
		if (ent_count < 0)
			return -EINVAL;
		if (get_user(size, p + 1))
			return -EFAULT;
		long r = random_write(f, reinterpret_cast<const char *>(arg + 8), (size_t)size, nullptr);
		if (r < 0)
			return (int)r;
		credit_and_wake(ent_count);
		return 0;
	}
	case RANDOM_ZAP_COUNT:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		random_state->entropy_count = 0;
		return 0;
	case RANDOM_CLEAR_POOL:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		clear_entropy_store(random_state);
		// A cleared pool is all zeros, so the start-up data is mixed in again.
		init_std_data(random_state);
		return 0;
	default:
		return -EINVAL;
	}
}

} // namespace

const file_operations random_fops = {
	.read = random_read,
	.write = random_write,
	.poll = random_poll,
	.ioctl = random_ioctl,
};

const file_operations urandom_fops = {
	.read = urandom_read,
	.write = random_write,
	.ioctl = random_ioctl,
};

// --- sysctl ----------------------------------------------------------------------------------------

namespace {

// A scratch copy for the sysctl code; the real size is in random_state->info, and both handlers
// reload this before use.
int sysctl_poolsize;
int min_read_thresh = 8, min_write_thresh = 0;
int max_read_thresh = 4096, max_write_thresh = 4096;
unsigned char sysctl_bootid[16];

void sysctl_init_random(entropy_store *r);

int proc_do_poolsize(sysctl_table *table, int write, s64 *ppos, user_ptr<void> buffer, size_t *lenp)
{
	sysctl_poolsize = random_state->info.poolwords * 4;
	int ret = proc_dointvec(table, write, ppos, buffer, lenp);
	// Writing the current size back changes nothing and avoids building a new pool.
	if (ret || !write || sysctl_poolsize == random_state->info.poolwords * 4)
		return ret;
	return change_poolsize(sysctl_poolsize);
}

int poolsize_strategy(sysctl_table *table, user_ptr<const int>, int, user_ptr<void>,
		      user_ptr<size_t>, user_ptr<const void> newval, size_t newlen, void **)
{
	sysctl_poolsize = random_state->info.poolwords * 4;
	// Only the write is handled here; the default copy serves the read.
	if (newval && newlen) {
		size_t len = newlen > (size_t)table->maxlen ? (size_t)table->maxlen : newlen;
		if (copy_from_user(table->data, newval, len))
			return -EFAULT;
	}
	if (sysctl_poolsize != random_state->info.poolwords * 4)
		return change_poolsize(sysctl_poolsize);
	return 0;
}

// The identifier of an entry: its own (made once) or a fresh one each time.
unsigned char *uuid_of(sysctl_table *table, unsigned char *tmp)
{
	// Entries with storage, such as boot_id, keep their identifier, and byte 8 being 0 means it
	// has not been made yet. An entry without storage uses tmp, whose byte 8 is cleared so that
	// each call makes a new one.
	auto *uuid = static_cast<unsigned char *>(table->data);
	if (!uuid) {
		uuid = tmp;
		uuid[8] = 0;
	}
	if (!uuid[8])
		generate_random_uuid(uuid);
	return uuid;
}

int proc_do_uuid(sysctl_table *table, int write, s64 *ppos, user_ptr<void> buffer, size_t *lenp)
{
	unsigned char tmp_uuid[16];
	const unsigned char *u = uuid_of(table, tmp_uuid);
	char buf[64];
	snprintf(buf, sizeof(buf),
		 "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0], u[1],
		 u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14],
		 u[15]);
	// The text lives on this stack, so proc_dostring works on a copy of the entry and the shared
	// table keeps its binary data.
	sysctl_table fake = *table;
	fake.data = buf;
	fake.maxlen = sizeof(buf);
	return proc_dostring(&fake, write, ppos, buffer, lenp);
}

int uuid_strategy(sysctl_table *table, user_ptr<const int>, int, user_ptr<void> oldval,
		  user_ptr<size_t> oldlenp, user_ptr<const void>, size_t, void **)
{
	if (!oldval || !oldlenp)
		return 1;
	unsigned char tmp_uuid[16];
	const unsigned char *u = uuid_of(table, tmp_uuid);
	size_t len;
	if (get_user(len, oldlenp))
		return -EFAULT;
	if (len) {
		if (len > 16)
			len = 16;
		// At most 16 bytes are copied, and the caller's length is replaced by the number actually
		// given.
		if (copy_to_user(oldval, u, len) || put_user(len, oldlenp))
			return -EFAULT;
	}
	return 1;
}

} // namespace

// The position of entropy_avail matters: sysctl_init_random fills in its data pointer by index 1.
sysctl_table random_table[] = {
	{1, "poolsize", &sysctl_poolsize, sizeof(int), 0644, nullptr, proc_do_poolsize,
	 poolsize_strategy, nullptr, nullptr, nullptr},
	{2, "entropy_avail", nullptr, sizeof(int), 0444, nullptr, proc_dointvec, sysctl_intvec,
	 nullptr, nullptr, nullptr},
	{3, "read_wakeup_threshold", &random_read_wakeup_thresh, sizeof(int), 0644, nullptr,
	 proc_dointvec_minmax, sysctl_intvec, nullptr, &min_read_thresh, &max_read_thresh},
	{4, "write_wakeup_threshold", &random_write_wakeup_thresh, sizeof(int), 0644, nullptr,
	 proc_dointvec_minmax, sysctl_intvec, nullptr, &min_write_thresh, &max_write_thresh},
	{5, "boot_id", sysctl_bootid, 16, 0444, nullptr, proc_do_uuid, uuid_strategy, nullptr,
	 nullptr, nullptr},
	{6, "uuid", nullptr, 16, 0444, nullptr, proc_do_uuid, uuid_strategy, nullptr, nullptr,
	 nullptr},
	{},
};

namespace {
void sysctl_init_random(entropy_store *r)
{
	min_read_thresh = 8;
	min_write_thresh = 0;
	// A threshold above the pool's capacity could never be reached, so the limit follows the size:
	// 128 words allow 4096 bits.
	max_read_thresh = max_write_thresh = r->info.poolwords * 32;
	random_table[1].data = &r->entropy_count;
}
} // namespace

// Builds the new pool first, so a bad size or lack of memory leaves the old one in service.
int change_poolsize(int poolsize)
{
	entropy_store *new_store;
	int ret = create_entropy_store(poolsize, &new_store);
	if (ret)
		return ret;
	entropy_store *old;
	{
		// The timer task queue mixes into random_state: the switch is one step for it.
		irq_guard g;
		add_entropy_words(new_store, random_state->pool, random_state->info.poolwords);
		// The old credit is carried over, cut to the new capacity if the pool shrinks.
		credit_entropy_store(new_store, random_state->entropy_count);
		sysctl_init_random(new_store);
		old = random_state;
		batch_tqueue.data = random_state = new_store;
	}
	// Freed only after random_state, the batch task and the sysctl entry point to the new pool.
	free_entropy_store(old);
	return 0;
}

// --- start-up --------------------------------------------------------------------------------------

void rand_initialize()
{
	// Each step that fails ends the set-up with what exists so far, which is why users of the
	// pools test the pointers.
	if (create_entropy_store(DEFAULT_POOL_SIZE, &random_state))
		return;
	if (batch_entropy_init(BATCH_ENTROPY_SIZE, random_state))
		return;
	if (create_entropy_store(SECONDARY_POOL_SIZE, &sec_random_state))
		return;
	clear_entropy_store(random_state);
	clear_entropy_store(sec_random_state);
	init_std_data(random_state);
	sysctl_init_random(random_state);
	for (timer_rand_state *&s : irq_timer_state)
		s = nullptr;
	for (timer_rand_state *&s : blkdev_timer_state)
		s = nullptr;
	memset(&keyboard_timer_state, 0, sizeof(keyboard_timer_state));
	memset(&mouse_timer_state, 0, sizeof(mouse_timer_state));
	memset(&extract_timer_state, 0, sizeof(extract_timer_state));
	// Extractions are timed by the kernel's own consumers, so they are mixed in but earn no
	// credit.
	extract_timer_state.dont_count_entropy = 1;
}

// --- hard-to-guess numbers for the networking layers -----------------------------------------------

u32 halfMD4Transform(const u32 buf[4], const u32 in[8])
{
	u32 a = buf[0], b = buf[1], c = buf[2], d = buf[3];
	auto F = [](u32 x, u32 y, u32 z) { return (x & y) | (~x & z); };
	// The two terms never have a bit in common, so the addition acts as an OR and the result is
	// the bitwise majority.
	auto G = [](u32 x, u32 y, u32 z) { return (x & y) + ((x ^ y) & z); };
	auto H = [](u32 x, u32 y, u32 z) { return x ^ y ^ z; };
#define ROUND(f, w, x, y, z, k, s, K) w = rol32(w + f(x, y, z) + in[k] + (K), s)
	ROUND(F, a, b, c, d, 0, 3, 0);
	ROUND(F, d, a, b, c, 1, 7, 0);
	ROUND(F, c, d, a, b, 2, 11, 0);
	ROUND(F, b, c, d, a, 3, 19, 0);
	ROUND(F, a, b, c, d, 4, 3, 0);
	ROUND(F, d, a, b, c, 5, 7, 0);
	ROUND(F, c, d, a, b, 6, 11, 0);
	ROUND(F, b, c, d, a, 7, 19, 0);

	ROUND(G, a, b, c, d, 1, 3, 0x5A827999u);
	ROUND(G, d, a, b, c, 3, 5, 0x5A827999u);
	ROUND(G, c, d, a, b, 5, 9, 0x5A827999u);
	ROUND(G, b, c, d, a, 7, 13, 0x5A827999u);
	ROUND(G, a, b, c, d, 0, 3, 0x5A827999u);
	ROUND(G, d, a, b, c, 2, 5, 0x5A827999u);
	ROUND(G, c, d, a, b, 4, 9, 0x5A827999u);
	ROUND(G, b, c, d, a, 6, 13, 0x5A827999u);

	ROUND(H, a, b, c, d, 3, 3, 0x6ED9EBA1u);
	ROUND(H, d, a, b, c, 7, 9, 0x6ED9EBA1u);
	ROUND(H, c, d, a, b, 2, 11, 0x6ED9EBA1u);
	ROUND(H, b, c, d, a, 6, 15, 0x6ED9EBA1u);
	ROUND(H, a, b, c, d, 1, 3, 0x6ED9EBA1u);
	ROUND(H, d, a, b, c, 5, 9, 0x6ED9EBA1u);
	ROUND(H, c, d, a, b, 0, 11, 0x6ED9EBA1u);
	ROUND(H, b, c, d, a, 4, 15, 0x6ED9EBA1u);
#undef ROUND
	return buf[1] + b;
}

#define MD4_K2 0x5A827999u
#define MD4_K3 0x6ED9EBA1u

// Computes in advance whatever does not depend on the three words that vary per hash. The key
// stores only a pointer to secret, so the array must outlive it, and changed words need a new
// call.
void md4_seq_key_init(md4_seq_key *k, const u32 secret[12])
{
	const u32 *buf = secret + 8;
	k->secret = secret;
	// The first step's sum without its input word; md4_seq_hash adds x0 and rotates.
	k->first = buf[0] + ((buf[1] & buf[2]) | (~buf[1] & buf[3]));
	k->b_xor_c = buf[1] ^ buf[2];
	for (int i = 0; i < 5; i++) {
		k->g[i] = secret[3 + i] + MD4_K2;
		k->h[i] = secret[3 + i] + MD4_K3;
	}
}

// Gives what halfMD4Transform would for an input of x0, x1, x2 and secret[3..7] with secret[8..11]
// as the state. A change to one must be made in the other.
u32 md4_seq_hash(const md4_seq_key *k, u32 x0, u32 x1, u32 x2)
{
	const u32 *in = k->secret, *buf = k->secret + 8;
	u32 a, b = buf[1], c = buf[2], d = buf[3];
	auto F = [](u32 x, u32 y, u32 z) { return z ^ (x & (y ^ z)); };
	auto G = [](u32 x, u32 y, u32 z) { return (x & y) + ((x ^ y) & z); };
	auto H = [](u32 x, u32 y, u32 z) { return x ^ y ^ z; };
#define ROUND(f, w, x, y, z, v, s) w = rol32(w + f(x, y, z) + (v), s)
	// The steps of halfMD4Transform in its order; v is the input word with the round's
	// constant.
	a = rol32(k->first + x0, 3);
	// c ^ (a & (b ^ c)) selects like F, and b ^ c comes ready from the key.
	d = rol32(d + (c ^ (a & k->b_xor_c)) + x1, 7);
	ROUND(F, c, d, a, b, x2, 11);
	ROUND(F, b, c, d, a, in[3], 19);
	ROUND(F, a, b, c, d, in[4], 3);
	ROUND(F, d, a, b, c, in[5], 7);
	ROUND(F, c, d, a, b, in[6], 11);
	ROUND(F, b, c, d, a, in[7], 19);

	ROUND(G, a, b, c, d, x1 + MD4_K2, 3);
	ROUND(G, d, a, b, c, k->g[0], 5);
	ROUND(G, c, d, a, b, k->g[2], 9);
	ROUND(G, b, c, d, a, k->g[4], 13);
	ROUND(G, a, b, c, d, x0 + MD4_K2, 3);
	ROUND(G, d, a, b, c, x2 + MD4_K2, 5);
	ROUND(G, c, d, a, b, k->g[1], 9);
	ROUND(G, b, c, d, a, k->g[3], 13);

	ROUND(H, a, b, c, d, k->h[0], 3);
	ROUND(H, d, a, b, c, k->h[4], 9);
	ROUND(H, c, d, a, b, x2 + MD4_K3, 11);
	ROUND(H, b, c, d, a, k->h[3], 15);
	ROUND(H, a, b, c, d, x1 + MD4_K3, 3);
	ROUND(H, d, a, b, c, k->h[2], 9);
	ROUND(H, c, d, a, b, x0 + MD4_K3, 11);
	ROUND(H, b, c, d, a, k->h[1], 15);
#undef ROUND
	return buf[1] + b;
}

#define REKEY_INTERVAL 300 // seconds

namespace {
u32 tcp_secret[12];
md4_seq_key tcp_key;
long tcp_rekey_time;
u32 tcp_count;
bool tcp_keyed;
u32 ip_secret[12];
long ip_rekey_time;
bool ip_keyed;
} // namespace

// The hash of the connection's addresses and ports under a key made anew every five minutes
// (its first three words are the connection's, the rest secret), plus the clock in
// microseconds. The key's fixed part is folded once per rekey.
u32 secure_tcp_sequence_number(u32 saddr, u32 daddr, u16 sport, u16 dport)
{
	timeval tv;
	do_gettimeofday(&tv);
	if (!tcp_keyed || tv.tv_sec - tcp_rekey_time > REKEY_INTERVAL) {
		tcp_rekey_time = tv.tv_sec;
		// Fills words 3 to 11. The key must be folded afterwards, since it is derived from these
		// words.
		get_random_bytes(tcp_secret + 3, 36);
		md4_seq_key_init(&tcp_key, tcp_secret);
		// Changes together with the key: at 3000 seconds it is 10 << 24. It sits above the 24 bits
		// that are kept of the hash.
		tcp_count = (u32)(tv.tv_sec / REKEY_INTERVAL) << 24;
		tcp_keyed = true;
	}
	u32 seq = md4_seq_hash(&tcp_key, saddr, daddr, ((u32)sport << 16) | dport) & 0xffffff;
	// The sum wraps modulo 2^32, as sequence numbers do.
	return seq + tcp_count + (u32)tv.tv_usec + (u32)tv.tv_sec * 1000000u;
}

u32 secure_ip_id(u32 daddr)
{
	long now = xtime.tv_sec;
	if (!ip_keyed || now - ip_rekey_time > REKEY_INTERVAL) {
		ip_rekey_time = now;
		// Fills words 1 to 11; word 0 is replaced by the address on each call.
		get_random_bytes(ip_secret + 1, 44);
		ip_keyed = true;
	}
	ip_secret[0] = daddr;
	// Words 0 to 7 are the input and 8 to 11 the starting state, so one address keeps the same
	// result until the next rekey.
	return halfMD4Transform(ip_secret + 8, ip_secret);
}

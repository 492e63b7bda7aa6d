// The entropy pool: timing noise from key presses and sampling interrupts collected into a pool
// with an estimate of its unpredictable bits, the bytes derived from it for /dev/random,
// /dev/urandom and kernel callers, and the hard-to-guess numbers of the networking layers.
#pragma once

#include <tavro/types.h>
#include <tavro/wait.h>

struct file_operations;
struct sysctl_table;

// One row of the pool sizes: the pool's words and its five taps.
struct poolinfo {
	int poolwords;
	int tap1, tap2, tap3, tap4, tap5;
};

struct entropy_store {
	u32 add_ptr;       // the last word written; moves down one (modulo the size) per word
	int entropy_count; // estimated bits, 0 to poolwords * 32
	int input_rotate;  // rotation of the next input word
	int extract_count; // bytes taken since the last reseed from the primary pool
	poolinfo info;
	u32 *pool;
};
#ifndef TAVRO_HOST_TEST
static_assert(sizeof(entropy_store) == 44);
#endif

// The timing history of one source. A source with dont_count_entropy adds data, no credit.
struct timer_rand_state {
	u32 last_time;
	s32 last_delta, last_delta2;
	u32 dont_count_entropy : 1;
};
static_assert(sizeof(timer_rand_state) == 16);

// extract_entropy flags.
#define EXTRACT_ENTROPY_USER 1      // the buffer is a user address (may sleep, may fault)
#define EXTRACT_ENTROPY_SECONDARY 2 // refill this pool from the primary first

extern entropy_store *random_state, *sec_random_state;
extern int random_read_wakeup_thresh, random_write_wakeup_thresh;
extern wait_queue random_read_wait, random_write_wait;
extern timer_rand_state keyboard_timer_state, mouse_timer_state, extract_timer_state;
extern timer_rand_state *irq_timer_state[128];
extern timer_rand_state *blkdev_timer_state[255];
extern int batch_max, batch_head, batch_tail;

// Start-up, from the memory devices' start-up.
void rand_initialize();
int create_entropy_store(int size, entropy_store **ret);
void clear_entropy_store(entropy_store *r);
void free_entropy_store(entropy_store *r);
int batch_entropy_init(int size, entropy_store *r);
int change_poolsize(int poolsize);

// The pool's operations.
void add_entropy_words(entropy_store *r, const u32 *in, int nwords);
void credit_entropy_store(entropy_store *r, int nbits);
void batch_entropy_store(u32 a, u32 b, int num);
void batch_entropy_process(void *private_);
void add_timer_randomness(timer_rand_state *state, unsigned num);
long extract_entropy(entropy_store *r, void *buf, size_t nbytes, int flags);
// The compression function of the extraction: one 16-word block into the 5-word state.
void sha_transform(u32 digest[5], const u32 data[16]);

// The sources (any context).
void add_keyboard_randomness(unsigned char scancode);
void add_mouse_randomness(u32 mouse_data);
void add_interrupt_randomness(int irq);
void add_blkdev_randomness(int major);
void rand_initialize_irq(int irq);
void rand_initialize_blkdev(int major, int mode);

// The consumers.
void get_random_bytes(void *buf, int nbytes);
void generate_random_uuid(unsigned char uuid[16]);
u32 halfMD4Transform(const u32 buf[4], const u32 in[8]);
u32 secure_tcp_sequence_number(u32 saddr, u32 daddr, u16 sport, u16 dport);
// halfMD4Transform of a key whose buffer (secret[8..11]) and last five input words
// (secret[3..7]) stay put while the first three vary, as for the sequence numbers between two
// rekeys: what depends on the key alone is added up once.
struct md4_seq_key {
	const u32 *secret;
	u32 first;      // the first step before its input word
	u32 b_xor_c;    // the second step's function, half done
	u32 g[5], h[5]; // secret[3..7] plus the second and third rounds' constants
};
void md4_seq_key_init(md4_seq_key *k, const u32 secret[12]);
// halfMD4Transform(secret + 8, {x0, x1, x2, secret[3..7]}).
u32 md4_seq_hash(const md4_seq_key *k, u32 x0, u32 x1, u32 x2);
u32 secure_ip_id(u32 daddr);

extern const file_operations random_fops, urandom_fops;
// The "random" directory under "kernel" of the sysctl tree.
extern sysctl_table random_table[];

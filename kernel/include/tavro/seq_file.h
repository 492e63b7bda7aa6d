// Sequence files: an iterator over kernel records (seq_ops) read as one text file. The read and
// seek operations format one record at a time into a buffer that grows as needed and hand the
// text out in the pieces the reader asks for; the file position counts bytes of text.
#pragma once

#include <tavro/semaphore.h>
#include <tavro/types.h>

struct file;
struct inode;
struct seq_file;

// The producer's iterator. seq_read and seq_lseek call it under the sequence file's lock, in
// process context; start may take locks of the producer's data that stop releases, and stop is
// always called before a copy to user memory. None may be empty.
// - start (m, position): the element at that position, null at the end, or an error pointer.
// - stop (m, element): once after each start, with what start or next returned last (possibly
//   null or an error).
// - next (m, element, position): the next element or null; advances the position by one.
// - show (m, element): appends the element's text with the output operations below; 0 or
//   -errno.
struct seq_ops {
	void *(*start)(seq_file *m, s64 *pos) = nullptr;
	void (*stop)(seq_file *m, void *v) = nullptr;
	void *(*next)(seq_file *m, void *v, s64 *pos) = nullptr;
	int (*show)(seq_file *m, void *v) = nullptr;
};

// An open sequence file (kmalloc, zeroed; the file's private data). The output operations never
// write past the buffer: text that does not fit sets count to size, which tells the reader to
// format the record again with a larger buffer.
struct seq_file {
	char *buf;         // allocated on first use
	u32 size;          // 4096 at first, doubled when one record does not fit
	u32 from;          // first byte not yet handed out
	u32 count;         // bytes not yet handed out
	s64 index;         // the record the next start begins at
	semaphore sem;     // serialises read and seek
	const seq_ops *op;
	u32 reserved;      // pads the record to its 48 bytes
};
#ifndef TAVRO_HOST_TEST
static_assert(sizeof(seq_file) == 48);
#endif

int seq_open(file *f, const seq_ops *op);
long seq_read(file *f, char *buf, size_t size, s64 *ppos);
s64 seq_lseek(file *f, s64 offset, int origin);
int seq_release(inode *i, file *f);
int seq_escape(seq_file *m, const char *s, const char *esc);
int seq_printf(seq_file *m, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void seq_putc(seq_file *m, char c);
void seq_puts(seq_file *m, const char *s);

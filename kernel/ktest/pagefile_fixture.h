// Files of the test filesystem whose pages live on a test-only block device, for the in-kernel
// tests of file reads, writes and mappings: the device is an array behind the block layer's
// request hook, file block n of a file lies at device block (the file's base + n), and the disk
// starts out holding pf_pattern of the file offset there. The disk array is the outside view
// the tests check written data against.
//
// The device completes transfers as a real one does: later, when somebody pushes the disk
// queue (a page or buffer waiter, or a direct transfer waiting for its kiobuf), unless a test
// makes it synchronous.
#pragma once

#include "namefs_fixture.h"

#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/pagemap.h>

constexpr unsigned pf_major = 61;
constexpr unsigned pf_disk_bytes = 384 * 1024;
constexpr unsigned pf_block = 1024;
extern u8 pf_disk[pf_disk_bytes];

// The byte the disk holds at a file offset before anything is written.
inline u8 pf_pattern(unsigned long offset)
{
	return (u8)(offset ^ (offset >> 8) ^ (offset >> 16) ^ 0x5a);
}

// What the file operations and the device were asked.
struct pf_counts {
	int readpage, writepage, direct_io, disk_reads, disk_writes;
	unsigned long read_index[128]; // the pages given to readpage, in order
};
extern pf_counts pf_calls;
// Transfers complete at once while set (the default is later, when the queue is pushed).
extern bool pf_synchronous;

// The file operations of the test files, and their page operations (writepage may be taken
// out to make a mapping that cannot be written back).
extern const file_operations pf_fops;
extern aops pf_aops;

struct page_file {
	namespace_fixture ns;
	inode *i = nullptr;
	inode *made[4];
	unsigned nmade = 0;
	// A file /f of size bytes at device block 16 (on a fresh disk).
	explicit page_file(s64 size);
	~page_file();
	// Another file of the same kind at device block base.
	inode *make(const char *name, s64 size, unsigned base);
	// A descriptor of the file (or of name).
	long open(int flags, const char *name = "/f");
	// The disk's bytes at an offset of the file (of inode j).
	u8 *disk_at(unsigned long offset, inode *j = nullptr);
	// Writes every dirty page and buffer of the file to the disk and waits.
	void sync(inode *j = nullptr);
	// Drops every cached page of the file (after a sync, the disk has all of it).
	void drop_cache(inode *j = nullptr);
};

// Whether buf holds n bytes of the original pattern from file offset off.
bool pf_matches(const void *buf, unsigned long off, unsigned long n);

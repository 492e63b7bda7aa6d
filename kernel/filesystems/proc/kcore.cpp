// /proc/kcore: the kernel's memory as an ELF core file. Nothing is stored: each read builds the
// header area it touches and copies the direct map and the vmalloc areas page by page.
#include <asm/uaccess.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/init.h>
#include <tavro/mmzone.h>
#include <tavro/proc_fs.h>
#include <tavro/slab.h>
#include <tavro/string.h>
#include <tavro/task.h>
#include <tavro/user.h>
#include <tavro/vmalloc.h>

namespace {
// Presents kernel memory as one virtual file: a page-rounded area with the ELF header, program
// headers and notes, then the bytes from 0x80000000 upward. Each read has get_kcore_size walk
// vmlist to size both parts, and elf_kcore_store_hdr rebuilds the headers while the position still
// lies inside their area. The file offsets stored in the headers and the address read_kcore
// derives from the position must follow the same mapping, or a debugger would read the wrong
// memory.
constexpr unsigned long kseg0 = 0x80000000u;
constexpr unsigned long vmalloc_lo = 0xc0000000u, vmalloc_hi = 0xffffc000u;

// The ELF records of a core file, 32-bit little-endian.
struct elf_hdr {
	u8 e_ident[16];
	u16 e_type, e_machine;
	u32 e_version, e_entry, e_phoff, e_shoff, e_flags;
	u16 e_ehsize, e_phentsize, e_phnum, e_shentsize, e_shnum, e_shstrndx;
};
static_assert(sizeof(elf_hdr) == 52);
struct elf_phdr {
	u32 p_type, p_offset, p_vaddr, p_paddr, p_filesz, p_memsz, p_flags, p_align;
};
static_assert(sizeof(elf_phdr) == 32);
struct elf_note {
	u32 n_namesz, n_descsz, n_type;
};

// One note to store: its name, type and data.
struct memelfnote {
	const char *name;
	u32 type;
	u32 datasz;
	const void *data;
};

constexpr u32 round4(u32 x)
{
	return (x + 3) & ~3u;
}

// Has to equal the distance storenote advances, since the sum becomes the note segment's file
// size. "CORE" with 128 data bytes gives 12 + 4 + 128 = 144.
u32 notesize(const memelfnote *en)
{
	return sizeof(elf_note) + round4((u32)strlen(en->name)) + round4(en->datasz);
}

// Returns where the next note goes. Padding is stepped over, not written, so the buffer must be
// zeroed beforehand; the stored name length leaves out the terminator.
char *storenote(const memelfnote *men, char *bufp)
{
	elf_note en = {(u32)strlen(men->name), men->datasz, men->type};
	memcpy(bufp, &en, sizeof(en));
	bufp += sizeof(en);
	memcpy(bufp, men->name, en.n_namesz);
	bufp += round4(en.n_namesz);
	memcpy(bufp, men->data, men->datasz);
	bufp += round4(men->datasz);
	return bufp;
}

// The process-information note's record: state, its letter, the file name and the arguments.
struct kcore_psinfo {
	u8 bytes[128];
};

constexpr u32 prstatus_size = 256;
// Room for the three notes. A note added or enlarged in elf_kcore_store_hdr must be counted here
// too, or it could run past the header area.
constexpr u32 notes_total = (12 + 4 + prstatus_size) + (12 + 4 + sizeof(kcore_psinfo)) +
			    (12 + 4 + round4(sizeof(task)));
static_assert(notes_total == 272 + 144 + 16 + round4(sizeof(task)));

long read_kcore(file *f, char *buffer, size_t buflen, s64 *fpos);

int open_kcore(inode *, file *)
{
	return capable(CAP_SYS_RAWIO) ? 0 : -EPERM;
}
} // namespace

const file_operations proc_kcore_operations = {.read = read_kcore, .open = open_kcore};

size_t get_kcore_size(int *nphdr, size_t *elf_buflen)
{
	int n = 0;
	unsigned long end = 0;
	for (vmlist_entry *m = vmlist; m; m = m->next) {
		++n;
		unsigned long e = reinterpret_cast<unsigned long>(m->addr) + m->size;
		if (e > end)
			end = e;
	}
	*nphdr = n + 1; // the areas and the direct map
	// n + 2 counts the note header, the direct map's header and one per area, device mappings
	// included, so this is an upper bound on what elf_kcore_store_hdr fills.
	size_t header = sizeof(elf_hdr) + (size_t)(n + 2) * sizeof(elf_phdr) + notes_total;
	*elf_buflen = (header + PAGE_SIZE - 1) & PAGE_MASK;
	// One area at 0xc0000000 of 0x3000 bytes gives 0x40003000 plus the header area; the hole below
	// it counts too and reads as zeros.
	size_t size = vmlist ? end - kseg0 : high_memory - kseg0;
	return size + *elf_buflen;
}

// bufp must be zeroed, because fields not set here have to stay 0. dataoff is the header area's
// length, where the memory begins in the file.
void elf_kcore_store_hdr(char *bufp, int nphdr, int dataoff)
{
	// The areas that map device memory get no header.
	u32 shown = 0;
	for (vmlist_entry *m = vmlist; m; m = m->next)
		if (!(m->flags & vmlist_ioremap))
			++shown;
	(void)nphdr;
	u32 offset = 0;
	elf_hdr *elf = reinterpret_cast<elf_hdr *>(bufp);
	memcpy(elf->e_ident, "\177ELF", 4);
	elf->e_ident[4] = 1;
	elf->e_ident[5] = 1;
	elf->e_ident[6] = 1;
	elf->e_type = 4;
	elf->e_machine = 8;
	elf->e_version = 1;
	elf->e_phoff = sizeof(elf_hdr);
	elf->e_ehsize = sizeof(elf_hdr);
	elf->e_phentsize = sizeof(elf_phdr);
	elf->e_phnum = (u16)(shown + 2);
	offset += sizeof(elf_hdr);

	// First in the table but filled in last: the notes' offset is known only once the areas'
	// headers are laid out.
	elf_phdr *nhdr = reinterpret_cast<elf_phdr *>(bufp + offset);
	offset += sizeof(elf_phdr);
	elf_phdr *phdr = reinterpret_cast<elf_phdr *>(bufp + offset);
	offset += sizeof(elf_phdr);
	phdr->p_type = 1;
	phdr->p_flags = 7;
	phdr->p_offset = (u32)dataoff;
	phdr->p_vaddr = kseg0;
	phdr->p_paddr = 0;
	phdr->p_filesz = phdr->p_memsz = high_memory - kseg0;
	phdr->p_align = PAGE_SIZE;
	for (vmlist_entry *m = vmlist; m; m = m->next) {
		if (m->flags & vmlist_ioremap)
			continue;
		phdr = reinterpret_cast<elf_phdr *>(bufp + offset);
		offset += sizeof(elf_phdr);
		unsigned long addr = reinterpret_cast<unsigned long>(m->addr);
		phdr->p_type = 1;
		phdr->p_flags = 7;
		// The inverse of read_kcore's mapping: with dataoff 0x2000, address 0xc0001000 lies at
		// offset 0x40003000.
		phdr->p_offset = addr - kseg0 + (u32)dataoff;
		phdr->p_vaddr = addr;
		phdr->p_paddr = addr - kseg0;
		phdr->p_filesz = phdr->p_memsz = m->size;
		phdr->p_align = PAGE_SIZE;
	}

	nhdr->p_type = 4;
	nhdr->p_offset = offset;

	u8 prstatus[prstatus_size] = {};
	kcore_psinfo psinfo = {};
	psinfo.bytes[1] = 'R';
	memcpy(psinfo.bytes + 32, "vmtavro", 7);
	size_t cl = strlen(saved_command_line);
	// The arguments take the last 80 of the 128 bytes, so a longer command line is cut there and
	// has no terminator.
	memcpy(psinfo.bytes + 48, saved_command_line, cl < 80 ? cl : 80);

	const memelfnote notes[3] = {
		{"CORE", 1, prstatus_size, prstatus},
		{"CORE", 3, sizeof(psinfo), &psinfo},
		{"CORE", 4, sizeof(task), current},
	};
	char *p = bufp + offset;
	u32 total = 0;
	for (const memelfnote &n : notes) {
		p = storenote(&n, p);
		total += notesize(&n);
	}
	nhdr->p_filesz = total;
}

namespace {
long read_kcore(file *, char *buffer, size_t buflen, s64 *fpos)
{
	int nphdr;
	size_t elf_buflen;
	size_t size = get_kcore_size(&nphdr, &elf_buflen);
	proc_root_kcore->size = (u32)size;
	// The cast makes a negative position huge, so it ends the read like one past the end.
	if (buflen == 0 || (unsigned long long)*fpos >= size)
		return 0;
	if (buflen > size - (size_t)*fpos)
		buflen = size - (size_t)*fpos;
	long acc = 0;
	if ((size_t)*fpos < elf_buflen) {
		size_t tsz = elf_buflen - (size_t)*fpos;
		if (buflen < tsz)
			tsz = buflen;
		char *elf_buf = static_cast<char *>(kmalloc(elf_buflen, gfp_atomic));
		if (!elf_buf)
			return -ENOMEM;
		memset(elf_buf, 0, elf_buflen);
		elf_kcore_store_hdr(elf_buf, nphdr, (int)elf_buflen);
		if (copy_to_user(user_ptr<void>(buffer), elf_buf + *fpos, tsz)) {
			kfree(elf_buf);
			return -EFAULT;
		}
		kfree(elf_buf);
		buflen -= tsz;
		*fpos += (s64)tsz;
		buffer += tsz;
		acc += (long)tsz;
		if (buflen == 0)
			return acc;
	}
	unsigned long start = kseg0 + ((unsigned long)*fpos - elf_buflen);
	// The first chunk stops at a page boundary, so later ones start on one: with 4 KiB pages,
	// start 0x80000123 gives 0xedd bytes.
	size_t tsz = PAGE_SIZE - (start & ~PAGE_MASK);
	if (tsz > buflen)
		tsz = buflen;
	while (buflen) {
		if (start >= vmalloc_lo && start < vmalloc_hi) {
			char *elf_buf = static_cast<char *>(kmalloc(tsz, gfp_kernel));
			if (!elf_buf)
				return -ENOMEM;
			// Gaps between areas, guard pages and device mappings are not copied below, so they
			// reach the reader as these zeros.
			memset(elf_buf, 0, tsz);
			unsigned long curstart = start;
			size_t left = tsz;
			for (vmlist_entry *m = vmlist; m; m = m->next) {
				unsigned long vmstart = reinterpret_cast<unsigned long>(m->addr);
				unsigned long vmend =
					vmstart + m->size - PAGE_SIZE; // without the guard
				if (vmend < curstart)
					continue;
				// Stopping here relies on vmlist being sorted by address.
				if (vmstart > curstart + left)
					break;
				unsigned long from = vmstart > curstart ? vmstart : curstart;
				unsigned long to =
					vmend < curstart + left ? vmend : curstart + left;
				if (to <= from)
					continue;
				if (!(m->flags & vmlist_ioremap))
					memcpy(elf_buf + (from - start),
					       reinterpret_cast<void *>(from), to - from);
				curstart = to;
				left = start + tsz - to;
			}
			unsigned long failed = copy_to_user(user_ptr<void>(buffer), elf_buf, tsz);
			kfree(elf_buf);
			if (failed)
				return -EFAULT;
		} else if (start >= kseg0 && start < high_memory) {
			// The chunk that starts at the first byte of the direct map is memory too.
			if (copy_to_user(user_ptr<void>(buffer), reinterpret_cast<void *>(start),
					 tsz))
				return -EFAULT;
		} else {
			if (clear_user(user_ptr<void>(buffer), tsz))
				return -EFAULT;
		}
		buflen -= tsz;
		*fpos += (s64)tsz;
		buffer += tsz;
		acc += (long)tsz;
		start += tsz;
		tsz = buflen > PAGE_SIZE ? PAGE_SIZE : buflen;
	}
	return acc;
}
} // namespace

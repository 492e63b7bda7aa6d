// The screen-memory devices of major 7: the text of a console (minor 1-63, or 0 for the one
// shown) as one byte per cell, and with the attributes after a 4-byte header (minors | 128).
#include <asm/uaccess.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/dcache.h>
#include <tavro/fs.h>
#include <tavro/printk.h>
#include <tavro/vt_kern.h>

namespace {

constexpr unsigned VCS_MAJOR = 7;
constexpr unsigned HEADER_SIZE = 4;

unsigned minor_of(file *f)
{
	return MINOR(f->f_dentry->d_inode->i_rdev);
}

// The console of a minor (-1 none) and whether it is the foreground view.
int console_of(unsigned m, bool *viewed)
{
	// The low seven bits pick the console: minor 5 is index 4, and so is 133, which adds the
	// attributes. Minor 0 follows fg_console, so it can name another console after each switch.
	unsigned cons = m & 127;
	*viewed = cons == 0;
	int n = cons ? (int)cons - 1 : fg_console;
	return vc_cons_allocated(n) ? n : -1;
}

// The image size at this moment: 80 columns by 25 rows give 2000 bytes as text, or 2 * 2000 + 4 =
// 4004 with attributes. A resize changes it, so the read and write loops ask again for each chunk.
int vcs_size(unsigned m)
{
	bool viewed;
	int n = console_of(m, &viewed);
	if (n < 0)
		return -ENXIO;
	int size = vc_cons[n]->rows * vc_cons[n]->columns;
	if (m & 128)
		size = 2 * size + HEADER_SIZE;
	return size;
}

s64 vcs_lseek(file *f, s64 offset, int orig)
{
	// A console freed since the open has no image: every position is beyond it.
	int size = vcs_size(minor_of(f));
	if (size < 0)
		return -EINVAL;
	switch (orig) {
	case 0: break;
	case 1: offset += f->f_pos; break;
	case 2: offset += size; break;
	default: return -EINVAL;
	}
	// A position equal to the size is valid: it is the end of the image, where a read returns 0.
	if (offset < 0 || offset > size)
		return -EINVAL;
	f->f_pos = offset;
	return offset;
}

// The cell at image cell index i of console n.
u16 *cell_at(int n, unsigned i, bool viewed)
{
	return screen_pos(n, i, viewed);
}

long vcs_read(file *f, char *buf, size_t count, s64 *ppos)
{
	unsigned m = minor_of(f);
	bool attr = m & 128;
	s64 pos = *ppos;
	// con_buf is shared by reads and writes, so its semaphore stays held for the whole call. It is
	// taken before the console lock, which is dropped and retaken inside the loop; the opposite
	// order elsewhere could deadlock.
	down(&con_buf_sem);
	acquire_console_sem();
	long read = 0;
	long ret = 0;
	bool viewed;
	int n = console_of(m, &viewed);
	if (n < 0 || pos < 0) {
		ret = n < 0 ? -ENXIO : -EINVAL;
		goto out;
	}
	while (count) {
		int size = vcs_size(m);
		if (size < 0) {
			ret = read ? 0 : size;
			break;
		}
		if (pos >= size)
			break;
		if ((s64)count > size - pos)
			count = size - pos;
		unsigned chunk = count > CON_BUF_SIZE ? CON_BUF_SIZE : count;
		unsigned p = pos;
		unsigned k = 0;
		if (!attr) {
			for (; k < chunk; k++, p++)
				con_buf[k] = vcs_scr_readw(n, cell_at(n, p, viewed)) & 0xff;
		} else {
			if (p < HEADER_SIZE) {
				u8 header[HEADER_SIZE] = {(u8)vc_cons[n]->rows, (u8)vc_cons[n]->columns};
				getconsxy(n, header + 2);
				for (; p < HEADER_SIZE && k < chunk; p++)
					con_buf[k++] = header[p];
			}
			while (k < chunk) {
				// Past the header, even offsets are characters and odd ones attributes: position 7
				// is (7 - 4) / 2 = cell 1, and 3 is odd, so it reads that cell's attribute.
				unsigned cell = (p - HEADER_SIZE) / 2;
				u16 w = vcs_scr_readw(n, cell_at(n, cell, viewed));
				if ((p - HEADER_SIZE) & 1) {
					con_buf[k++] = w >> 8;
					p++;
				} else {
					con_buf[k++] = w & 0xff;
					p++;
					if (k < chunk) {
						con_buf[k++] = w >> 8;
						p++;
					}
				}
			}
		}
		// The user copy can fault and sleep, so the console lock is dropped for it. The console
		// may be resized or freed meanwhile, hence the new lookup below and the new size at the
		// top of the loop.
		release_console_sem();
		unsigned long missed = copy_to_user(user_ptr<void>((unsigned long)buf), con_buf, chunk);
		acquire_console_sem();
		unsigned got = chunk - missed;
		read += got;
		buf += got;
		pos += got;
		count -= got;
		if (missed) {
			ret = read ? 0 : -EFAULT;
			break;
		}
		n = console_of(m, &viewed);
		if (n < 0)
			break;
	}
	*ppos = pos;
out:
	release_console_sem();
	up(&con_buf_sem);
	return read ? read : ret;
}

// Fetches each chunk from the user first and checks the console afterwards, so that no sleep lies
// between the size check and the change of the cells. Data beyond the end of the image is cut off.
long vcs_write(file *f, const char *buf, size_t count, s64 *ppos)
{
	unsigned m = minor_of(f);
	bool attr = m & 128;
	s64 pos = *ppos;
	down(&con_buf_sem);
	acquire_console_sem();
	long written = 0, ret = 0;
	bool viewed;
	int n = console_of(m, &viewed);
	int size = n < 0 ? -ENXIO : vcs_size(m);
	if (size < 0) {
		ret = size;
		goto out;
	}
	if (pos < 0 || pos > size) {
		ret = -EINVAL;
		goto out;
	}
	if ((s64)count > size - pos)
		count = size - pos;
	while (count) {
		unsigned chunk = count > CON_BUF_SIZE ? CON_BUF_SIZE : count;
		release_console_sem();
		unsigned long missed =
			copy_from_user(con_buf, user_ptr<const void>((unsigned long)buf), chunk);
		acquire_console_sem();
		// What arrived before the fault is still written; -EFAULT is returned only if nothing was.
		if (missed) {
			chunk -= missed;
			if (!chunk) {
				if (!written)
					ret = -EFAULT;
				break;
			}
		}
		n = console_of(m, &viewed);
		size = n < 0 ? -1 : vcs_size(m);
		if (size < 0 || pos >= size)
			break;
		if ((s64)chunk > size - pos)
			chunk = size - pos;
		unsigned p = pos, k = 0;
		u16 *first = nullptr;
		unsigned cells = 0;
		if (!attr) {
			first = cell_at(n, p, viewed);
			for (; k < chunk; k++, p++) {
				u16 *a = cell_at(n, p, viewed);
				vcs_scr_writew(n, (vcs_scr_readw(n, a) & 0xff00) | con_buf[k], a);
			}
			cells = chunk;
		} else {
			// The cursor bytes are loaded first, so a write that covers just one of them keeps the
			// other. Rows and columns are accepted but have no effect, and the cursor does not
			// move when the device follows the foreground.
			if (p < HEADER_SIZE) {
				u8 header[HEADER_SIZE];
				getconsxy(n, header + 2);
				for (; p < HEADER_SIZE && k < chunk; p++, k++)
					header[p] = con_buf[k];
				if (!viewed)
					putconsxy(n, header + 2);
			}
			if (k < chunk) {
				unsigned c0 = (p - HEADER_SIZE) / 2;
				first = cell_at(n, c0, viewed);
				while (k < chunk) {
					unsigned cell = (p - HEADER_SIZE) / 2;
					u16 *a = cell_at(n, cell, viewed);
					u16 w = vcs_scr_readw(n, a);
					// A lone attribute byte at the start or a lone character at the end keeps the
					// other half of its cell; between them whole cells are stored at once.
					if ((p - HEADER_SIZE) & 1) {
						w = (w & 0x00ff) | (con_buf[k++] << 8);
						p++;
					} else if (k + 1 < chunk) {
						w = con_buf[k] | (con_buf[k + 1] << 8);
						k += 2;
						p += 2;
					} else {
						w = (w & 0xff00) | con_buf[k++];
						p++;
					}
					vcs_scr_writew(n, w, a);
					cells = cell - c0 + 1;
				}
			}
		}
		// A write that touches just the header leaves first null, so no cells are redrawn.
		if (first && cells)
			update_region(n, first, cells);
		written += chunk;
		buf += chunk;
		pos += chunk;
		count -= chunk;
	}
	*ppos = pos;
out:
	release_console_sem();
	up(&con_buf_sem);
	return written ? written : ret;
}

int vcs_open(inode *i, file *)
{
	// Opening does not keep the console allocated, so the other operations check for it again.
	unsigned cons = MINOR(i->i_rdev) & 127;
	if (cons && !vc_cons_allocated(cons - 1))
		return -ENXIO;
	return 0;
}

const file_operations vcs_fops = {
	.llseek = vcs_lseek, .read = vcs_read, .write = vcs_write, .open = vcs_open};

} // namespace

void vcs_make_devfs(unsigned, int) {}

int vcs_init()
{
	int err = register_chrdev(VCS_MAJOR, "vcs", &vcs_fops);
	if (err)
		printk("unable to get major %d for vcs device", VCS_MAJOR);
	return err;
}

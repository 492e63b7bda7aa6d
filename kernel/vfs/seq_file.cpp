// Sequence files: reading and seeking a text that a producer formats one record at a time.
// The buffer holds the text of the records not yet handed out; the index names the record the
// next start begins at, so a read continues inside a record a previous read cut short.
#include <asm/uaccess.h>
#include <tavro/err_ptr.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/seq_file.h>
#include <tavro/slab.h>
#include <tavro/string.h>

namespace {

constexpr u32 first_size = 4096;

// A fresh buffer of twice the size, after a record did not fit.
bool grow_buffer(seq_file *m)
{
	kfree(m->buf);
	m->size <<= 1;
	m->buf = static_cast<char *>(kmalloc(m->size, gfp_kernel));
	return m->buf != nullptr;
}

// Formats from the first record up to the text position offset, leaving the rest of the
// record that holds offset in the buffer. -EAGAIN: the buffer was grown, call again.
int traverse(seq_file *m, s64 offset)
{
	s64 pos = 0;
	int error = 0;
	m->index = 0;
	m->count = m->from = 0;
	if (!offset)
		return 0;
	if (!m->buf) {
		m->size = first_size;
		m->buf = static_cast<char *>(kmalloc(m->size, gfp_kernel));
		if (!m->buf)
			return -ENOMEM;
	}
	void *p = m->op->start(m, &m->index);
	while (p) {
		if (is_err(p)) {
			error = ptr_err(p);
			break;
		}
		error = m->op->show(m, p);
		if (error)
			break;
		if (m->count == m->size) {
			m->op->stop(m, p);
			return grow_buffer(m) ? -EAGAIN : -ENOMEM;
		}
		if (pos + m->count > offset) {
			m->from = offset - pos;
			m->count -= m->from;
			break;
		}
		pos += m->count;
		m->count = 0;
		if (pos == offset) {
			m->index++;
			break;
		}
		p = m->op->next(m, p, &m->index);
	}
	m->op->stop(m, p);
	return error;
}

} // namespace

int seq_open(file *f, const seq_ops *op)
{
	auto *m = static_cast<seq_file *>(kmalloc(sizeof(seq_file), gfp_kernel));
	if (!m)
		return -ENOMEM;
	memset(m, 0, sizeof(*m));
	init_MUTEX(&m->sem);
	m->op = op;
	f->private_data = m;
	return 0;
}

int seq_release(inode *, file *f)
{
	auto *m = static_cast<seq_file *>(f->private_data);
	kfree(m->buf);
	kfree(m);
	return 0;
}

long seq_read(file *f, char *ubuf, size_t size, s64 *ppos)
{
	auto *m = static_cast<seq_file *>(f->private_data);
	// The text is made in order: a read at another position than the file's is refused.
	if (ppos != &f->f_pos)
		return -EPIPE;
	semaphore_guard g(&m->sem);
	user_ptr<char> buf(reinterpret_cast<unsigned long>(ubuf));
	long copied = 0;
	long error = 0;
	s64 pos = 0;
	void *p;
	if (!m->buf) {
		m->size = first_size;
		m->buf = static_cast<char *>(kmalloc(m->size, gfp_kernel));
		if (!m->buf) {
			error = -ENOMEM;
			goto done;
		}
	}
	// What a previous read left of its last record.
	if (m->count) {
		size_t n = m->count < size ? m->count : size;
		if (copy_to_user(buf, m->buf + m->from, n)) {
			error = -EFAULT;
			goto done;
		}
		m->count -= n;
		m->from += n;
		size -= n;
		buf += n;
		copied += n;
		if (!m->count)
			m->index++;
		if (!size)
			goto done;
	}
	// At least one whole record in the buffer, growing it until the record fits.
	for (;;) {
		pos = m->index;
		p = m->op->start(m, &pos);
		if (!p || is_err(p)) {
			error = is_err(p) ? ptr_err(p) : 0;
			break;
		}
		error = m->op->show(m, p);
		if (error)
			break;
		if (m->count < m->size)
			goto fill;
		m->op->stop(m, p);
		m->count = 0;
		if (!grow_buffer(m)) {
			error = -ENOMEM;
			goto done;
		}
	}
	m->op->stop(m, p);
	m->count = 0;
	goto done;
fill:
	// More whole records while the request wants more; a record that does not fit waits for
	// the next read.
	while (m->count < size) {
		u32 offs = m->count;
		s64 next = pos;
		p = m->op->next(m, p, &next);
		if (!p || is_err(p)) {
			error = is_err(p) ? ptr_err(p) : 0;
			break;
		}
		error = m->op->show(m, p);
		if (error || m->count == m->size) {
			m->count = offs;
			break;
		}
		pos = next;
	}
	m->op->stop(m, p);
	{
		size_t n = m->count < size ? m->count : size;
		if (copy_to_user(buf, m->buf, n)) {
			error = -EFAULT;
			goto done;
		}
		copied += n;
		m->count -= n;
		if (m->count)
			m->from = n;
		else
			pos++;
		m->index = pos;
	}
done:
	if (!copied)
		return error;
	*ppos += copied;
	return copied;
}

s64 seq_lseek(file *f, s64 offset, int origin)
{
	auto *m = static_cast<seq_file *>(f->private_data);
	semaphore_guard g(&m->sem);
	switch (origin) {
	case 1:
		offset += f->f_pos;
		[[fallthrough]];
	case 0:
		if (offset < 0)
			return -EINVAL;
		if (offset != f->f_pos) {
			int error;
			while ((error = traverse(m, offset)) == -EAGAIN)
				;
			if (error) {
				f->f_pos = 0;
				m->index = 0;
				m->count = 0;
				return error;
			}
			f->f_pos = offset;
		}
		return offset;
	default:
		return -EINVAL;
	}
}

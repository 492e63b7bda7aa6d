// Named pipes: the open of a FIFO inode of any filesystem attaches a pipe buffer to it and makes
// a reader and a writer wait for each other; the last close frees the buffer again.
#include <abi/fcntl.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/pipe.h>
#include <tavro/sched.h>
#include <tavro/signal.h>

namespace {

// Sleeps until the counter moves (a partner opened) or a signal arrives.
void wait_for_partner(inode *i, u32 *counter)
{
	u32 cur = *counter;
	while (cur == *counter) {
		pipe_wait(i);
		if (signal_pending(current))
			break;
	}
}

void wake_up_partner(inode *i)
{
	wake_up_interruptible(&i->i_pipe->wait);
}

} // namespace

int fifo_open(inode *i, file *f)
{
	if (down_interruptible(&i->i_sem))
		return -ERESTARTSYS;
	int ret = -ENOMEM;
	if (!i->i_pipe && !pipe_new(i))
		goto err_nocleanup;
	{
		pipe_state *p = i->i_pipe;
		f->f_version = 0;
		switch (f->f_mode) {
		case FMODE_READ:
			f->f_op = &read_fifo_fops;
			p->r_counter++;
			if (p->readers++ == 0)
				wake_up_partner(i);
			if (!p->writers) {
				if (f->f_flags & O_NONBLOCK) {
					// No hang-up is reported until a writer has come.
					f->f_version = p->w_counter;
				} else {
					wait_for_partner(i, &p->w_counter);
					if (signal_pending(current)) {
						ret = -ERESTARTSYS;
						if (!--p->readers)
							wake_up_partner(i);
						goto err;
					}
				}
			}
			break;
		case FMODE_WRITE:
			ret = -ENXIO;
			if ((f->f_flags & O_NONBLOCK) && !p->readers)
				goto err;
			f->f_op = &write_fifo_fops;
			p->w_counter++;
			if (p->writers++ == 0)
				wake_up_partner(i);
			if (!p->readers) {
				wait_for_partner(i, &p->r_counter);
				if (signal_pending(current)) {
					ret = -ERESTARTSYS;
					if (!--p->writers)
						wake_up_partner(i);
					goto err;
				}
			}
			break;
		case FMODE_READ | FMODE_WRITE:
			// Both ends at once: never waits.
			f->f_op = &rdwr_fifo_fops;
			p->readers++;
			p->writers++;
			p->r_counter++;
			p->w_counter++;
			if (p->readers == 1 || p->writers == 1)
				wake_up_partner(i);
			break;
		default:
			ret = -EINVAL;
			goto err;
		}
	}
	up(&i->i_sem);
	return 0;

err:
	if (!i->i_pipe->readers && !i->i_pipe->writers)
		free_pipe_state(i);
err_nocleanup:
	up(&i->i_sem);
	return ret;
}

const file_operations def_fifo_fops = {.open = fifo_open};

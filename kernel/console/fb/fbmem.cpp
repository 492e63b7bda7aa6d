// The frame-buffer core: the registry of frame-buffer devices, /dev/fb (character major 29) with
// its read, write, mmap and ioctls, the console-to-device map, /proc/fb and the "video=" option.
#include <asm/uaccess.h>
#include <tavro/errno.h>
#include <tavro/fb.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/dcache.h>
#include <tavro/init.h>
#include <tavro/kernel.h>
#include <tavro/mm.h>
#include <tavro/printk.h>
#include <tavro/proc_fs.h>
#include <tavro/string.h>
#include <tavro/task.h>
#include <tavro/tty.h>
#include <tavro/vt_kern.h>

// Device-file calls and consoles both reach a driver through one table of registered devices,
// indexed by minor number. Boot options must be parsed first, since they decide which driver init
// functions fbmem_init runs and in which order; a driver then enters itself with
// register_framebuffer. The first device to register also brings up the frame-buffer console.
// con2fb_map says which slot a console draws on, and set_con2fb_map changes it on a running
// system. File operations look the device up again by inode and pass the driver a console number
// from fb_proc_console.
fb_info *registered_fb[FB_MAX];
int num_registered_fb;
s8 con2fb_map[MAX_NR_CONSOLES];
display fb_display[MAX_NR_CONSOLES];
int first_fb_vc = 0, last_fb_vc = MAX_NR_CONSOLES - 1, fbcon_is_default = 1;
char *global_mode_option;

namespace {

int fb_ever_opened[FB_MAX];
int first = 1;
unsigned warned;

struct fb_driver_entry {
	const char *name;
	int (*init)();
	int (*setup)(char *);
};
fb_driver_entry fb_drivers[] = {{"sfb", sfb_init, sfb_setup}};
constexpr int NUM_FB_DRIVERS = sizeof(fb_drivers) / sizeof(fb_drivers[0]);

int (*pref_init_funcs[FB_MAX])();
int num_pref_init_funcs;

fb_info *file_fb(inode *ino)
{
	return registered_fb[fb_get_idx(ino->i_rdev)];
}

int fbmem_read_proc(char *buf, char **start, long offset, int len, int *eof, void *)
{
	int clen = 0;
	// The walk covers the whole table because unregistering can leave holes. Stopping at 4000
	// keeps at least 97 of the 4096 bytes for the line being added.
	for (fb_info **fi = registered_fb; fi < registered_fb + FB_MAX && clen < 4000; fi++)
		if (*fi)
			clen += snprintf(buf + clen, 4096 - clen, "%d %s\n", MINOR((*fi)->node),
					 (*fi)->modename);
	*start = buf + offset;
	if (clen > offset)
		clen -= (int)offset;
	else
		clen = 0;
	return clen < len ? clen : len;
}

long fb_read(file *f, char *buf, size_t count, s64 *ppos)
{
	fb_info *info = file_fb(f->f_dentry->d_inode);
	if (!info || !info->fbops || !info->disp)
		return -ENODEV;
	fb_fix_info fix;
	info->fbops->fb_get_fix(&fix, fb_proc_console(info), info);
	// The position is compared whole: one 4 GiB past the end is not the start.
	if (*ppos < 0 || *ppos >= (s64)fix.smem_len)
		return 0;
	unsigned long p = (unsigned long)*ppos;
	if (count > fix.smem_len)
		count = fix.smem_len;
	// p is below smem_len here, so the subtraction cannot wrap. With 0x28000 bytes of memory and p
	// at 0x27f00, at most 0x100 bytes are read.
	if (count > fix.smem_len - p)
		count = fix.smem_len - p;
	if (!count)
		return 0;
	// copy_to_user returns the number of bytes it could not copy, so count becomes what arrived. A
	// partial copy is a success; only a copy of nothing gives -EFAULT.
	count -= copy_to_user(user_ptr<void>(buf), info->disp->screen_base + p, count);
	if (!count)
		return -EFAULT;
	*ppos += count;
	return (long)count;
}

long fb_write(file *f, const char *buf, size_t count, s64 *ppos)
{
	fb_info *info = file_fb(f->f_dentry->d_inode);
	if (!info || !info->fbops || !info->disp)
		return -ENODEV;
	fb_fix_info fix;
	info->fbops->fb_get_fix(&fix, fb_proc_console(info), info);
	// Unlike in fb_read, a position exactly at the end passes: writing 0 bytes there returns 0,
	// while a longer write is cut to 0 and returns -ENOSPC.
	if (*ppos < 0 || *ppos > (s64)fix.smem_len)
		return -ENOSPC;
	unsigned long p = (unsigned long)*ppos;
	int err = 0;
	if (count > fix.smem_len) {
		count = fix.smem_len;
		err = -ENOSPC;
	}
	if (count > fix.smem_len - p) {
		count = fix.smem_len - p;
		err = -ENOSPC;
	}
	if (!count)
		return err;
	count -= copy_from_user(info->disp->screen_base + p, user_ptr<const void>(buf), count);
	*ppos += count;
	return count ? (long)count : -EFAULT;
}

int fb_ioctl(inode *ino, file *f, unsigned cmd, unsigned long arg)
{
	fb_info *info = file_fb(ino);
	if (!info || !info->fbops)
		return -ENODEV;
	const fb_ops *fb = info->fbops;
	int con = fb_proc_console(info);
	fb_var_info var;
	fb_fix_info fix;
	fb_colormap cmap;
	fb_con2fb_entry entry;
	int err;
	switch (cmd) {
	case FB_GET_VAR:
		if ((err = fb->fb_get_var(&var, con, info)))
			return err;
		return copy_to_user(user_ptr<void>(arg), &var, sizeof(var)) ? -EFAULT : 0;
	case FB_PUT_VAR:
		if (copy_from_user(&var, user_ptr<const void>(arg), sizeof(var)))
			return -EFAULT;
		// A new mode resizes and redraws consoles: under the console lock.
		acquire_console_sem();
		if (var.activate & FB_ACTIVATE_ALL)
			err = set_all_vcs(MINOR(info->node), fb, &var, info);
		else
			err = fb->fb_set_var(&var, con, info);
		release_console_sem();
		if (err)
			return err;
		// The driver may have adjusted the mode, as sfb does when it rounds 12 bits per pixel up
		// to 16, so the caller gets back the accepted values.
		return copy_to_user(user_ptr<void>(arg), &var, sizeof(var)) ? -EFAULT : 0;
	case FB_GET_FIX:
		if ((err = fb->fb_get_fix(&fix, con, info)))
			return err;
		return copy_to_user(user_ptr<void>(arg), &fix, sizeof(fix)) ? -EFAULT : 0;
	case FB_GET_CMAP:
		if (copy_from_user(&cmap, user_ptr<const void>(arg), sizeof(cmap)))
			return -EFAULT;
		return fb->fb_get_cmap(&cmap, 0, con, info);
	case FB_PUT_CMAP: {
		if (copy_from_user(&cmap, user_ptr<const void>(arg), sizeof(cmap)))
			return -EFAULT;
		acquire_console_sem();
		err = fb->fb_set_cmap(&cmap, 0, con, info);
		release_console_sem();
		return err;
	}
	case FB_PAN:
		if (copy_from_user(&var, user_ptr<const void>(arg), sizeof(var)))
			return -EFAULT;
		if (!fb->fb_pan_display)
			return var.xoffset || var.yoffset ? -EINVAL : 0;
		if ((err = fb->fb_pan_display(&var, con, info)))
			return err;
		return copy_to_user(user_ptr<void>(arg), &var, sizeof(var)) ? -EFAULT : 0;
	case FB_GET_CON2FB:
		if (copy_from_user(&entry, user_ptr<const void>(arg), sizeof(entry)))
			return -EFAULT;
		if (entry.console < 1 || entry.console > MAX_NR_CONSOLES)
			return -EINVAL;
		entry.framebuffer = con2fb_map[entry.console - 1];
		return copy_to_user(user_ptr<void>(arg), &entry, sizeof(entry)) ? -EFAULT : 0;
	case FB_PUT_CON2FB:
		if (copy_from_user(&entry, user_ptr<const void>(arg), sizeof(entry)))
			return -EFAULT;
		// Console 0 is let through because it stands for all consoles. An empty slot is refused
		// here, as set_con2fb_map would return without reporting it.
		if (entry.console > MAX_NR_CONSOLES || entry.framebuffer >= FB_MAX ||
		    !registered_fb[entry.framebuffer])
			return -EINVAL;
		acquire_console_sem();
		if (!entry.console) {
			for (int i = 0; i < MAX_NR_CONSOLES; i++)
				set_con2fb_map(i, entry.framebuffer);
		} else {
			set_con2fb_map(entry.console - 1, entry.framebuffer);
		}
		release_console_sem();
		return 0;
	case FB_BLANK:
		if (!info->blank)
			return -EINVAL;
		info->blank((int)arg, info);
		return 0;
	default:
		if (!fb->fb_ioctl)
			return -EINVAL;
		return fb->fb_ioctl(ino, f, cmd, arg, con, info);
	}
}

constexpr unsigned long page_round_up(unsigned long n)
{
	return (n + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);
}

int fb_mmap(file *f, vm_area_struct *vma)
{
	// With 4 KiB pages this is the highest page number whose byte offset fits in 32 bits, so the
	// shift below loses nothing.
	if (vma->vm_pgoff > 0xfffff)
		return -EINVAL;
	unsigned long off = vma->vm_pgoff << PAGE_SHIFT;
	fb_info *info = file_fb(f->f_dentry->d_inode);
	if (!info || !info->fbops)
		return -ENODEV;
	const fb_ops *fb = info->fbops;
	if (fb->fb_mmap)
		return fb->fb_mmap(info, f, vma);
	int con = fb_proc_console(info);
	fb_fix_info fix;
	fb->fb_get_fix(&fix, con, info);
	unsigned long start = fix.smem_start;
	unsigned long len = page_round_up((start & ~PAGE_MASK) + fix.smem_len);
	if (off >= len) {
		// Past frame memory lies the register area.
		off -= len;
		fb_var_info var;
		fb->fb_get_var(&var, con, info);
		if (var.accel_flags)
			return -EINVAL;
		start = fix.mmio_start;
		len = page_round_up((start & ~PAGE_MASK) + fix.mmio_len);
	}
	start &= PAGE_MASK;
	if ((vma->vm_end - vma->vm_start) + off > len)
		return -EINVAL;
	// Frame memory is reported at its kernel address in the uncached window (KSEG1); the
	// page-range mapper wants the physical address behind it.
	if (start >= KSEG0)
		start &= 0x1fffffff;
	// For frame memory at 0xAA200000, start is now 0x0A200000. Adding it turns off from an offset
	// into the device into the physical address to map.
	off += start;
	vma->vm_pgoff = off >> PAGE_SHIFT;
	vma->vm_flags |= vm_io;
	vma->vm_page_prot = (vma->vm_page_prot & ~(pte_t)0xe00) | 0x400; // uncached
	if (remap_page_range(vma->vm_start, off, vma->vm_end - vma->vm_start, vma->vm_page_prot))
		return -EAGAIN;
	return 0;
}

int fb_open(inode *ino, file *)
{
	fb_info *info = file_fb(ino);
	if (!info)
		return -ENODEV;
	if (info->fbops->fb_open)
		return info->fbops->fb_open(info, 1);
	return 0;
}

int fb_release(inode *ino, file *)
{
	fb_info *info = file_fb(ino);
	if (info && info->fbops->fb_release)
		info->fbops->fb_release(info, 1);
	return 0;
}

const file_operations fb_fops = {
	.read = fb_read,
	.write = fb_write,
	.ioctl = fb_ioctl,
	.mmap = fb_mmap,
	.open = fb_open,
	.release = fb_release,
};

// The digits of a number at s with automatic base; *end after them.
unsigned long parse_number(const char *s, const char **end)
{
	return simple_strtoul(s, const_cast<char **>(end), 0);
}

} // namespace

int fb_get_idx(u16 device)
{
	unsigned minor = MINOR(device);
	if (minor < FB_MAX)
		return (int)minor;
	// Higher minors are mapped by division: with an FB_MAX of 32, minor 64 would give 2. A bit in
	// warned limits the message to one per resulting index.
	unsigned idx = minor / FB_MAX;
	if (!(warned & (1u << idx))) {
		warned |= 1u << idx;
		printk("Warning: Remapping obsolete /dev/fb* minor %d to %d\n", minor, idx);
	}
	return (int)idx;
}

int fb_proc_console(fb_info *info)
{
	// -1 means that no console is on this device; a driver then falls back on its own default
	// state, as sfb does.
	if (!info->display_fg)
		return -1;
	tty_struct *tty = current->tty;
	// A caller on a virtual console gets that console's mode, even when another is in front. Minor
	// 1 is console 0; minor 0 falls through to the foreground console.
	if (tty && tty->driver.type == TTY_DRIVER_TYPE_CONSOLE && MINOR(tty->device))
		return (int)MINOR(tty->device) - 1;
	return info->display_fg->number;
}

int set_all_vcs(int fbidx, const fb_ops *fb, fb_var_info *var, fb_info *info)
{
	// The check first, test only; a caller that asked for a test alone keeps its test bit,
	// so that the consoles are tested too and none changes.
	u32 asked = var->activate;
	var->activate |= FB_ACTIVATE_TEST;
	int err = fb->fb_set_var(var, fb_proc_console(info), info);
	var->activate = (var->activate & ~FB_ACTIVATE_TEST) | (asked & FB_ACTIVATE_TEST);
	if (err)
		return err;
	// This runs only after the test has passed. var is shared by all the calls, so values the
	// driver rounded during the test are what the consoles get.
	for (int unit = 0; unit < MAX_NR_CONSOLES; unit++)
		if (fb_display[unit].conp && con2fb_map[unit] == fbidx)
			fb->fb_set_var(var, unit, info);
	return 0;
}

// Callers must hold the console lock, as fb_ioctl does, because a live console's display is
// replaced. A failure is silent and leaves the old mapping in place.
void set_con2fb_map(int unit, int newidx)
{
	int oldidx = con2fb_map[unit];
	if (oldidx == newidx)
		return;
	fb_info *oldfb = registered_fb[oldidx], *newfb = registered_fb[newidx];
	if (!newfb)
		return;
	// The new device is opened before the old one is released, so a refused open leaves the
	// console where it was.
	if (newfb->fbops->fb_open && newfb->fbops->fb_open(newfb, 0))
		return;
	if (oldfb && oldfb->fbops->fb_release)
		oldfb->fbops->fb_release(oldfb, 0);
	display &d = fb_display[unit];
	// What belongs to the console rather than to the device stays.
	vc *conp = d.conp;
	u8 *fontdata = d.fontdata;
	u16 fh = d.fontheight, fw = d.fontwidth, fhl = d.fontheightlog, fwl = d.fontwidthlog;
	int userfont = d.userfont;
	// The copy brings in the new device's geometry and drawing operations but overwrites the
	// console's own fields too, hence the saving above and the restoring below.
	d = *newfb->disp;
	d.fb = newfb;
	d.conp = conp;
	d.fontdata = fontdata;
	d.fontheight = fh;
	d.fontwidth = fw;
	d.fontheightlog = fhl;
	d.fontwidthlog = fwl;
	d.userfont = userfont;
	con2fb_map[unit] = (s8)newidx;
	if (conp) {
		conp->display_slot = &newfb->display_fg;
		if (!newfb->display_fg)
			newfb->display_fg = conp;
	}
	// sfb_init registers with changevar null, so a device that has no hook yet takes it from the
	// device being left. The call comes last, when map and display already describe the new
	// device.
	if (!newfb->changevar && oldfb)
		newfb->changevar = oldfb->changevar;
	if (newfb->changevar)
		newfb->changevar(unit);
}

int register_framebuffer(fb_info *info)
{
	if (num_registered_fb == FB_MAX)
		return -ENXIO;
	num_registered_fb++;
	int i = 0;
	// A count below FB_MAX guarantees an empty slot, so the search ends. The lowest free index
	// becomes the minor number.
	while (registered_fb[i])
		i++;
	info->node = MKDEV(FB_MAJOR, i);
	registered_fb[i] = info;
	if (!fb_ever_opened[i]) {
		// The driver is opened once per console mapped here. The map starts as zeros, so without a
		// "map:" option slot 0 is opened MAX_NR_CONSOLES times.
		for (int j = 0; j < MAX_NR_CONSOLES; j++)
			if (con2fb_map[j] == i && info->fbops->fb_open)
				info->fbops->fb_open(info, 0);
		fb_ever_opened[i] = 1;
	}
	if (first) {
		first = 0;
		take_over_console(&fb_con, first_fb_vc, last_fb_vc, fbcon_is_default);
	}
	return 0;
}

int unregister_framebuffer(fb_info *info)
{
	int i = MINOR(info->node);
	// A mapped device is refused even if its consoles are not allocated. As the map starts as
	// zeros, slot 0 stays busy until every console is mapped elsewhere.
	for (int j = 0; j < MAX_NR_CONSOLES; j++)
		if (con2fb_map[j] == i)
			return -EBUSY;
	if (!registered_fb[i])
		return -EINVAL;
	registered_fb[i] = nullptr;
	num_registered_fb--;
	return 0;
}

void __init fbmem_init()
{
	create_proc_read_entry("fb", 0, nullptr, fbmem_read_proc, nullptr);
	if (register_chrdev(FB_MAJOR, "fb", &fb_fops))
		printk("unable to get major %d for fb devs\n", FB_MAJOR);
	// Drivers named in "video=" go first and so get the lowest free minors. video_setup cleared
	// their init in fb_drivers, so the loop below does not run them twice.
	for (int i = 0; i < num_pref_init_funcs; i++)
		pref_init_funcs[i]();
	for (fb_driver_entry &d : fb_drivers)
		if (d.init)
			d.init();
}

// "video=": scrollback:N[k][,...], map:DIGITS, vc:A[-B], DRIVER:OPTIONS or DRIVER:off, or a
// mode text for the mode database. The option is not consumed (0): it also reaches init's
// environment.
int __init video_setup(char *options)
{
	if (!options || !*options)
		return 0;
	if (!strncmp(options, "scrollback:", 11)) {
		options += 11;
		if (!*options)
			return 0;
		const char *end;
		fbcon_softback_size = (int)parse_number(options, &end);
		if (*end == 'k' || *end == 'K') {
			fbcon_softback_size *= 1024;
			end++;
		}
		if (*end != ',')
			return 0;
		options = const_cast<char *>(end) + 1;
	}
	if (!strncmp(options, "map:", 4)) {
		options += 4;
		if (*options) {
			// A character below '0' would give a negative remainder, which names no
			// device: it is taken as device 0.
			for (int i = 0, j = 0; i < MAX_NR_CONSOLES; i++) {
				// A short text repeats: "01" maps consoles 0, 1, 2, 3 to devices 0, 1, 0, 1.
				if (!options[j])
					j = 0;
				int v = (options[j++] - '0') % FB_MAX;
				con2fb_map[i] = (s8)(v < 0 ? 0 : v);
			}
		}
		return 0;
	}
	if (!strncmp(options, "vc:", 3)) {
		options += 3;
		if (*options) {
			const char *end;
			// The option counts consoles from 1: "vc:2-5" gives first_fb_vc 1 and last_fb_vc 4.
			first_fb_vc = (int)simple_strtoul(options, const_cast<char **>(&end), 10) - 1;
			if (first_fb_vc < 0)
				first_fb_vc = 0;
			options = const_cast<char *>(end);
			if (*options) {
				char sep = *options++;
				if (sep == '-') {
					last_fb_vc = (int)simple_strtoul(options, const_cast<char **>(&end),
									 10) - 1;
					// The hand-over marks every console up to the last in a
					// table of 63.
					if (last_fb_vc > MAX_NR_CONSOLES - 1)
						last_fb_vc = MAX_NR_CONSOLES - 1;
					options = const_cast<char *>(end);
				}
			}
		}
		fbcon_is_default = 0;
	}
	if (num_pref_init_funcs == FB_MAX)
		return 0;
	for (fb_driver_entry &d : fb_drivers) {
		size_t n = strlen(d.name);
		if (!strncmp(options, d.name, n) && options[n] == ':') {
			char *rest = options + n + 1;
			if (!strcmp(rest, "off")) {
				d.init = nullptr;
			} else {
				// Setup runs now while init is only queued for fbmem_init, so the options are
				// stored before the driver starts. Naming the driver again repeats only the setup.
				if (d.init) {
					pref_init_funcs[num_pref_init_funcs++] = d.init;
					d.init = nullptr;
				}
				if (d.setup)
					d.setup(rest);
			}
			return 0;
		}
	}
	global_mode_option = options;
	return 0;
}

static_assert(NUM_FB_DRIVERS == 1, "one built-in driver: the panel's");

// The random walk of file and name calls on ext2, whose log the host compares with the same
// program run by qemu-mipsel (tests/boot/fs_random_walk.py). In a file of its own that sorts
// after irq_test.cpp: its long output (the serial line is slow) comes after the interrupt tests,
// which must reach their raise times early.
#include "ext2_image_fixture.h"
#include "ktest.h"
#include "namefs_fixture.h"
#include "user_mode.h"

#include <abi/stat.h>
#include <tavro/fs.h>
#include <tavro/kernel.h>
#include <tavro/mount.h>
#include <tavro/namei.h>
#include <tavro/printk.h>
#include <tavro/rd.h>
#include <tavro/sched.h>

extern "C" char ktest_user_fs_random[], ktest_user_fs_random_end[];

// The seeds of the random walk and its steps per seed; tests/boot/fs_random_walk.py runs the
// same seeds under qemu-mipsel (it reads them from the log's "seed" lines), so that more seeds
// are checked by listing them here and running the two tests.
constexpr u32 fs_random_seeds[] = {1, 2, 3, 4};
constexpr u32 fs_random_steps = 3000;

// The user program fs_random runs a seeded random sequence of file and name calls in a
// directory of an empty ext2 filesystem in RAM disk 2, a fresh one for each seed, and hands its log over in
// chunks; the lines go to the log as "# fs_random: " lines, which tests/boot/fs_random_walk.py
// compares line by line with the same program's runs on the host.
namespace {

// The test's namespace: the test filesystem as root, the node /ram2 of RAM disk 2 and the mount
// point /mnt (as the ext2 tests have it).
struct in_tree {
	namespace_fixture ns;
	in_tree()
	{
		{
			semaphore_guard g(&mount_sem);
			graft_tree(ns.mnt, root_vfsmnt->mnt_root, root_vfsmnt);
		}
		sys_mknod("/ram2", S_IFBLK | 0600, MKDEV(RAMDISK_MAJOR, 2));
		sys_mkdir("/mnt", 0755);
	}
	~in_tree()
	{
		semaphore_guard g(&mount_sem);
		umount_tree(ns.mnt);
	}
};

} // namespace

KTEST(fs_random_walk)
{
	in_tree t;
	for (u32 seed : fs_random_seeds) {
		ram_image d(2, "/ram2", "empty"); // a fresh filesystem for each seed
		KT_EXPECT(d.ok);
		KT_EXPECT_EQ(sys_mount("/ram2", "/mnt", "ext2", MS_MGC_VAL, nullptr), 0);
		KT_EXPECT_EQ(sys_mkdir("/mnt/walk", 0755), 0);
		// The program shares the test's working directory.
		KT_EXPECT_EQ(sys_chdir("/mnt/walk"), 0);
		const u32 args[] = {seed, fs_random_steps};
		user_image img = {ktest_user_fs_random, ktest_user_fs_random_end};
		img.args = args;
		img.nargs = 2;
		user_process prog;
		KT_EXPECT(prog.start(img));
		if (!prog.tsk())
			break;
		volatile u32 *r = prog.shared();
		constexpr u32 last = 0x80000000;
		constexpr u32 room = user_args_offset - 12;
		u32 lines = 0;
		for (u32 n = 1;; n++) {
			if (!prog.wait_checkpoint(n, 2000)) {
				KT_EXPECT(!"the program handed over its next chunk");
				break;
			}
			u32 count = r[2] & ~last;
			KT_EXPECT(count <= room);
			if (count > room)
				count = room;
			const volatile char *text = reinterpret_cast<const volatile char *>(r + 3);
			char out[256];
			u32 len = 0;
			for (u32 i = 0; i < count; i++) {
				if (text[i] == '\n' || len == sizeof(out) - 1) {
					out[len] = 0;
					printk(KERN_INFO "# fs_random: %s\n", out);
					lines++;
					len = 0;
					if (text[i] == '\n')
						continue;
				}
				out[len++] = text[i];
			}
			KT_EXPECT_EQ(len, 0); // a chunk ends with its line
			bool done = r[2] & last;
			prog.resume(n);
			if (done)
				break;
		}
		KT_EXPECT_EQ(prog.wait_exit(), 0);
		KT_EXPECT_EQ(lines, fs_random_steps + 2);
		KT_EXPECT_EQ(prog.signal().sig, 0);
		KT_EXPECT_EQ(sys_chdir("/"), 0);
		KT_EXPECT_EQ(sys_umount("/mnt", 0), 0);
	}
}

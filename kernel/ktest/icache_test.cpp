// In-kernel tests of the inode cache on a hand-made filesystem instance: reading an inode once
// and finding it again, keeping unused inodes while the filesystem is active and freeing them
// when it is not, deleting at the last put of an unlinked inode, iunique, update_atime's
// refusals, dirtying, invalidation with a busy inode, and pruning.
#include "ktest.h"
#include "vfs_fixture.h"

#include <tavro/fs.h>
#include <tavro/sched.h>
#include <tavro/time.h>

namespace {

struct fs_instance {
	super_block *sb = test_super();
	fs_instance() { vfs_calls = {}; }
	~fs_instance()
	{
		sb->s_flags &= ~MS_ACTIVE;
		invalidate_inodes(sb);
		free_test_super(sb);
	}
};

bool on_list(inode *i, list_node *head)
{
	for (list_node *n = head->next; n != head; n = n->next)
		if (n == &i->i_list)
			return true;
	return false;
}

KTEST(icache_reads_once_and_finds_again)
{
	fs_instance fs;
	int nr = inodes_stat[0], unused = inodes_stat[1];
	inode *i = iget(fs.sb, 7);
	KT_EXPECT(i != nullptr);
	KT_EXPECT_EQ(vfs_calls.read_inode, 1);
	KT_EXPECT_EQ(i->i_ino, 7);
	KT_EXPECT_EQ(i->i_size, 7);
	KT_EXPECT(i->i_sb == fs.sb && i->i_blkbits == 10 && i->i_count == 1);
	KT_EXPECT(!(i->i_state & I_LOCK));
	KT_EXPECT_EQ(inodes_stat[0], nr + 1);
	KT_EXPECT(iget(fs.sb, 7) == i);
	KT_EXPECT_EQ(vfs_calls.read_inode, 1);
	KT_EXPECT_EQ(i->i_count, 2);
	inode *other = iget(fs.sb, 8);
	KT_EXPECT(other != i);
	iput(other);
	iput(i);
	iput(i);
	// Active filesystem: cached unused, and found again without a read.
	KT_EXPECT_EQ(inodes_stat[1], unused + 2);
	KT_EXPECT(on_list(i, &inode_unused));
	KT_EXPECT(iget(fs.sb, 7) == i);
	KT_EXPECT_EQ(vfs_calls.read_inode, 2); // only inode 8's
	KT_EXPECT_EQ(inodes_stat[1], unused + 1);
	KT_EXPECT(on_list(i, &inode_in_use));
	KT_EXPECT_EQ(vfs_calls.put_inode, 3);
	iput(i);
}

KTEST(icache_unlinked_inode_is_deleted_at_the_last_put)
{
	fs_instance fs;
	int nr = inodes_stat[0];
	inode *i = iget(fs.sb, 20);
	i->i_nlink = 0;
	iput(i);
	KT_EXPECT_EQ(vfs_calls.delete_inode, 1);
	KT_EXPECT_EQ(vfs_calls.clear_inode, 1);
	KT_EXPECT_EQ(inodes_stat[0], nr);
	// Gone from the hash: the next lookup reads it again.
	iput(iget(fs.sb, 20));
	KT_EXPECT_EQ(vfs_calls.read_inode, 2);
}

KTEST(icache_inactive_filesystem_writes_and_frees_at_the_last_put)
{
	fs_instance fs;
	int nr = inodes_stat[0], unused = inodes_stat[1];
	inode *i = iget(fs.sb, 30);
	mark_inode_dirty(i);
	KT_EXPECT(on_list(i, &fs.sb->s_dirty));
	fs.sb->s_flags &= ~MS_ACTIVE;
	iput(i);
	KT_EXPECT_EQ(vfs_calls.write_inode, 1);
	KT_EXPECT_EQ(vfs_calls.clear_inode, 1);
	KT_EXPECT_EQ(inodes_stat[0], nr);
	KT_EXPECT_EQ(inodes_stat[1], unused);
	KT_EXPECT(fs.sb->s_dirty.empty());
}

KTEST(icache_iunique_skips_numbers_in_use)
{
	fs_instance fs;
	u32 first = iunique(fs.sb, 10000);
	KT_EXPECT_EQ(first, 10001);
	KT_EXPECT_EQ(iunique(fs.sb, 10000), 10002);
	inode *used = iget(fs.sb, 10003);
	KT_EXPECT_EQ(iunique(fs.sb, 10000), 10004);
	iput(used);
}

KTEST(icache_update_atime_refusals)
{
	fs_instance fs;
	inode *i = iget(fs.sb, 40);
	u32 now = xtime.tv_sec;
	struct atime_case {
		u32 sb_flags, i_flags;
		u16 mode;
		u32 atime;
		bool changes;
	} cases[] = {
		{0, 0, S_IFREG, 1, true},
		{0, 0, S_IFREG, now, false}, // the same second
		{MS_NOATIME, 0, S_IFREG, 1, false},
		{0, S_NOATIME, S_IFREG, 1, false},
		{MS_NODIRATIME, 0, S_IFDIR, 1, false},
		{MS_NODIRATIME, 0, S_IFREG, 1, true},
		{MS_RDONLY, 0, S_IFREG, 1, false},
	};
	for (const atime_case &c : cases) {
		fs.sb->s_flags = MS_ACTIVE | c.sb_flags;
		i->i_flags = c.i_flags;
		i->i_mode = c.mode | 0644;
		i->i_atime = c.atime;
		i->i_state &= ~I_DIRTY;
		update_atime(i);
		KT_EXPECT_EQ(i->i_atime, c.changes ? now : c.atime);
		KT_EXPECT_EQ((i->i_state & I_DIRTY_SYNC) != 0, c.changes);
	}
	fs.sb->s_flags = MS_ACTIVE;
	write_inode_now(i, 1);
	iput(i);
}

KTEST(icache_dirtying_an_unhashed_inode_keeps_it_off_the_dirty_list)
{
	fs_instance fs;
	inode *i = new_inode(fs.sb);
	__mark_inode_dirty(i, I_DIRTY_DATASYNC);
	KT_EXPECT_EQ(i->i_state, I_DIRTY_DATASYNC);
	KT_EXPECT(on_list(i, &inode_in_use));
	KT_EXPECT(fs.sb->s_dirty.empty());
	i->i_state = 0;
	iput(i);
}

KTEST(icache_invalidate_reports_busy_and_frees_the_rest)
{
	fs_instance fs;
	int nr = inodes_stat[0];
	inode *held = iget(fs.sb, 50);
	iput(iget(fs.sb, 51));
	iput(iget(fs.sb, 52));
	KT_EXPECT_EQ(inodes_stat[0], nr + 3);
	KT_EXPECT_EQ(invalidate_inodes(fs.sb), 1);
	KT_EXPECT_EQ(inodes_stat[0], nr + 1);
	KT_EXPECT(iget(fs.sb, 50) == held);
	iput(held);
	iput(held);
	KT_EXPECT_EQ(invalidate_inodes(fs.sb), 0);
	KT_EXPECT_EQ(inodes_stat[0], nr);
}

KTEST(icache_prune_frees_clean_unused_inodes)
{
	fs_instance fs;
	int nr = inodes_stat[0];
	iput(iget(fs.sb, 60));
	iput(iget(fs.sb, 61));
	inode *dirty = iget(fs.sb, 62);
	mark_inode_dirty(dirty);
	iput(dirty); // dirty: stays on the superblock's dirty list, not pruned
	prune_icache(0);
	KT_EXPECT_EQ(inodes_stat[0], nr + 1);
	KT_EXPECT(iget(fs.sb, 62) == dirty);
	dirty->i_state &= ~I_DIRTY;
	iput(dirty);
}

// A second task that looks the inode up while the first is still reading it waits for the
// read and gets the same record.
struct race {
	super_block *sb;
	inode *second;
	bool was_locked;
	int pid;
};
race *the_race;

int second_lookup(void *arg)
{
	auto *r = static_cast<race *>(arg);
	r->second = iget(r->sb, 777);
	r->was_locked = r->second && (r->second->i_state & I_LOCK);
	return 0;
}

void sleep_while_reading(inode *i)
{
	if (i->i_ino != 777 || !the_race)
		return;
	the_race->pid = kernel_thread(second_lookup, the_race,
				      CLONE_FS | CLONE_FILES | CLONE_SIGHAND | SIGCHLD);
	// Let the second task run into the locked inode.
	current->state = TASK_INTERRUPTIBLE;
	schedule_timeout(2);
}

KTEST(icache_lookup_during_a_read_waits_and_shares_the_record)
{
	fs_instance fs;
	race r{fs.sb, nullptr, false, 0};
	the_race = &r;
	vfs_read_hook = sleep_while_reading;
	inode *first = iget(fs.sb, 777);
	vfs_read_hook = nullptr;
	the_race = nullptr;
	unsigned status;
	KT_EXPECT(r.pid > 0);
	KT_EXPECT_EQ(sys_wait4(r.pid, &status, 0, nullptr), r.pid);
	KT_EXPECT(r.second == first);
	KT_EXPECT(!r.was_locked); // it came back only after the read was done
	KT_EXPECT_EQ(vfs_calls.read_inode, 1);
	KT_EXPECT_EQ(first->i_count, 2);
	iput(first);
	iput(first);
}

KTEST(icache_osync_writes_the_inode_when_asked_or_data_dirty)
{
	fs_instance fs;
	inode *i = iget(fs.sb, 80);
	struct osync_case {
		int dirty, what;
		bool writes;
	} cases[] = {
		{I_DIRTY_SYNC, OSYNC_INODE, true},
		{I_DIRTY_SYNC, OSYNC_METADATA | OSYNC_DATA, false}, // only the buffers asked for
		{I_DIRTY_DATASYNC, 0, true},                       // data sync needs the inode
		{0, OSYNC_INODE, false},                          // clean: nothing to write
	};
	for (const osync_case &c : cases) {
		vfs_calls.write_inode = 0;
		i->i_state &= ~I_DIRTY;
		if (c.dirty)
			__mark_inode_dirty(i, c.dirty);
		KT_EXPECT_EQ(generic_osync_inode(i, c.what), 0);
		KT_EXPECT_EQ(vfs_calls.write_inode, c.writes ? 1 : 0);
		KT_EXPECT_EQ((i->i_state & I_DIRTY) == 0, c.writes || !c.dirty);
	}
	i->i_state &= ~I_DIRTY;
	iput(i);
}

KTEST(icache_igrab_refuses_an_inode_being_freed)
{
	fs_instance fs;
	inode *i = iget(fs.sb, 70);
	KT_EXPECT(igrab(i) == i);
	KT_EXPECT_EQ(i->i_count, 2);
	i->i_state |= I_FREEING;
	KT_EXPECT(igrab(i) == nullptr);
	i->i_state &= ~I_FREEING;
	iput(i);
	iput(i);
}

} // namespace

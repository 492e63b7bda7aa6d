// System V message queues: typed messages copied into page-sized kernel blocks, queued or
// handed straight to a waiting receiver, and the queues' control commands and listing.
#include "ipc_rules.h"

#include <tavro/err_ptr.h>
#include <tavro/errno.h>
#include <tavro/ipc.h>
#include <tavro/kernel.h>
#include <tavro/list.h>
#include <tavro/sched.h>
#include <tavro/signal.h>
#include <tavro/slab.h>
#include <tavro/string.h>
#include <tavro/proc_fs.h>
#include <tavro/stubs.h>
#include <tavro/task.h>
#include <tavro/time.h>
#include <tavro/user.h>

#include <asm/bug.h>
#include <asm/irqflags.h>
#include <asm/uaccess.h>

// Messages move from a sender's buffer into a chain of kernel blocks, then either straight into
// the hands of a sleeping receiver or onto the queue, and from there out to the reader's buffer.
// Sleeping senders and receivers leave records on their own stacks, linked into the queue; whoever
// changes the queue wakes them, and they look the queue up again because it may have been removed
// meanwhile. Creation, IPC_SET and removal run under msg_ids.sem, while sending and receiving do
// not take it. The two totals across all queues are changed inside an irq_guard.
int msg_ctlmax = 8192;
int msg_ctlmnb = 16384;
int msg_ctlmni = 16;
int msg_bytes, msg_hdrs; // text bytes and messages queued in all queues

namespace {

// A continuation segment: the next one, then up to 4092 bytes of text.
struct msg_seg {
	msg_seg *next;
	char *text() { return reinterpret_cast<char *>(this + 1); }
};

// One message: the queue link, type, text size and first segment, then up to 4076 bytes.
struct msg {
	list_node m_list;
	s32 m_type;
	s32 m_ts;
	msg_seg *next;
	char *text() { return reinterpret_cast<char *>(this + 1); }
};
#ifndef TAVRO_HOST_TEST
// The block arithmetic in ipc_rules.h relies on these sizes: a full block is 20 + 4076 or 4 + 4092
// bytes, 4096 either way. text() starts right behind the header.
static_assert(sizeof(msg) == msg_first_header);
static_assert(sizeof(msg_seg) == msg_seg_header);
#endif

// A receiver waiting on a queue (on its own stack). r_msg is the delivered message, or an
// error pointer: -EAGAIN while nothing happened, -E2BIG or -EIDRM as a sender or the removal
// left it.
struct msg_receiver {
	list_node r_list;
	task *r_tsk;
	int r_mode;
	long r_msgtype;
	long r_maxsize;
	// Volatile because another thread writes it while this one sleeps, and the receiver must read
	// it afresh after waking.
	msg *volatile r_msg;
};

// A sender waiting for room; its link is emptied when the queue goes away.
struct msg_sender {
	list_node list;
	task *tsk;
};

struct message_queue {
	// Must stay the first member: the identifier table holds ipc_perm pointers, which are cast
	// straight to message_queue and back.
	ipc_perm q_perm;
	u32 q_stime, q_rtime, q_ctime;
	// q_cbytes and q_qnum count what sits in q_messages; a message handed directly to a receiver
	// does not enter them.
	u32 q_cbytes, q_qnum, q_qbytes;
	s32 q_lspid, q_lrpid;
	list<msg, &msg::m_list> q_messages;
	list<msg_receiver, &msg_receiver::r_list> q_receivers;
	list<msg_sender, &msg_sender::list> q_senders;
};

enum { SEARCH_ANY = 1, SEARCH_EQUAL, SEARCH_NOTEQUAL, SEARCH_LESSEQUAL };

ipc_ids msg_ids;

u32 now()
{
	return (u32)xtime.tv_sec;
}

message_queue *msg_get(int id)
{
	return reinterpret_cast<message_queue *>(ipc_get(&msg_ids, id));
}

// Works on a partly built chain too, as load_msg needs on failure, provided the last next pointer
// is null. Each next pointer is read before its block is freed.
void free_msg(msg *m)
{
	msg_seg *seg = m->next;
	kfree(m);
	while (seg) {
		msg_seg *next = seg->next;
		kfree(seg);
		seg = next;
	}
}

// Returns the message or an error pointer; type and size are left for the caller to fill in. With
// len 8192 the blocks carry 4076, 4092 and 24 bytes, and block 3 yields 0, which ends the loop.
msg *load_msg(unsigned long src, int len)
{
	int n = (int)msg_block_text((unsigned)len, 0);
	auto *m = static_cast<msg *>(kmalloc(sizeof(msg) + (size_t)n, gfp_kernel));
	if (!m)
		return err_ptr<msg>(-ENOMEM);
	m->next = nullptr;
	if (copy_from_user(m->text(), user_ptr<const void>(src), (unsigned long)n)) {
		free_msg(m);
		return err_ptr<msg>(-EFAULT);
	}
	msg_seg **link = &m->next;
	for (unsigned k = 1;; k++) {
		src += (unsigned long)n;
		n = (int)msg_block_text((unsigned)len, k);
		if (!n)
			break;
		auto *seg = static_cast<msg_seg *>(kmalloc(sizeof(msg_seg) + (size_t)n, gfp_kernel));
		if (!seg) {
			free_msg(m);
			return err_ptr<msg>(-ENOMEM);
		}
		// Cleared before the segment is linked and the copy tried, so that free_msg finds a proper
		// end if the copy fails.
		seg->next = nullptr;
		*link = seg;
		link = &seg->next;
		if (copy_from_user(seg->text(), user_ptr<const void>(src), (unsigned long)n)) {
			free_msg(m);
			return err_ptr<msg>(-EFAULT);
		}
	}
	return m;
}

// len may be less than the message's size: the block split is computed from len, so copying stops
// at the first block with nothing left to give. For 100 bytes of a 5000-byte message only the
// first block is read.
int store_msg(unsigned long dest, msg *m, int len)
{
	int n = (int)msg_block_text((unsigned)len, 0);
	if (copy_to_user(user_ptr<void>(dest), m->text(), (unsigned long)n))
		return -1;
	msg_seg *seg = m->next;
	for (unsigned k = 1; seg; k++, seg = seg->next) {
		dest += (unsigned long)n;
		n = (int)msg_block_text((unsigned)len, k);
		if (!n)
			break;
		if (copy_to_user(user_ptr<void>(dest), seg->text(), (unsigned long)n))
			return -1;
	}
	return 0;
}

// Wakes every waiting sender; with kill their links are emptied too (the queue is going).
void ss_wakeup(message_queue *q, bool kill)
{
	for (list_node *n = q->q_senders.head.next; n != &q->q_senders.head;) {
		msg_sender *s = decltype(q->q_senders)::item_of(n);
		// Step on first, since with kill the node's own link is reset below.
		n = n->next;
		if (kill) {
			s->list.unlink();
			s->list.init();
		}
		wake_up_process(s->tsk);
	}
}

// Every waiting receiver gets the error and is woken; it unlinks itself (or the queue goes).
void expunge_all(message_queue *q, int error)
{
	for (msg_receiver *r : q->q_receivers) {
		r->r_msg = err_ptr<msg>(error);
		wake_up_process(r->r_tsk);
	}
}

// The caller holds msg_ids.sem and has checked the identifier and ownership. The queue leaves the
// table first, then the sleepers are told, and the memory goes last; after that no sleeper may
// touch its old queue pointer.
void freeque(int id)
{
	auto *q = reinterpret_cast<message_queue *>(ipc_rmid(&msg_ids, id));
	expunge_all(q, -EIDRM);
	ss_wakeup(q, true);
	while (msg *m = q->q_messages.pop_front()) {
		{
			irq_guard g;
			msg_hdrs--;
		}
		free_msg(m);
	}
	{
		irq_guard g;
		// q_cbytes still holds the total of the messages just freed, so one subtraction settles
		// the global count.
		msg_bytes -= (int)q->q_cbytes;
	}
	kfree(q);
}

// Called with msg_ids.sem held. Returns the identifier, built from slot and sequence: slot 3 with
// sequence 2 gives 2 * 32768 + 3 = 65539.
int newque(s32 key, int flag)
{
	auto *q = static_cast<message_queue *>(kmalloc(sizeof(message_queue), gfp_kernel));
	if (!q)
		return -ENOMEM;
	int id = ipc_addid(&msg_ids, &q->q_perm, msg_ctlmni);
	if (id == -1) {
		kfree(q);
		return -ENOSPC;
	}
	q->q_perm.mode = (u32)flag & 0777;
	q->q_perm.key = key;
	q->q_stime = q->q_rtime = 0;
	q->q_ctime = now();
	q->q_cbytes = q->q_qnum = 0;
	q->q_qbytes = (u32)msg_ctlmnb;
	q->q_lspid = q->q_lrpid = 0;
	q->q_messages.init();
	q->q_receivers.init();
	q->q_senders.init();
	return ipc_buildid(id, q->q_perm.seq);
}

bool testmsg(const msg *m, long type, int mode)
{
	switch (mode) {
	case SEARCH_ANY:
		return true;
	case SEARCH_LESSEQUAL:
		return m->m_type <= type;
	case SEARCH_EQUAL:
		return m->m_type == type;
	case SEARCH_NOTEQUAL:
		return m->m_type != type;
	}
	return false;
}

// Turns the caller's type into a search mode and makes a negative type positive in place: -5
// becomes 5 with SEARCH_LESSEQUAL. MSG_EXCEPT counts only for a positive type.
int convert_mode(long *type, int flag)
{
	if (*type == 0)
		return SEARCH_ANY;
	if (*type < 0) {
		// The most negative type has no positive counterpart (its negation overflows and
		// would match nothing): it asks for any type, the lowest first.
		*type = *type < -__LONG_MAX__ ? __LONG_MAX__ : -*type;
		return SEARCH_LESSEQUAL;
	}
	if (flag & MSG_EXCEPT)
		return SEARCH_NOTEQUAL;
	return SEARCH_EQUAL;
}

// Offers the message to the receivers in the order they began to wait. True means that a receiver
// now owns it and will free it; false leaves it with the caller.
bool pipelined_send(message_queue *q, msg *m)
{
	for (list_node *n = q->q_receivers.head.next; n != &q->q_receivers.head;) {
		msg_receiver *r = decltype(q->q_receivers)::item_of(n);
		n = n->next;
		if (!testmsg(m, r->r_msgtype, r->r_mode))
			continue;
		r->r_list.unlink();
		// A matching receiver with too small a buffer fails with -E2BIG, and the search goes on to
		// the next. MSG_NOERROR receivers set the largest limit and so pass this test.
		if (r->r_maxsize < m->m_ts) {
			r->r_msg = err_ptr<msg>(-E2BIG);
			wake_up_process(r->r_tsk);
			continue;
		}
		q->q_lrpid = r->r_tsk->pid;
		q->q_rtime = now();
		r->r_msg = m;
		wake_up_process(r->r_tsk);
		return true;
	}
	return false;
}

} // namespace

void msg_init()
{
	ipc_init_ids(&msg_ids, msg_ctlmni);
	create_proc_read_entry("sysvipc/msg", 0, nullptr, sysvipc_msg_read_proc, nullptr);
}

extern "C" long sys_msgget(long key, int msgflg)
{
	// Held across lookup and creation, so two callers with the same new key cannot both create a
	// queue.
	semaphore_guard g(&msg_ids.sem);
	if (key == IPC_PRIVATE)
		return newque((s32)key, msgflg);
	int id = ipc_findkey(&msg_ids, (s32)key);
	if (id == -1)
		return (msgflg & IPC_CREAT) ? newque((s32)key, msgflg) : -ENOENT;
	if ((msgflg & IPC_CREAT) && (msgflg & IPC_EXCL))
		return -EEXIST;
	ipc_perm *p = msg_ids.entries[id];
	if (!p)
		BUG();
	if (ipcperms(p, msgflg))
		return -EACCES;
	return ipc_buildid(id, p->seq);
}

extern "C" long sys_msgsnd(int msqid, unsigned long msgp, long msgsz, int msgflg)
{
	if (msgsz > msg_ctlmax || msgsz < 0 || msqid < 0)
		return -EINVAL;
	s32 mtype;
	if (get_user(mtype, user_ptr<const s32>(msgp)))
		return -EFAULT;
	if (mtype < 1)
		return -EINVAL;
	// The text follows the 4-byte type. It is copied before the queue is looked up, because
	// allocating and copying may sleep and a queue pointer taken earlier could be stale by then.
	msg *m = load_msg(msgp + 4, (int)msgsz);
	if (is_err(m))
		return ptr_err(m);
	m->m_type = mtype;
	m->m_ts = (s32)msgsz;

	long err;
	message_queue *q = msg_get(msqid);
	if (!q) {
		err = -EINVAL;
		goto out_free;
	}
	for (;;) {
		// Repeated after every sleep: the slot may by then hold a different queue, which the
		// sequence part of the identifier reveals.
		if (ipc_checkid(&q->q_perm, msqid)) {
			err = -EIDRM;
			goto out_free;
		}
		if (ipcperms(&q->q_perm, 0222)) {
			err = -EACCES;
			goto out_free;
		}
		// The byte limit also bounds the number of messages.
		if (q->q_cbytes + (u32)msgsz <= q->q_qbytes && q->q_qnum + 1 <= q->q_qbytes)
			break;
		// With the default limit of 16384 bytes, two messages of 8192 fit exactly and a third has
		// to wait, even one of a single byte. Empty messages are held back by the count alone.
		if (msgflg & IPC_NOWAIT) {
			err = -EAGAIN;
			goto out_free;
		}
		msg_sender s;
		s.tsk = current;
		// Set before schedule(), so that a wake-up arriving in between is not lost.
		current->state = TASK_INTERRUPTIBLE;
		q->q_senders.push_back(&s);
		schedule();
		current->state = TASK_RUNNING;
		q = msg_get(msqid);
		if (!q) {
			err = -EIDRM;
			goto out_free;
		}
		// Still linked after an ordinary wake-up or a signal. Removal has emptied the link
		// already, so nothing is written into a freed queue even if the slot was reused.
		if (!s.list.empty())
			s.list.unlink();
		if (signal_pending(current)) {
			err = -EINTR;
			goto out_free;
		}
	}
	q->q_lspid = current->pid;
	q->q_stime = now();
	// After a direct hand-over the receiver may free m at any time, so it is not touched again
	// here; the counters below use msgsz.
	if (!pipelined_send(q, m)) {
		q->q_messages.push_back(m);
		q->q_cbytes += (u32)msgsz;
		q->q_qnum++;
		irq_guard g;
		msg_bytes += (int)msgsz;
		msg_hdrs++;
	}
	return 0;

out_free:
	free_msg(m);
	return err;
}

extern "C" long sys_msgrcv(int msqid, unsigned long msgp, long msgsz, long msgtyp, int msgflg)
{
	if (msqid < 0 || msgsz < 0)
		return -EINVAL;
	int mode = convert_mode(&msgtyp, msgflg);
	message_queue *q = msg_get(msqid);
	if (!q)
		return -EINVAL;
	msg *m;
	for (;;) {
		if (ipc_checkid(&q->q_perm, msqid))
			return -EIDRM;
		if (ipcperms(&q->q_perm, 0444))
			return -EACCES;
		msg *found = nullptr;
		// For SEARCH_LESSEQUAL the bound drops below each match. With types 5, 3, 4, 2 queued and
		// a request of -4, the scan takes 3, skips 4 and ends with 2. Among equal types the oldest
		// wins.
		long bound = msgtyp;
		for (msg *c : q->q_messages) {
			if (!testmsg(c, bound, mode))
				continue;
			found = c;
			if (mode != SEARCH_LESSEQUAL)
				break;
			// The lowest type wins: look on for one below this one.
			bound = c->m_type - 1;
			if (c->m_type == 1)
				break;
		}
		if (found) {
			// Tested before the message is unlinked, so one that is too long stays queued for
			// another reader.
			if (msgsz < found->m_ts && !(msgflg & MSG_NOERROR))
				return -E2BIG;
			decltype(q->q_messages)::remove(found);
			q->q_qnum--;
			q->q_rtime = now();
			q->q_lrpid = current->pid;
			q->q_cbytes -= (u32)found->m_ts;
			{
				irq_guard g;
				msg_hdrs--;
				msg_bytes -= found->m_ts;
			}
			// Room has been freed: all waiting senders wake, and each tests the limit again for
			// itself.
			ss_wakeup(q, false);
			m = found;
			break;
		}
		if (msgflg & IPC_NOWAIT)
			return -ENOMSG;
		msg_receiver r;
		r.r_tsk = current;
		r.r_msgtype = msgtyp;
		r.r_mode = mode;
		r.r_maxsize = (msgflg & MSG_NOERROR) ? 0x7fffffff : msgsz;
		r.r_msg = err_ptr<msg>(-EAGAIN);
		current->state = TASK_INTERRUPTIBLE;
		q->q_receivers.push_back(&r);
		schedule();
		current->state = TASK_RUNNING;
		// A delivered message is taken without looking at the queue, which may be gone; the sender
		// has already unlinked this record.
		m = r.r_msg;
		if (!is_err(m))
			break;
		q = msg_get(msqid);
		m = r.r_msg;
		if (!is_err(m))
			break;
		// For -E2BIG the sender has unlinked the record, and for -EIDRM the queue it was linked
		// into is being freed, so neither case unlinks here.
		if (ptr_err(m) != -EAGAIN)
			return ptr_err(m);
		if (!q)
			BUG();
		// -EAGAIN means the record is still linked, after a signal or IPC_SET. It must come off
		// before this pass ends, since it lives on the stack and the next pass builds a new one.
		r.r_list.unlink();
		if (signal_pending(current))
			return -EINTR;
	}
	// Delivery: a longer message (MSG_NOERROR) is cut and the rest is lost.
	long n = msgsz > m->m_ts ? m->m_ts : msgsz;
	long err = n;
	if (put_user(m->m_type, user_ptr<s32>(msgp)) || store_msg(msgp + 4, m, (int)n))
		err = -EFAULT;
	// The message left the queue earlier and belongs to this call, so it is freed whether or not
	// the copy succeeded.
	free_msg(m);
	return err;
}

namespace {

void fill_msginfo(msginfo *info, bool usage)
{
	memset(info, 0, sizeof(*info));
	info->msgmni = msg_ctlmni;
	info->msgmax = msg_ctlmax;
	info->msgmnb = msg_ctlmnb;
	info->msgssz = 16;
	info->msgseg = 16384;
	// MSG_INFO reports current use in three fields: queues, messages and text bytes. IPC_INFO puts
	// fixed figures there.
	if (usage) {
		info->msgpool = msg_ids.in_use;
		info->msgmap = msg_hdrs;
		info->msgtql = msg_bytes;
	} else {
		info->msgpool = 256;
		info->msgmap = 16384;
		info->msgtql = 16384;
	}
}

// Saturates instead of wrapping: 70000 becomes 65535, where a plain cast would give 4464.
u16 fit16(u32 v)
{
	return v > 0xffff ? 0xffff : (u16)v;
}

// Everything is gathered into a local record before the copy to the user, so the queue is not read
// once that copy has begun. The old layout carries the byte counts twice, in full and cut to 16
// bits.
int copy_msqid_to_user(unsigned long buf, message_queue *q, int version)
{
	msqid64_ds out;
	memset(&out, 0, sizeof(out));
	kernel_to_ipc64_perm(&q->q_perm, &out.msg_perm);
	out.msg_stime = q->q_stime;
	out.msg_rtime = q->q_rtime;
	out.msg_ctime = q->q_ctime;
	out.msg_cbytes = q->q_cbytes;
	out.msg_qnum = q->q_qnum;
	out.msg_qbytes = q->q_qbytes;
	out.msg_lspid = (u32)q->q_lspid;
	out.msg_lrpid = (u32)q->q_lrpid;
	if (version == IPC_64)
		return copy_to_user(user_ptr<void>(buf), &out, sizeof(out)) ? -EFAULT : 0;
	old_msqid_ds old;
	memset(&old, 0, sizeof(old));
	ipc64_perm_to_ipc_perm(&out.msg_perm, &old.msg_perm);
	old.msg_stime = out.msg_stime;
	old.msg_rtime = out.msg_rtime;
	old.msg_ctime = out.msg_ctime;
	old.msg_lcbytes = out.msg_cbytes;
	old.msg_lqbytes = out.msg_qbytes;
	old.msg_cbytes = fit16(out.msg_cbytes);
	old.msg_qnum = fit16(out.msg_qnum);
	old.msg_qbytes = fit16(out.msg_qbytes);
	old.msg_lspid = out.msg_lspid;
	old.msg_lrpid = out.msg_lrpid;
	return copy_to_user(user_ptr<void>(buf), &old, sizeof(old)) ? -EFAULT : 0;
}

// What IPC_SET takes from the user's record.
struct msq_setbuf {
	u32 qbytes, uid, gid, mode;
};

int copy_msqid_from_user(msq_setbuf *out, unsigned long buf, int version)
{
	if (version == IPC_64) {
		msqid64_ds in;
		if (copy_from_user(&in, user_ptr<const void>(buf), sizeof(in)))
			return -EFAULT;
		*out = {in.msg_qbytes, in.msg_perm.uid, in.msg_perm.gid, in.msg_perm.mode};
		return 0;
	}
	old_msqid_ds in;
	if (copy_from_user(&in, user_ptr<const void>(buf), sizeof(in)))
		return -EFAULT;
	// A zero in the short field selects the long one, which is how a limit above 65535 can be
	// given in the old layout.
	out->qbytes = in.msg_qbytes ? in.msg_qbytes : in.msg_lqbytes;
	out->uid = in.msg_perm.uid;
	out->gid = in.msg_perm.gid;
	out->mode = in.msg_perm.mode;
	return 0;
}

} // namespace

extern "C" long sys_msgctl(int msqid, int cmd, unsigned long buf)
{
	if (msqid < 0 || cmd < 0)
		return -EINVAL;
	// Takes cmd by address and must run before the switch, which acts on the value it leaves.
	int version = ipc_parse_version(&cmd);
	switch (cmd) {
	case IPC_INFO:
	case MSG_INFO: {
		if (!buf)
			return -EFAULT;
		msginfo info;
		int max_id;
		{
			semaphore_guard g(&msg_ids.sem);
			fill_msginfo(&info, cmd == MSG_INFO);
			max_id = msg_ids.max_id;
		}
		if (copy_to_user(user_ptr<void>(buf), &info, sizeof(info)))
			return -EFAULT;
		// A negative max_id, with no queue in the table, is reported as 0.
		return max_id < 0 ? 0 : max_id;
	}
	case MSG_STAT:
	case IPC_STAT: {
		if (!buf)
			return -EFAULT;
		message_queue *q;
		int id = 0;
		// MSG_STAT takes a slot index and returns the full identifier found there, which lets a
		// caller walk the table; IPC_STAT takes an identifier, checks its sequence and returns 0.
		if (cmd == MSG_STAT) {
			if (msqid >= msg_ids.size)
				return -EINVAL;
			q = msg_get(msqid);
			if (!q)
				return -EINVAL;
			id = ipc_buildid(msqid, q->q_perm.seq);
		} else {
			q = msg_get(msqid);
			if (!q)
				return -EINVAL;
			if (ipc_checkid(&q->q_perm, msqid))
				return -EIDRM;
		}
		if (ipcperms(&q->q_perm, 0444))
			return -EACCES;
		int err = copy_msqid_to_user(buf, q, version);
		return err ? err : id;
	}
	case IPC_SET: {
		if (!buf)
			return -EFAULT;
		msq_setbuf set;
		// The user's record is read before the semaphore is taken, so a slow or failing copy does
		// not hold up other callers.
		if (int err = copy_msqid_from_user(&set, buf, version))
			return err;
		semaphore_guard g(&msg_ids.sem);
		message_queue *q = msg_get(msqid);
		if (!q)
			return -EINVAL;
		if (ipc_checkid(&q->q_perm, msqid))
			return -EIDRM;
		if (!ipc_may_own(&q->q_perm))
			return -EPERM;
		// An owner may set any limit up to msg_ctlmnb; going above it needs the capability.
		if (set.qbytes > (u32)msg_ctlmnb && !capable(CAP_SYS_RESOURCE))
			return -EPERM;
		q->q_qbytes = set.qbytes;
		q->q_perm.uid = set.uid;
		q->q_perm.gid = set.gid;
		// Only the nine permission bits are replaced; the other mode bits keep their values.
		q->q_perm.mode = (q->q_perm.mode & ~0777u) | (set.mode & 0777);
		q->q_ctime = now();
		// The receivers repeat their checks with the new permissions; the senders look at
		// the new limit.
		expunge_all(q, -EAGAIN);
		ss_wakeup(q, false);
		return 0;
	}
	case IPC_RMID: {
		semaphore_guard g(&msg_ids.sem);
		message_queue *q = msg_get(msqid);
		if (!q)
			return -EINVAL;
		if (ipc_checkid(&q->q_perm, msqid))
			return -EIDRM;
		if (!ipc_may_own(&q->q_perm))
			return -EPERM;
		freeque(msqid);
		return 0;
	}
	default:
		return -EINVAL;
	}
}

namespace {

// Formats one queue for ipc_proc_listing and returns the line's length. The column widths match
// the heading passed in sysvipc_msg_read_proc, so change both together.
int msg_proc_line(ipc_perm *p, int id, char *buf)
{
	auto *q = reinterpret_cast<message_queue *>(p);
	return sprintf(buf,
		       "%10d %10d  %4o  %10lu %10lu %5u %5u %5u %5u %5u %5u %10lu %10lu %10lu\n",
		       p->key, id, p->mode, (unsigned long)q->q_cbytes, (unsigned long)q->q_qnum,
		       (unsigned)q->q_lspid, (unsigned)q->q_lrpid, p->uid, p->gid, p->cuid, p->cgid,
		       (unsigned long)q->q_stime, (unsigned long)q->q_rtime,
		       (unsigned long)q->q_ctime);
}

} // namespace

int sysvipc_msg_read_proc(char *page, char **start, long off, int count, int *eof, void *)
{
	return ipc_proc_listing(&msg_ids,
				"       key      msqid perms      cbytes       qnum lspid lrpid   uid   gid  cuid  cgid      stime      rtime      ctime\n",
				msg_proc_line, page, start, off, count, eof);
}

// Request merging and the elevators of a request queue, as rules over a small model of the
// pending list, so that the decisions of `__make_request` can be checked on the host.
//
// How the block layer's glue maps onto these records: a `request` embeds an `elv_request`
// (its queue link and the fields the rules read and change); the glue keeps the buffer chain,
// the driver data, the completion record and the owning queue beside it, and moves the chain
// as the results here say (a front merge puts the buffer first, a back merge last, a join
// appends the next request's chain). A `blk_queue` embeds an `elv_queue` (the pending list,
// its `elevator`, the plugged and head-active flags). A buffer head is described to the rules
// by an `elv_buffer` built from its remapped start sector, size, remapped device and data
// pointer. The free lists, the plugging, the statistics and the completion of dropped
// read-ahead buffers stay in the glue.
#pragma once

#include <tavro/list.h>
#include <tavro/types.h>

// Commands of a buffer. Read-ahead is a read that may be dropped when no request is free.
#define BLK_CMD_READ 0
#define BLK_CMD_WRITE 1
#define BLK_CMD_READA 2

// A request holds at most this many sectors when the major has no limit table, and at most
// BLK_MAX_SEGMENTS pieces of memory.
#define BLK_DEFAULT_MAX_SECTORS 255
#define BLK_MAX_SEGMENTS 128

// What the rules see of a buffer head.
struct elv_buffer {
	u32 sector;     // remapped start sector, 512-byte units
	u32 size;       // bytes
	u16 dev;        // remapped device
	uintptr_t data; // address of its data, for the contiguity of segments
};

struct elv_request {
	list_node queue; // link on the pending list
	int elevator_sequence; // latency budget left (see elevator_quarl_merge)
	u16 rq_dev;
	int cmd; // BLK_CMD_READ or BLK_CMD_WRITE
	u32 sector, nr_sectors;           // what is left to transfer
	u32 hard_sector, hard_nr_sectors; // the same, as the block layer keeps it
	u32 current_nr_sectors;           // sectors of the first buffer
	u32 nr_segments, nr_hw_segments;
	uintptr_t buffer;   // data of the first buffer
	uintptr_t tail_end; // end of the last buffer's data
	bool waiting;       // has a completion record: never merged or joined
};
typedef list<elv_request, &elv_request::queue> elv_request_list;

struct elv_queue;

// Merge kinds a merge function returns.
#define ELEVATOR_NO_MERGE 0
#define ELEVATOR_FRONT_MERGE 1
#define ELEVATOR_BACK_MERGE 2

// A queue's elevator. `__make_request` calls, with interrupts masked:
// - elevator_merge_fn to find where a buffer goes: it returns a merge kind and sets *req to
//   the request to merge with, or for ELEVATOR_NO_MERGE, when it found one, to the request to
//   insert after (leaving *req alone otherwise). `head` is where the walk stops (exclusive):
//   the pending list's head, or its first request while a head-active driver works on it.
// - elevator_merge_cleanup_fn after a merge has lengthened `req` by `count` sectors;
// - elevator_merge_req_fn when attempt_merge joins `next` into `req`.
// Every slot is filled; the no-op elevator's last two do nothing.
struct elevator {
	int read_latency;
	int write_latency;
	int (*elevator_merge_fn)(elv_queue *q, elv_request **req, list_node *head,
				 const elv_buffer *bh, int rw, u32 max_sectors);
	void (*elevator_merge_cleanup_fn)(elv_queue *q, elv_request *req, u32 count);
	void (*elevator_merge_req_fn)(elv_request *req, elv_request *next);
	u32 queue_ID;
};

struct elv_queue {
	elv_request_list queue_head; // pending requests in service order
	struct elevator elevator;
	bool plugged;
	bool head_active;
};

int elevator_quarl_merge(elv_queue *q, elv_request **req, list_node *head,
			 const elv_buffer *bh, int rw, u32 max_sectors);
void elevator_quarl_merge_cleanup(elv_queue *q, elv_request *req, u32 count);
void elevator_quarl_merge_req(elv_request *req, elv_request *next);
int elevator_noop_merge(elv_queue *q, elv_request **req, list_node *head,
			const elv_buffer *bh, int rw, u32 max_sectors);
void elevator_noop_merge_cleanup(elv_queue *q, elv_request *req, u32 count);
void elevator_noop_merge_req(elv_request *req, elv_request *next);

// The default elevator (read latency 8192, write latency 16384) and the no-op one.
extern const struct elevator elevator_quarl;
extern const struct elevator elevator_noop;

// Copies the template and numbers the queue: 0 for the first queue set up, then 1, 2 ...
void elevator_init(struct elevator *e, const struct elevator *tmpl);

// Nonzero when the buffer belongs right after `req` in sector order (`head` is the pending
// list's head).
int bh_rq_in_between(const elv_buffer *bh, elv_request *req, list_node *head);

// 1 when the buffer may join the request at its end (back) or start (front): free when its
// memory continues the request's, else it costs a segment, refused beyond `max_segments`.
int ll_back_merge_fn(elv_queue *q, elv_request *req, const elv_buffer *bh, int max_segments);
int ll_front_merge_fn(elv_queue *q, elv_request *req, const elv_buffer *bh, int max_segments);
// 1 when `next` may be joined to `req` within `max_segments`; stores the joined count.
int ll_merge_requests_fn(elv_queue *q, elv_request *req, elv_request *next, int max_segments);

// Joins `req` with the request after it when that continues it. Returns the joined request,
// now off the pending list, for the caller to move its buffers and release it; null when
// nothing was joined.
elv_request *attempt_merge(elv_queue *q, elv_request *req, u32 max_sectors, int max_segments);

// Where a submitted buffer goes: the merge steps of `__make_request`, with interrupts masked.
struct elv_placement {
	// ELEVATOR_FRONT_MERGE or ELEVATOR_BACK_MERGE: merged into rq; ELEVATOR_NO_MERGE: a new
	// request goes after insert_after; anything else is the elevator's own fault, passed on
	// for the caller to report.
	int kind;
	elv_request *rq;          // the request merged into
	list_node *insert_after;  // no merge: where a new request is linked
	elv_request *joined;      // a request joined into `joined_into` after the merge, now off
	elv_request *joined_into; // the list: append its buffers there and release it
	bool plug;                // the pending list was empty: plug the queue first
};
// The command's initial latency budget (read-ahead counts as a read).
int elv_latency(const elv_queue *q, int rw);
// Decides and performs the merge for a buffer of command BLK_CMD_READ or BLK_CMD_WRITE (the
// caller turns read-ahead into a read). A buffer that joins a request lengthens it, its sequence and the later
// requests' sequences as the elevator says, and may join it to its neighbour.
elv_placement elv_place_buffer(elv_queue *q, const elv_buffer *bh, int rw, u32 max_sectors);
// Fills a fresh request for the buffer and links it right after `insert_after`. False (and
// nothing linked) for the programming error of putting a request before the one a head-active
// driver is working on.
bool elv_add_request(elv_queue *q, elv_request *rq, list_node *insert_after,
		     const elv_buffer *bh, int rw);

// The user's elevator record (BLKELVGET, BLKELVSET): four little-endian 32-bit fields.
struct blkelv_ioctl_arg {
	s32 queue_ID;
	s32 read_latency;
	s32 write_latency;
	s32 max_bomb_segments; // 0 when read, ignored when written
};
static_assert(sizeof(blkelv_ioctl_arg) == 16);
static_assert(offsetof(blkelv_ioctl_arg, read_latency) == 4);
static_assert(offsetof(blkelv_ioctl_arg, write_latency) == 8);
static_assert(offsetof(blkelv_ioctl_arg, max_bomb_segments) == 12);

// What BLKELVGET writes.
blkelv_ioctl_arg elevator_get_arg(const struct elevator *e);
// BLKELVSET after the copy from the user: -EINVAL for a negative latency, else both
// latencies are taken (for requests made from now on) and 0 returned.
int elevator_set_arg(struct elevator *e, const blkelv_ioctl_arg *arg);

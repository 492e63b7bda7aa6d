// Request merging: the default elevator, which sorts by sector while bounding how often a
// request may be passed over, the no-op elevator, the segment rules, and the merge steps of
// `__make_request`.
#include <tavro/elevator.h>

#include <tavro/errno.h>

namespace {

elv_request *request_of(list_node *n)
{
	return elv_request_list::item_of(n);
}

u32 sectors_of(const elv_buffer *bh)
{
	return bh->size >> 9;
}

} // namespace

int bh_rq_in_between(const elv_buffer *bh, elv_request *req, list_node *head)
{
	list_node *next = req->queue.next;
	if (next == head)
		return 0;
	const elv_request *n = request_of(next);
	// The next request is another device's: the buffer goes here when it lies above req.
	if (n->rq_dev != req->rq_dev)
		return req->sector < bh->sector;
	const u32 s = bh->sector;
	if (req->sector < s && s < n->sector)
		return 1;
	if (req->sector < n->sector)
		return 0;
	// n starts below req: the sweep wrapped round between them.
	return s > req->sector || s < n->sector;
}

int elevator_quarl_merge(elv_queue *q, elv_request **req, list_node *head,
			 const elv_buffer *bh, int rw, u32 max_sectors)
{
	const u32 count = sectors_of(bh);
	list_node *const list_head = &q->queue_head.head;
	for (list_node *entry = list_head->prev; entry != head; entry = entry->prev) {
		elv_request *r = request_of(entry);
		// A request passed over often enough bars everything behind it: nothing may be
		// merged into it or put before it any more.
		if (r->elevator_sequence-- <= 0)
			break;
		if (r->waiting || r->rq_dev != bh->dev)
			continue;
		if (!*req && bh_rq_in_between(bh, r, list_head))
			*req = r;
		if (r->cmd != rw || r->nr_sectors + count > max_sectors)
			continue;
		// Its budget cannot pay for the merge (the sequence is positive here).
		if ((u32)r->elevator_sequence < count)
			break;
		if (r->sector + r->nr_sectors == bh->sector) {
			*req = r;
			return ELEVATOR_BACK_MERGE;
		}
		if (r->sector - count == bh->sector) {
			r->elevator_sequence -= count;
			*req = r;
			return ELEVATOR_FRONT_MERGE;
		}
	}
	return ELEVATOR_NO_MERGE;
}

void elevator_quarl_merge_cleanup(elv_queue *q, elv_request *req, u32 count)
{
	// Every request behind a lengthened one now waits that much longer.
	list_node *const list_head = &q->queue_head.head;
	for (list_node *entry = req->queue.next; entry != list_head; entry = entry->next)
		request_of(entry)->elevator_sequence -= count;
}

void elevator_quarl_merge_req(elv_request *req, elv_request *next)
{
	if (next->elevator_sequence < req->elevator_sequence)
		req->elevator_sequence = next->elevator_sequence;
}

int elevator_noop_merge(elv_queue *q, elv_request **req, list_node *head,
			const elv_buffer *bh, int rw, u32 max_sectors)
{
	if (q->queue_head.empty())
		return ELEVATOR_NO_MERGE;
	const u32 count = sectors_of(bh);
	list_node *const list_head = &q->queue_head.head;
	for (list_node *entry = list_head->prev; entry != head; entry = entry->prev) {
		elv_request *r = request_of(entry);
		if (r->cmd != rw || r->rq_dev != bh->dev)
			continue;
		if (r->nr_sectors + count > max_sectors || r->waiting)
			continue;
		if (r->sector + r->nr_sectors == bh->sector) {
			*req = r;
			return ELEVATOR_BACK_MERGE;
		}
		if (r->sector - count == bh->sector) {
			*req = r;
			return ELEVATOR_FRONT_MERGE;
		}
	}
	*req = request_of(list_head->prev);
	return ELEVATOR_NO_MERGE;
}

void elevator_noop_merge_cleanup(elv_queue *, elv_request *, u32)
{
	// The no-op elevator keeps no latency budgets.
}

void elevator_noop_merge_req(elv_request *, elv_request *)
{
	// Nothing to combine: the no-op elevator keeps no latency budgets.
}

const struct elevator elevator_quarl = {8192, 16384, elevator_quarl_merge,
					elevator_quarl_merge_cleanup, elevator_quarl_merge_req, 0};
const struct elevator elevator_noop = {0, 0, elevator_noop_merge, elevator_noop_merge_cleanup,
				       elevator_noop_merge_req, 0};

void elevator_init(struct elevator *e, const struct elevator *tmpl)
{
	static u32 queue_ID; // guarded by the callers: queues are set up at driver initialisation
	*e = *tmpl;
	e->queue_ID = queue_ID++;
}

int ll_back_merge_fn(elv_queue *, elv_request *req, const elv_buffer *bh, int max_segments)
{
	if (req->tail_end == bh->data)
		return 1; // the memory continues: no new segment
	if (req->nr_segments < (u32)max_segments) {
		req->nr_segments++;
		return 1;
	}
	return 0;
}

int ll_front_merge_fn(elv_queue *, elv_request *req, const elv_buffer *bh, int max_segments)
{
	if (bh->data + bh->size == req->buffer)
		return 1;
	if (req->nr_segments < (u32)max_segments) {
		req->nr_segments++;
		return 1;
	}
	return 0;
}

int ll_merge_requests_fn(elv_queue *, elv_request *req, elv_request *next, int max_segments)
{
	u32 total = req->nr_segments + next->nr_segments;
	if (req->tail_end == next->buffer)
		total--;
	if (total > (u32)max_segments)
		return 0;
	req->nr_segments = total;
	return 1;
}

elv_request *attempt_merge(elv_queue *q, elv_request *req, u32 max_sectors, int max_segments)
{
	list_node *after = req->queue.next;
	if (after == &q->queue_head.head)
		return nullptr;
	elv_request *next = request_of(after);
	if (req->sector + req->nr_sectors != next->sector)
		return nullptr;
	if (req->cmd != next->cmd || req->rq_dev != next->rq_dev)
		return nullptr;
	if (req->nr_sectors + next->nr_sectors > max_sectors)
		return nullptr;
	// A request someone waits for keeps its extent, whichever side of the join it is on.
	if (next->waiting || req->waiting)
		return nullptr;
	if (!ll_merge_requests_fn(q, req, next, max_segments))
		return nullptr;
	q->elevator.elevator_merge_req_fn(req, next);
	req->tail_end = next->tail_end;
	req->nr_sectors = req->hard_nr_sectors = req->hard_nr_sectors + next->hard_nr_sectors;
	next->queue.unlink();
	return next;
}

int elv_latency(const elv_queue *q, int rw)
{
	return rw == BLK_CMD_WRITE ? q->elevator.write_latency : q->elevator.read_latency;
}

elv_placement elv_place_buffer(elv_queue *q, const elv_buffer *bh, int rw, u32 max_sectors)
{
	list_node *const list_head = &q->queue_head.head;
	elv_placement p{ELEVATOR_NO_MERGE, nullptr, list_head->prev, nullptr, nullptr, false};
	if (q->queue_head.empty()) {
		p.plug = true;
		return p;
	}
	// A head-active driver works on the first request in place while the queue runs.
	list_node *head = list_head;
	if (q->head_active && !q->plugged)
		head = list_head->next;

	const u32 count = sectors_of(bh);
	elv_request *r = nullptr;
	p.kind = q->elevator.elevator_merge_fn(q, &r, head, bh, rw, max_sectors);
	switch (p.kind) {
	case ELEVATOR_FRONT_MERGE:
		if (!ll_front_merge_fn(q, r, bh, BLK_MAX_SEGMENTS)) {
			p.kind = ELEVATOR_NO_MERGE;
			p.insert_after = r->queue.prev; // a new request in front of it
			return p;
		}
		q->elevator.elevator_merge_cleanup_fn(q, r, count);
		r->buffer = bh->data;
		r->current_nr_sectors = count;
		r->sector = r->hard_sector = bh->sector;
		r->nr_sectors += count;
		r->hard_nr_sectors += count;
		p.rq = r;
		// The request before it may now continue into it.
		if (r->queue.prev != head) {
			elv_request *before = request_of(r->queue.prev);
			p.joined = attempt_merge(q, before, max_sectors, BLK_MAX_SEGMENTS);
			if (p.joined)
				p.joined_into = before;
		}
		return p;
	case ELEVATOR_BACK_MERGE:
		if (!ll_back_merge_fn(q, r, bh, BLK_MAX_SEGMENTS)) {
			p.kind = ELEVATOR_NO_MERGE;
			p.insert_after = &r->queue;
			return p;
		}
		q->elevator.elevator_merge_cleanup_fn(q, r, count);
		r->tail_end = bh->data + bh->size;
		r->nr_sectors += count;
		r->hard_nr_sectors += count;
		p.rq = r;
		// It may now reach the next one.
		if (r->queue.next != list_head) {
			p.joined = attempt_merge(q, r, max_sectors, BLK_MAX_SEGMENTS);
			if (p.joined)
				p.joined_into = r;
		}
		return p;
	case ELEVATOR_NO_MERGE:
		if (r)
			p.insert_after = &r->queue;
		return p;
	default:
		// An elevator that returned something else: the caller reports it.
		return p;
	}
}

bool elv_add_request(elv_queue *q, elv_request *rq, list_node *insert_after,
		     const elv_buffer *bh, int rw)
{
	if (!q->plugged && q->head_active && insert_after == &q->queue_head.head)
		return false;
	const u32 count = sectors_of(bh);
	rq->elevator_sequence = elv_latency(q, rw);
	rq->cmd = rw;
	rq->rq_dev = bh->dev;
	rq->sector = rq->hard_sector = bh->sector;
	rq->nr_sectors = rq->hard_nr_sectors = rq->current_nr_sectors = count;
	rq->nr_segments = rq->nr_hw_segments = 1;
	rq->buffer = bh->data;
	rq->tail_end = bh->data + bh->size;
	rq->waiting = false;
	rq->queue.link_after(insert_after);
	return true;
}

blkelv_ioctl_arg elevator_get_arg(const struct elevator *e)
{
	return {(s32)e->queue_ID, e->read_latency, e->write_latency, 0};
}

int elevator_set_arg(struct elevator *e, const blkelv_ioctl_arg *arg)
{
	if (arg->read_latency < 0 || arg->write_latency < 0)
		return -EINVAL;
	e->read_latency = arg->read_latency;
	e->write_latency = arg->write_latency;
	return 0;
}

// The controller-independent half of interrupt handling: the descriptor table, registration,
// nested disable/enable, the dispatch of one interrupt to its handlers, probing, and the
// /proc/interrupts text. Every descriptor change runs with interrupts masked.
#include <asm/irqflags.h>
#include <tavro/errno.h>
#include <tavro/irq.h>
#include <tavro/kernel.h>
#include <tavro/mmzone.h>
#include <tavro/printk.h>
#include <tavro/semaphore.h>
#include <tavro/slab.h>
#include <tavro/softirq.h>
#include <tavro/random.h>
#include <tavro/timer.h>

irq_desc_t irq_desc[NR_IRQS];
volatile u32 irq_err_count;
u32 prof_cpu_mask = 0xffffffff;
kernel_stat kstat;


namespace {
DECLARE_MUTEX(probe_sem);

#ifndef TAVRO_HOST_TEST
// Interrupts on while handlers run: IE set, and EXL, ERL and the mode bits clear (the entry
// has already left exception level). A mode change, so not the IE-only irq_restore.
inline void irq_enable_for_handlers()
{
	write_c0_status((read_c0_status() | ST0_MODE | ST0_IE) ^ ST0_MODE);
}
#else
inline void irq_enable_for_handlers() {}
#endif

unsigned startup_none(unsigned)
{
	return 0;
}
void do_nothing(unsigned) {}
void ack_none(unsigned irq)
{
	printk("unexpected interrupt %d\n", irq);
}

// The line has handlers of its own: the probe leaves it alone.
bool probe_candidate(const irq_desc_t &d)
{
	return d.action == nullptr;
}

// Ends the probe of every line still taking part; returns the bitmask of the lines below
// `limit` that fired (waiting cleared), the first of them and how many fired.
struct probe_result {
	unsigned long mask;
	int first;
	int count;
};
probe_result probe_finish(unsigned limit)
{
	probe_result r = {0, 0, 0};
	for (unsigned i = 0; i < NR_IRQS; i++) {
		irq_guard g;
		irq_desc_t &d = irq_desc[i];
		if (!(d.status & IRQ_AUTODETECT))
			continue;
		if (!(d.status & IRQ_WAITING)) {
			if (!r.count)
				r.first = (int)i;
			r.count++;
			if (i < limit)
				r.mask |= 1ul << i;
		}
		d.status &= ~IRQ_AUTODETECT;
		d.handler->shutdown(i);
	}
	return r;
}

// Busy-waits with interrupts enabled until `ticks` ticks have gone by.
void wait_ticks(unsigned long ticks)
{
	unsigned long until = jiffies + ticks;
	while (time_before(jiffies, until))
		;
}
} // namespace

const irq_type no_irq_type = {
	"none", startup_none, do_nothing, do_nothing, do_nothing, ack_none, do_nothing, nullptr,
};

void no_action(int, void *, pt_regs *) {}

void init_generic_irq()
{
	for (irq_desc_t &d : irq_desc) {
		d.status = IRQ_DISABLED;
		d.action = nullptr;
		d.depth = 1;
		d.handler = &no_irq_type;
	}
}

int handle_IRQ_event(unsigned irq, pt_regs *regs, irqaction *action)
{
	local_irq_count(0)++;
	// The first action alone decides whether the whole list runs with interrupts enabled.
	if (!(action->flags & SA_INTERRUPT))
		irq_enable_for_handlers();
	int status = 1;
	do {
		status |= (int)action->flags;
		action->handler((int)irq, action->dev_id, regs);
		action = action->next;
	} while (action);
	if (status & SA_SAMPLE_RANDOM)
		add_interrupt_randomness((int)irq);
	irq_save();
	local_irq_count(0)--;
	return status;
}

int do_IRQ(int irq, pt_regs *regs)
{
	irq_desc_t &d = irq_desc[irq];
	kstat.irqs[0][irq]++;
	d.handler->ack((unsigned)irq);

	u32 status = d.status & ~(IRQ_REPLAY | IRQ_WAITING);
	status |= IRQ_PENDING;
	irqaction *action = nullptr;
	if (!(status & (IRQ_DISABLED | IRQ_INPROGRESS))) {
		action = d.action;
		status &= ~IRQ_PENDING;
		status |= IRQ_INPROGRESS;
	}
	d.status = status;

	// An interrupt of this line that arrives while its handlers run (with interrupts enabled)
	// only sets pending again: it is folded into one more pass here, never nested.
	if (action) {
		for (;;) {
			handle_IRQ_event((unsigned)irq, regs, action);
			if (!(d.status & IRQ_PENDING))
				break;
			d.status &= ~IRQ_PENDING;
		}
		d.status &= ~IRQ_INPROGRESS;
	}
	d.handler->end((unsigned)irq);

	if (softirq_pending(0))
		do_softirq();
	return 1;
}

int setup_irq(unsigned irq, irqaction *action)
{
	irq_desc_t &d = irq_desc[irq];
	if (action->flags & SA_SAMPLE_RANDOM)
		rand_initialize_irq((int)irq);
	{
		irq_guard g;
		irqaction **p = &d.action;
		irqaction *old = *p;
		if (old) {
			// Sharing needs the consent of both the first handler and the new one.
			if (!(old->flags & action->flags & SA_SHIRQ))
				return -EBUSY;
			while (*p)
				p = &(*p)->next;
		}
		*p = action;
		if (!old) {
			d.depth = 0;
			d.status &= ~(IRQ_DISABLED | IRQ_AUTODETECT | IRQ_WAITING);
			d.handler->startup(irq);
		}
	}
	register_irq_proc(irq);
	return 0;
}

int request_irq(unsigned irq, void (*handler)(int, void *, pt_regs *), unsigned long flags,
		const char *name, void *dev_id)
{
	if ((flags & SA_SHIRQ) && !dev_id)
		printk("Bad boy: %s (at 0x%x) called us without a dev_id!\n", name,
		       (unsigned)(unsigned long)__builtin_return_address(0));
	if (irq >= NR_IRQS || !handler)
		return -EINVAL;

	irqaction *action = (irqaction *)kmalloc(sizeof(irqaction), gfp_kernel);
	if (!action)
		return -ENOMEM;
	action->handler = handler;
	action->flags = flags;
	action->mask = 0;
	action->name = name;
	action->dev_id = dev_id;
	action->next = nullptr;

	int retval = setup_irq(irq, action);
	if (retval)
		kfree(action);
	return retval;
}

void free_irq(unsigned irq, void *dev_id)
{
	if (irq >= NR_IRQS)
		return;
	irq_desc_t &d = irq_desc[irq];
	irqaction *found = nullptr;
	{
		irq_guard g;
		for (irqaction **p = &d.action; *p; p = &(*p)->next) {
			if ((*p)->dev_id != dev_id)
				continue;
			found = *p;
			*p = found->next;
			if (!d.action) {
				d.status |= IRQ_DISABLED;
				d.handler->shutdown(irq);
			}
			break;
		}
	}
	if (!found) {
		printk("Trying to free free IRQ%d\n", irq);
		return;
	}
	kfree(found);
}

void disable_irq_nosync(unsigned irq)
{
	irq_guard g;
	irq_desc_t &d = irq_desc[irq];
	if (!d.depth++) {
		d.status |= IRQ_DISABLED;
		d.handler->disable(irq);
	}
}

void disable_irq(unsigned irq)
{
	disable_irq_nosync(irq);
	// From inside a hard interrupt handler the running handler might be the caller itself.
	if (!local_irq_count(0)) {
		while (*(volatile u32 *)&irq_desc[irq].status & IRQ_INPROGRESS)
			;
	}
}

void enable_irq(unsigned irq)
{
	irq_guard g;
	irq_desc_t &d = irq_desc[irq];
	switch (d.depth) {
	case 0:
		printk("enable_irq(%u) unbalanced from %p\n", irq, __builtin_return_address(0));
		break;
	case 1: {
		u32 status = d.status & ~IRQ_DISABLED;
		// Re-raising the lost interrupt needs nothing on this processor: the source is still
		// asserted and fires again once unmasked.
		if ((status & (IRQ_PENDING | IRQ_REPLAY)) == IRQ_PENDING)
			status |= IRQ_REPLAY;
		d.status = status;
		d.handler->enable(irq);
		d.depth--;
		break;
	}
	default:
		d.depth--;
	}
}

unsigned long probe_irq_on()
{
	down(&probe_sem);

	// Lines with nothing registered get a first start-up, so that devices that were
	// asserting long ago settle. Each line is handled masked and interrupts are on between
	// lines and during the waits, which count ticks.
	for (unsigned i = NR_IRQS - 1; i > 0; i--) {
		irq_save();
		if (probe_candidate(irq_desc[i]))
			irq_desc[i].handler->startup(i);
		irq_restore(irqs_enabled);
	}
	wait_ticks(2);

	for (unsigned i = NR_IRQS - 1; i > 0; i--) {
		irq_save();
		irq_desc_t &d = irq_desc[i];
		if (probe_candidate(d)) {
			d.status |= IRQ_AUTODETECT | IRQ_WAITING;
			if (d.handler->startup(i))
				d.status |= IRQ_PENDING;
		}
		irq_restore(irqs_enabled);
	}
	wait_ticks(10);

	// A line that fired during the wait is spurious: it takes no part in the probe.
	unsigned long mask = 0;
	for (unsigned i = 0; i < NR_IRQS; i++) {
		irq_save();
		irq_desc_t &d = irq_desc[i];
		if (d.status & IRQ_AUTODETECT) {
			if (!(d.status & IRQ_WAITING)) {
				d.status &= ~IRQ_AUTODETECT;
				d.handler->shutdown(i);
			} else if (i < 32) {
				mask |= 1ul << i;
			}
		}
		irq_restore(irqs_enabled);
	}
	return mask;
}

unsigned probe_irq_mask(unsigned long mask)
{
	probe_result r = probe_finish(16);
	up(&probe_sem);
	return (unsigned)(r.mask & mask);
}

int probe_irq_off(unsigned long)
{
	probe_result r = probe_finish(0);
	up(&probe_sem);
	return r.count > 1 ? -r.first : r.first;
}

// The /proc/irq directory and its per-line directories come with /proc; until then there is
// no directory to add to.
void register_irq_proc(unsigned) {}

int get_irq_list(char *buf)
{
	char *p = buf;
	p += sprintf(p, "           ");
	p += sprintf(p, "CPU%d       ", 0);
	*p++ = '\n';
	for (int i = 0; i < NR_IRQS; i++) {
		irqaction *action = irq_desc[i].action;
		if (!action)
			continue;
		p += sprintf(p, "%3d: ", i);
		p += sprintf(p, "%10u ", kstat.irqs[0][i]);
		p += sprintf(p, " %14s", irq_desc[i].handler->name);
		p += sprintf(p, "  %s", action->name);
		for (action = action->next; action; action = action->next)
			p += sprintf(p, ", %s", action->name);
		*p++ = '\n';
	}
	p += sprintf(p, "\n");
	p += sprintf(p, "ERR: %10u\n", irq_err_count);
	return (int)(p - buf);
}

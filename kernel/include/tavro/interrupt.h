// What drivers include for interrupt work: registering handlers on interrupt lines, and the
// deferred layers behind them (softirqs, tasklets, bottom halves, task queues).
#pragma once

#include <tavro/irq.h>
#include <tavro/softirq.h>
#include <tavro/tqueue.h>

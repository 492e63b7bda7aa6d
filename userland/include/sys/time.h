/* The time of day in seconds and microseconds, as select and the time calls take it. */
#ifndef _SYS_TIME_H
#define _SYS_TIME_H

struct timeval {
	long tv_sec;
	long tv_usec;
};

#endif

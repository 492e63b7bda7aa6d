/* Memory mapping as programs ask for it (MIPS numbering): protections, mapping flags and the
   flags of msync, madvise, mlockall and mremap. */
#ifndef _ABI_MMAN_H
#define _ABI_MMAN_H

#define PROT_NONE  0x0
#define PROT_READ  0x1
#define PROT_WRITE 0x2
#define PROT_EXEC  0x4

/* The mapping type is flags & MAP_TYPE: shared or private, nothing else. */
#define MAP_SHARED     0x0001
#define MAP_PRIVATE    0x0002
#define MAP_TYPE       0x000f
#define MAP_FIXED      0x0010
#define MAP_NORESERVE  0x0400
#define MAP_ANONYMOUS  0x0800
#define MAP_GROWSDOWN  0x1000
/* Kernel-internal: mmap clears them from what user space asks for. */
#define MAP_DENYWRITE  0x2000
#define MAP_EXECUTABLE 0x4000

#define MS_ASYNC      1
#define MS_INVALIDATE 2
#define MS_SYNC       4

#define MADV_NORMAL     0
#define MADV_RANDOM     1
#define MADV_SEQUENTIAL 2
#define MADV_WILLNEED   3
#define MADV_DONTNEED   4

#define MCL_CURRENT 1
#define MCL_FUTURE  2

#define MREMAP_MAYMOVE 1
#define MREMAP_FIXED   2

#endif

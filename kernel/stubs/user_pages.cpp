// Stand-in for pinning user pages, which comes with demand paging: no page can be had, so
// reading or writing another task's memory (process tracing) moves nothing and the tracer gets
// EIO.
//
// An ordinary definition: the real code's definition clashes with it at link time. The work that
// builds the real code deletes the stand-in.
#include <tavro/errno.h>
#include <tavro/stubs.h>

int get_user_pages(task *, mm_struct *, unsigned long, int, int, int, page **, vm_area_struct **)
{
	return -EFAULT;
}

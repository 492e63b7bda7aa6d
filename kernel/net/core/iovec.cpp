// I/O vectors of the socket calls: preparing a user message for the kernel, and the copies
// between user vectors and kernel memory, with and without a checksum on the way.
#include <asm/checksum.h>
#include <asm/uaccess.h>
#include <tavro/errno.h>
#include <tavro/net/net.h>
#include <tavro/string.h>

namespace {

inline user_ptr<void> base_of(const iovec *iov, unsigned long offset = 0)
{
	return user_ptr<void>((unsigned long)iov->iov_base + offset);
}

inline int min_int(int a, int b)
{
	return a < b ? a : b;
}

} // namespace

int verify_iovec(msg_header *m, iovec *iov, void *address, int mode)
{
	if (m->msg_namelen) {
		if (mode == VERIFY_READ) {
			int err = move_addr_to_kernel(
				user_ptr<const void>(reinterpret_cast<unsigned long>(m->msg_name)),
				m->msg_namelen, address);
			if (err < 0)
				return err;
		}
		m->msg_name = address;
	} else {
		m->msg_name = nullptr;
	}

	unsigned long size = sizeof(iovec) * m->msg_iovlen;
	if (copy_from_user(iov, user_ptr<const void>(reinterpret_cast<unsigned long>(m->msg_iov)),
			   size))
		return -EFAULT;
	m->msg_iov = iov;

	int total = 0;
	for (u32 i = 0; i < m->msg_iovlen; i++) {
		total = (int)((u32)total + iov[i].iov_len);
		if (total < 0)
			return -EMSGSIZE;
	}
	return total;
}

namespace {
// The copy over several elements, or one that the first element cannot hold.
__attribute__((noinline)) int memcpy_toiovec_spread(iovec *iov, const u8 *kdata, int len)
{
	while (len > 0) {
		if (iov->iov_len) {
			int copy = min_int((int)iov->iov_len, len);
			if (copy_to_user(base_of(iov), kdata, (unsigned long)copy))
				return -EFAULT;
			kdata += copy;
			len -= copy;
			iov->iov_len -= (u32)copy;
			iov->iov_base += (u32)copy;
		}
		iov++;
	}
	return 0;
}
} // namespace

// A copy that the first element holds (every read of a stream makes one at least) with no
// loop around it: a smaller frame and fewer branches than the general walk.
int memcpy_toiovec(iovec *iov, const void *kdata, int len)
{
	if (len <= 0 || iov->iov_len < (u32)len)
		return memcpy_toiovec_spread(iov, static_cast<const u8 *>(kdata), len);
	if (copy_to_user(base_of(iov), kdata, (unsigned long)len))
		return -EFAULT;
	iov->iov_len -= (u32)len;
	iov->iov_base += (u32)len;
	return 0;
}

void memcpy_tokerneliovec(iovec *iov, const void *kdata_, int len)
{
	const u8 *kdata = static_cast<const u8 *>(kdata_);
	while (len > 0) {
		if (iov->iov_len) {
			int copy = min_int((int)iov->iov_len, len);
			memcpy(reinterpret_cast<void *>((unsigned long)iov->iov_base), kdata,
			       (size_t)copy);
			kdata += copy;
			len -= copy;
			iov->iov_len -= (u32)copy;
			iov->iov_base += (u32)copy;
		}
		iov++;
	}
}

namespace {
// The copy over several elements, or one that the first element cannot give.
__attribute__((noinline)) int memcpy_fromiovec_spread(u8 *kdata, iovec *iov, int len)
{
	while (len > 0) {
		if (iov->iov_len) {
			int copy = min_int(len, (int)iov->iov_len);
			if (copy_from_user(kdata, base_of(iov), (unsigned long)copy))
				return -EFAULT;
			len -= copy;
			kdata += copy;
			iov->iov_base += (u32)copy;
			iov->iov_len -= (u32)copy;
		}
		iov++;
	}
	return 0;
}
} // namespace

// As memcpy_toiovec: a copy that the first element gives whole, without the walk.
int memcpy_fromiovec(void *kdata, iovec *iov, int len)
{
	if (len <= 0 || iov->iov_len < (u32)len)
		return memcpy_fromiovec_spread(static_cast<u8 *>(kdata), iov, len);
	if (copy_from_user(kdata, base_of(iov), (unsigned long)len))
		return -EFAULT;
	iov->iov_base += (u32)len;
	iov->iov_len -= (u32)len;
	return 0;
}

int memcpy_fromiovecend(void *kdata_, const iovec *iov, int offset, int len)
{
	u8 *kdata = static_cast<u8 *>(kdata_);
	while (offset >= (int)iov->iov_len) {
		offset -= (int)iov->iov_len;
		iov++;
	}
	while (len > 0) {
		int copy = min_int(len, (int)iov->iov_len - offset);
		if (copy_from_user(kdata, base_of(iov, (unsigned long)offset), (unsigned long)copy))
			return -EFAULT;
		offset = 0;
		kdata += copy;
		len -= copy;
		iov++;
	}
	return 0;
}

int csum_partial_copy_fromiovecend(void *kdata_, const iovec *iov, int offset, unsigned len,
				   u32 *csump)
{
	u8 *kdata = static_cast<u8 *>(kdata_);
	u32 csum = *csump;
	int partial_cnt = 0; // bytes of a 4-byte group begun in the previous element
	int err = 0;

	while (offset >= (int)iov->iov_len) {
		offset -= (int)iov->iov_len;
		iov++;
	}
	while (len > 0) {
		unsigned long base = (unsigned long)iov->iov_base + (unsigned long)offset;
		int copy = (int)(len < iov->iov_len - (u32)offset ? len : iov->iov_len - (u32)offset);
		offset = 0;

		// Summing in whole groups of 4 keeps every partial sum aligned, so the result is the
		// sum of the bytes laid out flat.
		if (partial_cnt) {
			int par_len = 4 - partial_cnt;
			if (par_len > copy) {
				if (copy_from_user(kdata, user_ptr<const void>(base), (unsigned long)copy))
					return -EFAULT;
				kdata += copy;
				partial_cnt += copy;
				len -= (unsigned)copy;
				iov++;
				if (len)
					continue;
				*csump = csum_partial(kdata - partial_cnt, partial_cnt, csum);
				return 0;
			}
			if (copy_from_user(kdata, user_ptr<const void>(base), (unsigned long)par_len))
				return -EFAULT;
			csum = csum_partial(kdata - partial_cnt, 4, csum);
			kdata += par_len;
			base += (unsigned long)par_len;
			copy -= par_len;
			len -= (unsigned)par_len;
			partial_cnt = 0;
		}

		if (len > (unsigned)copy) {
			partial_cnt = copy % 4;
			if (partial_cnt) {
				copy -= partial_cnt;
				if (copy_from_user(kdata + copy, user_ptr<const void>(base + (unsigned long)copy),
						   (unsigned long)partial_cnt))
					return -EFAULT;
			}
		}
		if (copy) {
			csum = csum_partial_copy_from_user(base, kdata, copy, csum, &err);
			if (err)
				return err;
		}
		len -= (unsigned)(copy + partial_cnt);
		kdata += copy + partial_cnt;
		iov++;
	}
	*csump = csum;
	return 0;
}

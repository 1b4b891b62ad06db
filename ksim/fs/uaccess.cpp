/*
 * Copies to and from user memory. In ksim a user buffer is the caller's host
 * memory; the host can make chosen addresses fault (poisoned ranges) or the
 * next copies fail outright, and the first page (NULL and near it) always
 * faults. A copy moves the bytes before the first faulting one and reports
 * the rest as not copied, as the kernel's do.
 */
#include <ksim/syscalls.h>

#include <linux/errno.h>
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/uaccess.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace
{
std::mutex ua_mu;
std::vector<std::pair<uintptr_t, size_t>> poisoned;
std::atomic<int> npoisoned{0};
std::atomic<int> fail_next{0};

bool take_fail_next()
{
	int n = fail_next.load();
	while (n > 0)
		if (fail_next.compare_exchange_weak(n, n - 1))
			return true;
	return false;
}

/* How many bytes from addr can be touched before the first fault. */
size_t accessible(const void *addr, size_t n)
{
	uintptr_t a = (uintptr_t)addr;
	if (take_fail_next())
		return 0;
	if (a < 4096)
		return 0;
	if (a + n < a)
		n = UINTPTR_MAX - a;
	if (!npoisoned.load())
		return n;
	std::lock_guard<std::mutex> g(ua_mu);
	size_t ok = n;
	for (const auto &r : poisoned) {
		if (r.first < a + n && a < r.first + r.second)
			ok = min(ok, r.first > a ? (size_t)(r.first - a) : (size_t)0);
	}
	return ok;
}
} // namespace

extern "C" {

unsigned long copy_from_user(void *to, const void __user *from, unsigned long n)
{
	might_sleep();
	size_t ok = accessible(from, n);
	if (ok)
		memcpy(to, from, ok);
	if (ok < n)
		memset((char *)to + ok, 0, n - ok);
	return n - ok;
}

unsigned long copy_to_user(void __user *to, const void *from, unsigned long n)
{
	might_sleep();
	size_t ok = accessible(to, n);
	if (ok)
		memcpy(to, from, ok);
	return n - ok;
}

long strncpy_from_user(char *dst, const char __user *src, long count)
{
	might_sleep();
	if (count <= 0)
		return 0;
	size_t ok = accessible(src, (size_t)count);
	long i;
	for (i = 0; i < count; i++) {
		if ((size_t)i >= ok)
			return -EFAULT;
		dst[i] = src[i];
		if (!src[i])
			return i;
	}
	return count;
}

int ksim_access_ok(const void __user *addr, unsigned long size)
{
	uintptr_t a = (uintptr_t)addr;
	return a >= 4096 && a + size >= a;
}

void ksim_uaccess_poison(const void *addr, size_t len)
{
	std::lock_guard<std::mutex> g(ua_mu);
	poisoned.push_back({(uintptr_t)addr, len});
	npoisoned = (int)poisoned.size();
}

void ksim_uaccess_unpoison_all(void)
{
	std::lock_guard<std::mutex> g(ua_mu);
	poisoned.clear();
	npoisoned = 0;
	fail_next = 0;
}

void ksim_uaccess_fail_next(int n)
{
	fail_next = n > 0 ? n : 0;
}

} /* extern "C" */

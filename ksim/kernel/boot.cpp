/* Boot and shutdown of the simulated machine. */
#include <malloc.h>
#include <mutex>
#include <utility>
#include <vector>

#include <ksim/boot.h>
#include <ksim/clock.h>
#include <linux/kernel.h>

#include "core.h"

namespace ksim
{

void unload_all_modules(void);

namespace
{

std::mutex &hooks_lock(void)
{
	static std::mutex *m = new std::mutex;
	return *m;
}

std::vector<std::pair<void (*)(void *), void *>> &hooks(void)
{
	static auto *h = new std::vector<std::pair<void (*)(void *), void *>>;
	return *h;
}

} // namespace

void boot_once(void)
{
	static const bool booted = [] {
		lock_storage_check();
		/*
		 * Kernel memory comes from pages the kernel already has: the host
		 * allocator must not give freed memory back to the host and fault
		 * it in again at the next allocation, which would cost each I/O
		 * more than all of its own work. The sanitizers bring their own
		 * allocator, which ignores this.
		 */
		mallopt(M_TRIM_THRESHOLD, 1 << 30);
		mallopt(M_MMAP_THRESHOLD, 64 << 20);
		/* Starts the clock. */
		(void)clock_now_ns();
		return true;
	}();
	(void)booted;
}

} // namespace ksim

extern "C" {

void ksim_boot(void)
{
	ksim::boot_once();
}

void ksim_register_shutdown_hook(void (*fn)(void *arg), void *arg)
{
	std::lock_guard<std::mutex> g(ksim::hooks_lock());
	ksim::hooks().emplace_back(fn, arg);
}

void ksim_shutdown(void)
{
	ksim::unload_all_modules();
	for (;;) {
		std::pair<void (*)(void *), void *> h;
		{
			std::lock_guard<std::mutex> g(ksim::hooks_lock());
			if (ksim::hooks().empty())
				break;
			h = ksim::hooks().back();
			ksim::hooks().pop_back();
		}
		h.first(h.second);
	}
}

} // extern "C"

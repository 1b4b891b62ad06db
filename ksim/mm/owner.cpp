/*
 * Which loaded module a code address belongs to: each module registers the
 * address ranges of its loaded segments. Lookups (on every allocation) read
 * a fixed table without locks; owners are never freed, since allocations
 * made by a module may outlive it.
 */
#include <mutex>
#include <vector>

#include "../kernel/core.h"

namespace ksim
{

namespace
{

constexpr int MAX_RANGES = 128;

struct range_slot {
	std::atomic<uintptr_t> lo{0};
	std::atomic<uintptr_t> hi{0};
	std::atomic<owner *> who{nullptr};
};

range_slot ranges[MAX_RANGES];

std::mutex &owners_lock(void)
{
	static std::mutex *m = new std::mutex;
	return *m;
}

std::vector<owner *> &owners(void)
{
	static auto *v = new std::vector<owner *>;
	return *v;
}

} // namespace

owner *owner_of(const void *addr)
{
	uintptr_t a = (uintptr_t)addr;
	for (auto &r : ranges) {
		owner *o = r.who.load(std::memory_order_acquire);
		if (o && a >= r.lo.load(std::memory_order_relaxed) &&
		    a < r.hi.load(std::memory_order_relaxed))
			return o;
	}
	return nullptr;
}

owner *owner_create(const char *name)
{
	std::lock_guard<std::mutex> g(owners_lock());
	auto *o = new owner;
	o->name = name;
	o->id = (unsigned int)owners().size() + 1;
	owners().push_back(o);
	return o;
}

int owner_add_range(owner *o, uintptr_t lo, uintptr_t hi)
{
	std::lock_guard<std::mutex> g(owners_lock());
	for (auto &r : ranges) {
		if (r.who.load(std::memory_order_relaxed))
			continue;
		r.lo.store(lo, std::memory_order_relaxed);
		r.hi.store(hi, std::memory_order_relaxed);
		r.who.store(o, std::memory_order_release);
		return 0;
	}
	return -ENOSPC;
}

void owner_remove_ranges(owner *o)
{
	std::lock_guard<std::mutex> g(owners_lock());
	for (auto &r : ranges)
		if (r.who.load(std::memory_order_relaxed) == o)
			r.who.store(nullptr, std::memory_order_release);
}

} // namespace ksim

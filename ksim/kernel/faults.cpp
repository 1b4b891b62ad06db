/* The platform fault registry (see ksim/faults.h). */
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string.h>
#include <thread>

#include <ksim/faults.h>
#include <linux/errno.h>

namespace
{

// Makes chosen calls fail or block on request, with one record for each fault point. A test arms a
// point with ksim_fault_inject() or ksim_fault_stall(); ksim_fault_should_fail() and
// ksim_fault_maybe_stall() then consult the record and use it up. The atomic flags are only a
// quick way out: a call that finds one set takes faults_lock and decides again from the record.
// The failure and stall halves of a record are armed and cleared separately, except in
// ksim_fault_clear_all().
struct fault_point {
	unsigned int skip;
	unsigned int count;
	int err;
	unsigned long hits;
	/* the armed stall: whose calls, how many of them pass first */
	bool stall_armed;
	// Only the thread that armed the stall can be caught by it; calls of other threads pass and
	// use up no skips.
	std::thread::id stall_thread;
	unsigned int stall_skip;
	int stalled;
	unsigned long stall_round; /* advanced by every unstall */
};

std::mutex faults_lock;
std::condition_variable stall_wake;
fault_point points[KSIM_FAULT_NR];

/*
 * What a call looks at without the lock: its count, and whether a failure
 * or a stall is armed (set under faults_lock with every change), so that
 * the allocations of a run with nothing armed take no lock.
 */
std::atomic<unsigned long> calls[KSIM_FAULT_NR];
std::atomic<bool> fail_on[KSIM_FAULT_NR];
std::atomic<bool> stall_on[KSIM_FAULT_NR];

/* faults_lock held */
void set_count(int point, unsigned int count)
{
	points[point].count = count;
	fail_on[point].store(count != 0, std::memory_order_release);
}

void set_stall(int point, bool armed)
{
	points[point].stall_armed = armed;
	stall_on[point].store(armed, std::memory_order_release);
}

// Indexed by the enum value, so the order here must follow enum ksim_fault_point.
const char *const names[KSIM_FAULT_NR] = {
    "kthread_create", "bioset_create", "alloc_chrdev_region", "cdev_add", "dm_register_target",
    "alloc_page",     "kmalloc",
};

bool valid(enum ksim_fault_point p)
{
	return (int)p >= 0 && p < KSIM_FAULT_NR;
}

} // namespace

extern "C" {

void ksim_fault_inject(enum ksim_fault_point point, unsigned int skip, unsigned int count, int err)
{
	if (!valid(point))
		return;
	std::lock_guard<std::mutex> g(faults_lock);
	points[point].skip = skip;
	// Zero would read as "no failure" at the call site, so an err that is not negative becomes
	// -ENOMEM.
	points[point].err = err < 0 ? err : -ENOMEM;
	set_count(point, count);
}

void ksim_fault_clear(enum ksim_fault_point point)
{
	if (!valid(point))
		return;
	std::lock_guard<std::mutex> g(faults_lock);
	points[point].skip = 0;
	set_count(point, 0);
}

void ksim_fault_clear_all(void)
{
	std::lock_guard<std::mutex> g(faults_lock);
	for (int i = 0; i < KSIM_FAULT_NR; i++) {
		points[i].skip = 0;
		set_count(i, 0);
		set_stall(i, false);
		// Disarming does not free a thread that is already asleep; only a changed round does.
		points[i].stall_round++;
	}
	stall_wake.notify_all();
}

int ksim_fault_should_fail(enum ksim_fault_point point)
{
	if (!valid(point))
		return 0;
	// Counted before the flag test, so calls made with nothing armed are included.
	calls[point].fetch_add(1, std::memory_order_relaxed);
	if (!fail_on[point].load(std::memory_order_acquire))
		return 0;
	std::lock_guard<std::mutex> g(faults_lock);
	fault_point &p = points[point];
	// The last failure may have been used up between the flag test and taking the lock.
	if (!p.count)
		return 0;
	// With skip 2 and count 1, calls one and two pass, the third fails and the fourth passes
	// again.
	if (p.skip) {
		p.skip--;
		return 0;
	}
	set_count(point, p.count - 1);
	p.hits++;
	return p.err;
}

unsigned long ksim_fault_calls(enum ksim_fault_point point)
{
	if (!valid(point))
		return 0;
	return calls[point].load(std::memory_order_relaxed);
}

unsigned long ksim_fault_hits(enum ksim_fault_point point)
{
	if (!valid(point))
		return 0;
	std::lock_guard<std::mutex> g(faults_lock);
	return points[point].hits;
}

void ksim_fault_stall(enum ksim_fault_point point, unsigned int skip)
{
	if (!valid(point))
		return;
	std::lock_guard<std::mutex> g(faults_lock);
	points[point].stall_thread = std::this_thread::get_id();
	points[point].stall_skip = skip;
	set_stall(point, true);
}

int ksim_fault_stalled(enum ksim_fault_point point)
{
	if (!valid(point))
		return 0;
	std::lock_guard<std::mutex> g(faults_lock);
	return points[point].stalled;
}

void ksim_fault_unstall(enum ksim_fault_point point)
{
	if (!valid(point))
		return;
	std::lock_guard<std::mutex> g(faults_lock);
	set_stall(point, false);
	points[point].stall_round++;
	stall_wake.notify_all();
}

void ksim_fault_maybe_stall(enum ksim_fault_point point)
{
	if (!valid(point) || !stall_on[point].load(std::memory_order_acquire))
		return;
	std::unique_lock<std::mutex> g(faults_lock);
	fault_point &p = points[point];
	if (!p.stall_armed || p.stall_thread != std::this_thread::get_id())
		return;
	if (p.stall_skip) {
		p.stall_skip--;
		return;
	}
	/* one stall per arming */
	set_stall(point, false);
	// Waiting for the round to change, not for a flag, lets this sleeper go even if the point is
	// armed again before it wakes.
	unsigned long round = p.stall_round;
	p.stalled++;
	stall_wake.wait(g, [&] { return p.stall_round != round; });
	p.stalled--;
}

// Gives NULL for a point out of range.
const char *ksim_fault_name(enum ksim_fault_point point)
{
	return valid(point) ? names[point] : NULL;
}

// The inverse of ksim_fault_name(); a null or unknown name gives -ENOENT.
int ksim_fault_lookup(const char *name)
{
	for (int i = 0; i < KSIM_FAULT_NR; i++)
		if (name && !strcmp(name, names[i]))
			return i;
	return -ENOENT;
}

} // extern "C"

/* The platform fault registry (see ksim/faults.h). */
#include <condition_variable>
#include <mutex>
#include <string.h>
#include <thread>

#include <ksim/faults.h>
#include <linux/errno.h>

namespace
{

struct fault_point {
	unsigned int skip;
	unsigned int count;
	int err;
	unsigned long calls;
	unsigned long hits;
	/* the armed stall: whose calls, how many of them pass first */
	bool stall_armed;
	std::thread::id stall_thread;
	unsigned int stall_skip;
	int stalled;
	unsigned long stall_round; /* advanced by every unstall */
};

std::mutex faults_lock;
std::condition_variable stall_wake;
fault_point points[KSIM_FAULT_NR];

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
	points[point].count = count;
	points[point].err = err < 0 ? err : -ENOMEM;
}

void ksim_fault_clear(enum ksim_fault_point point)
{
	if (!valid(point))
		return;
	std::lock_guard<std::mutex> g(faults_lock);
	points[point].skip = 0;
	points[point].count = 0;
}

void ksim_fault_clear_all(void)
{
	std::lock_guard<std::mutex> g(faults_lock);
	for (auto &p : points) {
		p.skip = 0;
		p.count = 0;
		p.stall_armed = false;
		p.stall_round++;
	}
	stall_wake.notify_all();
}

int ksim_fault_should_fail(enum ksim_fault_point point)
{
	if (!valid(point))
		return 0;
	std::lock_guard<std::mutex> g(faults_lock);
	fault_point &p = points[point];
	p.calls++;
	if (!p.count)
		return 0;
	if (p.skip) {
		p.skip--;
		return 0;
	}
	p.count--;
	p.hits++;
	return p.err;
}

unsigned long ksim_fault_calls(enum ksim_fault_point point)
{
	if (!valid(point))
		return 0;
	std::lock_guard<std::mutex> g(faults_lock);
	return points[point].calls;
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
	points[point].stall_armed = true;
	points[point].stall_thread = std::this_thread::get_id();
	points[point].stall_skip = skip;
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
	points[point].stall_armed = false;
	points[point].stall_round++;
	stall_wake.notify_all();
}

void ksim_fault_maybe_stall(enum ksim_fault_point point)
{
	if (!valid(point))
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
	p.stall_armed = false;
	unsigned long round = p.stall_round;
	p.stalled++;
	stall_wake.wait(g, [&] { return p.stall_round != round; });
	p.stalled--;
}

const char *ksim_fault_name(enum ksim_fault_point point)
{
	return valid(point) ? names[point] : NULL;
}

int ksim_fault_lookup(const char *name)
{
	for (int i = 0; i < KSIM_FAULT_NR; i++)
		if (name && !strcmp(name, names[i]))
			return i;
	return -ENOENT;
}

} // extern "C"

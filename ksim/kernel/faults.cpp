/* The platform fault registry (see ksim/faults.h). */
#include <mutex>
#include <string.h>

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
};

std::mutex faults_lock;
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
	}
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

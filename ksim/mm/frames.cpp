/*
 * Page frames: the 4096-byte, page-aligned memory behind alloc_page() and
 * the RAM disks' pages. A kernel's free pages are mapped already, so taking
 * one costs a list operation; a host allocation of fresh memory costs a
 * page fault (several microseconds in a virtual machine), which would be
 * most of what an I/O costs here. So frames come from regions that the host
 * faults in whole when they are mapped, and a freed frame goes back on a
 * free list, never to the host.
 *
 * Under AddressSanitizer every frame is a heap allocation of its own, so
 * that a use after free is still caught.
 */
#include "../kernel/core.h"
#include "mm_internal.h"

#include <mutex>
#include <stdlib.h>
#include <sys/mman.h>

namespace ksim
{

#ifdef KSIM_ADDRESS_SANITIZER

void *frame_alloc(void)
{
	return aligned_alloc(FRAME_SIZE, FRAME_SIZE);
}

void frame_free(void *p)
{
	free(p);
}

#else

namespace
{

/* A region of frames mapped and faulted in at once. */
const size_t REGION_SIZE = 2UL << 20;

struct free_frame {
	free_frame *next;
};

std::mutex &frames_lock(void)
{
	static std::mutex *m = new std::mutex;
	return *m;
}
free_frame *free_frames; /* frames_lock */

/* Maps a region and puts its frames on the free list; false when the host has no memory. */
bool add_region(void)
{
	void *r = mmap(nullptr, REGION_SIZE, PROT_READ | PROT_WRITE,
		       MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
	if (r == MAP_FAILED)
		return false;
	for (size_t off = REGION_SIZE; off; off -= FRAME_SIZE) {
		auto *f = (free_frame *)((char *)r + off - FRAME_SIZE);
		f->next = free_frames;
		free_frames = f;
	}
	return true;
}

} // namespace

void *frame_alloc(void)
{
	std::lock_guard<std::mutex> g(frames_lock());
	if (!free_frames && !add_region())
		return nullptr;
	free_frame *f = free_frames;
	free_frames = f->next;
	return f;
}

void frame_free(void *p)
{
	if (!p)
		return;
	auto *f = (free_frame *)p;
	std::lock_guard<std::mutex> g(frames_lock());
	f->next = free_frames;
	free_frames = f;
}

#endif

} // namespace ksim

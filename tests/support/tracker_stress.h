// The tracker stress run: tasks write random ranges (512-byte granularity,
// across chunk edges, some wholly inside exclude regions) to several tracked
// devices while the planes are switched at random moments. Each window's
// plane is read back through the bitmap read-out (stamp-checked pages) when
// the window has closed; afterwards every chunk of every write must be set in
// the plane of a window the write lay in. Zero missed chunks is the only pass.
#ifndef ZS_TRACKER_STRESS_H
#define ZS_TRACKER_STRESS_H

#include "tracker_fixture.h"

struct TrackerStressParams {
	int writers = 4;
	int writes_per_writer = 200;
	int switches = 6;
	unsigned int max_write_sectors = 24;
	// the seed; 0 takes ZS_SEED from the environment or the clock
	uint64_t seed = 0;
	unsigned int bitmap_delay_us = 0; // completion delay of the tracking-bitmap disk
	// the tracking bitmap on sdb1 of a disk whose sdb2 has a live snapshot that
	// is written too, and "clear_dirtyflag" in a loop beside the writers
	bool snapshot_beside_bitmap = false;
};

class TrackerStressTest : public TrackerTest
{
      protected:
	void run(TrackerStressParams p);
};

#endif

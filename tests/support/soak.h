// The soak run: 16 snapshots and 32 trackers at once on devices of several
// sizes, one of them a sparse 16 TiB device, with writers and readers on all
// of them for a bounded time. Every snapshot read returns the creation image,
// every write lands with its data, every tracker's current plane marks
// exactly the chunks written to its device, and the module's pages stay
// within the chunk cache's limit.
#ifndef ZS_SOAK_H
#define ZS_SOAK_H

#include "zelsnap_fixture.h"

struct SoakParams {
	int run_ms = 3000; // how long the writers and readers run
	int writers = 4;
	int readers = 4;
	uint64_t seed = 0; // 0 takes ZS_SEED from the environment or the clock
	// 0: RAM disks; else every disk is of the solid-state model, serving a 4 KiB in
	// this many microseconds, 8 at a time, and moving the data as each bio ends
	unsigned service_us = 0;
};

class SoakTest : public ZelsnapTest
{
      protected:
	void run(const SoakParams &p);
};

#endif

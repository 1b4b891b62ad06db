// The snapshot stress run: tasks write random ranges of the original while others
// read random ranges of the snapshot device; at the end every byte read, and the
// whole snapshot device, must equal the pre-image outside the exclude regions, the
// original must hold exactly the last writes, no chunk may have been saved twice,
// and every reference and allocation must be balanced.
#ifndef ZS_SNAP_STRESS_H
#define ZS_SNAP_STRESS_H

#include "zelsnap_fixture.h"

#include <cstdint>

struct SnapStressParams {
	int writers = 3;
	int readers = 2;
	int writes_per_writer = 150; // each writer's number of writes
	int min_reads_per_reader =
	    50; // readers go on until the writers are done, at least this often
	uint64_t part_sectors = 4096; // size of the original partition
	unsigned int disk_delay_us =
	    0; // completion delay of both disks (orderings a RAM disk hides)
	uint64_t seed = 1;
};

class SnapStressTest : public ZelsnapTest
{
      protected:
	void run(const SnapStressParams &p);
};

#endif

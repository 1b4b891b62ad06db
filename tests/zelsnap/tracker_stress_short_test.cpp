// The tracker stress run in a short form for every build of the default suite.
#include "tracker_stress.h"

namespace
{

TEST_F(TrackerStressTest, Short)
{
	TrackerStressParams p;
	p.writers = 4;
	p.writes_per_writer = 400;
	p.switches = 8;
	p.seed = 5;
	run(p);
}

// A tracking bitmap beside a snapshot on one disk, under writes, switches and
// "clear_dirtyflag": it finishes, and misses nothing.
TEST_F(TrackerStressTest, ShortBesideASnapshotWithClearDirtyflag)
{
	TrackerStressParams p;
	p.writers = 3;
	p.writes_per_writer = 300;
	p.switches = 6;
	p.bitmap_delay_us = 50;
	p.snapshot_beside_bitmap = true;
	p.seed = 6;
	run(p);
}

} // namespace

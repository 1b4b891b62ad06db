// The tracker stress run at full length (label stress); ZS_SEED repeats a run.
#include "tracker_stress.h"

namespace
{

TEST_F(TrackerStressTest, ManyWritersManySwitches)
{
	TrackerStressParams p;
	p.writers = 8;
	p.writes_per_writer = 1500;
	p.switches = 20;
	p.max_write_sectors = 40;
	run(p);
}

TEST_F(TrackerStressTest, SlowBitmapDevice)
{
	TrackerStressParams p;
	p.writers = 6;
	p.writes_per_writer = 600;
	p.switches = 12;
	p.bitmap_delay_us = 300;
	run(p);
}

TEST_F(TrackerStressTest, BesideASnapshotWithClearDirtyflag)
{
	TrackerStressParams p;
	p.writers = 6;
	p.writes_per_writer = 800;
	p.switches = 12;
	p.bitmap_delay_us = 100;
	p.snapshot_beside_bitmap = true;
	run(p);
}

} // namespace

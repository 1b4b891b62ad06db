// The snapshot stress run at full size, and once more with slow disks, whose
// completions come late enough to expose the orderings a fast RAM disk hides.
#include "snap_stress.h"

namespace
{

TEST_F(SnapStressTest, ManyWritersAndReaders)
{
	SnapStressParams p;
	p.writers = 6;
	p.readers = 4;
	p.writes_per_writer = 1500;
	p.min_reads_per_reader = 400;
	p.part_sectors = 32768;
	p.seed = 11;
	run(p);
}

TEST_F(SnapStressTest, SlowDisks)
{
	SnapStressParams p;
	p.writers = 4;
	p.readers = 4;
	p.writes_per_writer = 300;
	p.min_reads_per_reader = 150;
	p.part_sectors = 8192;
	p.disk_delay_us = 200;
	p.seed = 12;
	run(p);
}

} // namespace

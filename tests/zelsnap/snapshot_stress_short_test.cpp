// The snapshot stress run in a short form for every build of the default suite.
#include "snap_stress.h"

namespace
{

TEST_F(SnapStressTest, Short)
{
	SnapStressParams p;
	p.writers = 3;
	p.readers = 2;
	p.writes_per_writer = 120;
	p.min_reads_per_reader = 60;
	p.part_sectors = 4096;
	p.seed = 3;
	run(p);
}

TEST_F(SnapStressTest, ShortWithSlowDisks)
{
	SnapStressParams p;
	p.writers = 2;
	p.readers = 2;
	p.writes_per_writer = 60;
	p.min_reads_per_reader = 30;
	p.part_sectors = 2048;
	p.disk_delay_us = 100;
	p.seed = 4;
	run(p);
}

} // namespace

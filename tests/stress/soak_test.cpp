// The soak run at full length (label stress); ZS_SEED repeats a run.
#include "soak.h"

namespace
{

TEST_F(SoakTest, SixteenSnapshotsAndThirtyTwoTrackersUnderWritersAndReaders)
{
	SoakParams p;
	p.run_ms = 5000;
	p.writers = 6;
	p.readers = 6;
	run(p);
}

TEST_F(SoakTest, TheSameOnTheSolidStateModel)
{
	SoakParams p;
	p.run_ms = 5000;
	p.writers = 6;
	p.readers = 6;
	p.service_us = 20;
	run(p);
}

} // namespace

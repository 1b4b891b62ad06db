// The soak run in a short form for every build of the default suite.
#include "soak.h"

namespace
{

TEST_F(SoakTest, Short)
{
	SoakParams p;
	p.run_ms = 300;
	p.writers = 4;
	p.readers = 4;
	p.seed = 11;
	run(p);
}

TEST_F(SoakTest, ShortOnTheSolidStateModel)
{
	SoakParams p;
	p.run_ms = 300;
	p.writers = 4;
	p.readers = 4;
	p.seed = 12;
	p.service_us = 20;
	run(p);
}

} // namespace

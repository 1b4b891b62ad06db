// The revert stress run: tasks keep writing random chunks of a tracked device while
// a revert swaps its planes back and merges them. Afterwards the restored plane must
// hold exactly every chunk written before the switch, every chunk of the abandoned
// plane and every chunk whose write completed before the revert ended: a missing bit
// fails the run, and so does one that nobody wrote.
#ifndef ZS_REVERT_STRESS_H
#define ZS_REVERT_STRESS_H

#include "revert_fixture.h"

struct RevertStressParams {
	int writers = 3;
	uint64_t chunks = 32640ULL * 3 + 100; // size of the tracked device, in chunks
	int writes_before = 200;	      // into the plane that is restored
	int writes_abandoned = 200;	      // into the plane that is abandoned
	int min_writes_during = 100;	  // each writer's writes at least, while the revert runs
	int writes_per_round = 20;	  // writes between two steps of the merge
	unsigned int bitmap_delay_us = 0; // completion delay of the tracking-bitmap device
	uint64_t seed = 1;
};

class RevertStressTest : public RevertTest
{
      protected:
	void run(const RevertStressParams &p);
};

#endif

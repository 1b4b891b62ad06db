// The seed of a randomised run: the one given, else ZS_SEED from the environment,
// else the clock; printed and recorded, so that ZS_SEED=<seed> repeats the run.
#ifndef ZS_RUN_SEED_H
#define ZS_RUN_SEED_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

inline uint64_t zs_run_seed(uint64_t given, const char *run)
{
	uint64_t seed = given;
	if (!seed) {
		if (const char *env = getenv("ZS_SEED"))
			seed = strtoull(env, nullptr, 0);
		else
			seed =
			    (uint64_t)std::chrono::steady_clock::now().time_since_epoch().count() |
			    1;
	}
	printf("%s seed %llu (ZS_SEED=%llu repeats it)\n", run, (unsigned long long)seed,
	       (unsigned long long)seed);
	fflush(stdout);
	::testing::Test::RecordProperty("seed", std::to_string(seed));
	return seed;
}

#endif

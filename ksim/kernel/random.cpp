/* get_random_bytes(): a lock-free splitmix64 stream that the host may seed. */
#include <atomic>
#include <string.h>

#include <ksim/boot.h>
#include <linux/random.h>

namespace
{

// Produces pseudo-random bytes from one shared counter; next() steps it atomically and mixes the
// result, so the same seed and order of calls repeat the stream.
std::atomic<unsigned long long> state{0x9e3779b97f4a7c15ULL * 0x5eed};

unsigned long long next(void)
{
	// fetch_add() returns the old value, hence the second addition.
	unsigned long long z = state.fetch_add(0x9e3779b97f4a7c15ULL) + 0x9e3779b97f4a7c15ULL;
	z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
	z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
	return z ^ (z >> 31);
}

} // namespace

extern "C" {

void get_random_bytes(void *buf, int nbytes)
{
	unsigned char *p = (unsigned char *)buf;
	while (nbytes > 0) {
		unsigned long long v = next();
		// 20 bytes take three draws: 8, 8 and 4, the last draw's rest being discarded.
		int n = nbytes < 8 ? nbytes : 8;
		memcpy(p, &v, (size_t)n);
		p += n;
		nbytes -= n;
	}
}

u32 random32(void)
{
	return (u32)(next() >> 32);
}

void ksim_random_seed(unsigned long long seed)
{
	state.store(seed);
}

} // extern "C"

/*
 * Fault rules that count and draw: after N matching bios, a limited number
 * of failures, a chance per bio that repeats with its seed, and rules that
 * let a bio pass on to the next one.
 */
#include "dev_test_util.h"

#include <string>
#include <vector>

namespace
{

/* Reads sectors 0..n-1 one by one; the pattern of failures as "x" and ".". */
std::string read_each(int n)
{
	std::string seen;
	char buf[512];
	int fd = ksim_open("/dev/sda", KSIM_O_RDONLY);
	for (int i = 0; i < n; i++)
		seen += ksim_pread(fd, buf, sizeof(buf), (int64_t)i * 512) == 512 ? '.' : 'x';
	ksim_close(fd);
	return seen;
}

TEST_F(DevTest, FaultRulesCountDrawAndRetire)
{
	ASSERT_EQ(0, ksim_disk_create("sda", 1000));
	struct {
		const char *what;
		std::vector<ksim_disk_fault> rules;
		const char *seen;
	} cases[] = {
	    {"after 3, twice",
	     {{0, 1000, KSIM_IO_READ, -EIO, 3, 2, KSIM_FAULT_ALWAYS, 1}},
	     "...xx....."},
	    {"only its range counts",
	     {{4, 2, KSIM_IO_READ, -EIO, 1, 0, KSIM_FAULT_ALWAYS, 1}},
	     ".....x...."},
	    {"writes only",
	     {{0, 1000, KSIM_IO_WRITE, -EIO, 0, 0, KSIM_FAULT_ALWAYS, 1}},
	     ".........."},
	    {"a retired rule hands on to the next, which counts from the bios it sees",
	     {{0, 1000, KSIM_IO_READ, -EIO, 0, 1, KSIM_FAULT_ALWAYS, 1},
	      {0, 1000, KSIM_IO_READ, -EIO, 4, 1, KSIM_FAULT_ALWAYS, 1}},
	     "x....x...."},
	    {"never", {{0, 1000, KSIM_IO_RW, -EIO, 0, 0, 0, 1}}, ".........."},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		for (const ksim_disk_fault &r : c.rules)
			ASSERT_EQ(0, ksim_disk_add_fault("sda", &r));
		EXPECT_EQ(c.seen, read_each(10));
		ASSERT_EQ(0, ksim_disk_clear_faults("sda"));
	}

	/* A chance: about half fail, the same ones for the same seed, others for another. */
	ksim_disk_fault half = {0, 1000, KSIM_IO_READ, -EIO, 0, 0, KSIM_FAULT_ALWAYS / 2, 42};
	ASSERT_EQ(0, ksim_disk_add_fault("sda", &half));
	std::string a = read_each(1000);
	ASSERT_EQ(0, ksim_disk_clear_faults("sda"));
	ASSERT_EQ(0, ksim_disk_add_fault("sda", &half));
	EXPECT_EQ(a, read_each(1000));
	ASSERT_EQ(0, ksim_disk_clear_faults("sda"));
	half.seed = 43;
	ASSERT_EQ(0, ksim_disk_add_fault("sda", &half));
	EXPECT_NE(a, read_each(1000));
	ASSERT_EQ(0, ksim_disk_clear_faults("sda"));
	long failed = std::count(a.begin(), a.end(), 'x');
	EXPECT_GT(failed, 400);
	EXPECT_LT(failed, 600);

	ksim_disk_fault bad = {0, 8, KSIM_IO_READ, -EIO, 0, 0, KSIM_FAULT_ALWAYS + 1, 1};
	EXPECT_EQ(-EINVAL, ksim_disk_add_fault("sda", &bad));
	bad = {UINT64_MAX, 8, KSIM_IO_READ, -EIO, 0, 0, KSIM_FAULT_ALWAYS, 1};
	EXPECT_EQ(-EINVAL, ksim_disk_add_fault("sda", &bad));
}

} // namespace

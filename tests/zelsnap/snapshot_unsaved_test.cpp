// Chunks a snapshot could not save: a failed read of the original before its
// write, or a failed write of the copy to the COW device. The write to the
// original always goes down; the snapshot never serves such a chunk as if it
// held the creation image.
#include "snap_fixture.h"

#include <linux/errno.h>

namespace
{

class UnsavedTest : public SnapshotTest
{
      protected:
	void SetUp() override
	{
		SnapshotTest::SetUp();
		if (HasFatalFailure())
			return;
		// a small cache, so that other chunks cycle through it
		ASSERT_EQ(unload(), 0);
		ASSERT_NO_FATAL_FAILURE(load_ok({"cache_size_limit=32"}));
		ASSERT_EQ(create_snap("snap", "s1", "/dev/sda1", "/dev/sdb"), 0);
	}

	// Overwrites chunks [c, c + n) of sda1 through the original device; the data written.
	std::vector<uint8_t> write_chunks(uint64_t c, size_t n, uint64_t seed)
	{
		std::vector<uint8_t> d = zs_random_bytes(4096 * n, seed);
		EXPECT_EQ(zs_write_dev("/dev/sda1", c * 8, d.data(), d.size()), 0)
		    << "a write to the original must go down";
		std::vector<uint8_t> landed(d.size());
		EXPECT_EQ(ksim_disk_peek("sda1", c * 8, landed.data(), landed.size()), 0);
		EXPECT_EQ(landed, d) << "the write landed";
		return d;
	}

	// A read of chunks [c, c + n) of the snapshot: 0 with the creation image, or -errno.
	int read_snap(uint64_t c, size_t n)
	{
		std::vector<uint8_t> buf(4096 * n);
		int r = zs_read_dev("/dev/mapper/snap", c * 8, buf.data(), buf.size());
		if (r == 0) {
			EXPECT_EQ(buf, pre1(c * 8, buf.size())) << "chunks " << c << "+" << n;
		}
		return r;
	}

	std::string lost_line(uint64_t c)
	{
		char line[128];
		snprintf(line, sizeof(line), "<3>zelsnap: s1: chunk=%llx was not saved, read fails",
			 (unsigned long long)c);
		return line;
	}
};

TEST_F(UnsavedTest, FailedPreReadLeavesTheChunkUnreadableAndTheRestIntact)
{
	// chunk 3 of a write of chunks 2..4 cannot be read before it is overwritten
	ASSERT_EQ(ksim_disk_fail("sda1", 3 * 8, 8, KSIM_IO_READ, -EIO), 0);
	mark();
	write_chunks(2, 3, 7);
	ASSERT_NO_FATAL_FAILURE(quiesce());
	EXPECT_TRUE(has_line("<4>zelsnap: I/O error found while reading original.  s1 might be "
			     "damaged"));
	ASSERT_EQ(ksim_disk_clear_faults("sda1"), 0);

	EXPECT_EQ(read_snap(2, 1), 0);
	EXPECT_EQ(read_snap(4, 1), 0);
	EXPECT_EQ(read_snap(5, 1), 0); // never written
	mark();
	EXPECT_EQ(read_snap(3, 1), -EIO);
	EXPECT_EQ(count(lost_line(3)), 1) << log();
	mark();
	EXPECT_EQ(read_snap(0, 8), -EIO) << "a read that touches the chunk fails whole";
	EXPECT_EQ(count(lost_line(3)), 1);
	EXPECT_EQ(count("was not saved"), 1);

	// Not copied again from the changed data by a later write.
	ksim_io_stats before = stats("sdb");
	write_chunks(3, 1, 8);
	ASSERT_NO_FATAL_FAILURE(quiesce());
	EXPECT_EQ(stats("sdb").write_bios, before.write_bios);
	EXPECT_EQ(read_snap(3, 1), -EIO);
	EXPECT_EQ(read_snap(2, 1), 0);

	EXPECT_EQ(param("emergency_stop"), "0");
	ASSERT_NO_FATAL_FAILURE(quiesce());
	EXPECT_EQ(remove_dm("snap"), 0);
	EXPECT_EQ(create_snap("again", "s2", "/dev/sda1", "/dev/sdb"), 0);
}

TEST_F(UnsavedTest, EveryUnsavedChunkOfAReadIsNamed)
{
	ASSERT_EQ(ksim_disk_fail("sda1", 8 * 8, 8, KSIM_IO_READ, -EIO), 0);
	ASSERT_EQ(ksim_disk_fail("sda1", 10 * 8, 8, KSIM_IO_READ, -EIO), 0);
	write_chunks(8, 3, 9);
	ASSERT_NO_FATAL_FAILURE(quiesce());
	ASSERT_EQ(ksim_disk_clear_faults("sda1"), 0);
	mark();
	EXPECT_EQ(read_snap(8, 3), -EIO);
	EXPECT_EQ(count(lost_line(8)), 1);
	EXPECT_EQ(count(lost_line(10)), 1);
	EXPECT_EQ(count("was not saved"), 2);
	EXPECT_EQ(read_snap(9, 1), 0);

	// Many of them, lost in no particular order.
	for (uint64_t c = 40; c < 80; c += 2)
		ASSERT_EQ(ksim_disk_fail("sda1", c * 8, 8, KSIM_IO_READ, -EIO), 0);
	for (uint64_t i = 0; i < 40; i++)
		write_chunks(40 + (i * 7) % 40, 1, i);
	ASSERT_NO_FATAL_FAILURE(quiesce());
	ASSERT_EQ(ksim_disk_clear_faults("sda1"), 0);
	for (uint64_t c = 40; c < 80; c++)
		EXPECT_EQ(read_snap(c, 1), c % 2 ? 0 : -EIO) << c;
	EXPECT_EQ(param("emergency_stop"), "0");
}

// A copy whose write to the COW device failed stays in memory while the
// snapshot lives, and is served from there, also once the cache has been
// cycled through by other chunks.
TEST_F(UnsavedTest, FailedCowWriteIsServedFromMemory)
{
	ASSERT_EQ(ksim_disk_fail("sdb", 3 * 8, 8, KSIM_IO_WRITE, -EIO), 0);
	write_chunks(3, 1, 10);
	ASSERT_NO_FATAL_FAILURE(quiesce());
	EXPECT_EQ(read_snap(3, 1), 0);
	for (uint64_t c = 16; c < 16 + 3 * 64; c += 3)
		write_chunks(c, 2, c);
	ASSERT_NO_FATAL_FAILURE(quiesce());
	for (uint64_t c = 16; c < 16 + 3 * 64; c += 3)
		ASSERT_EQ(read_snap(c, 3), 0);
	// the cache was cycled: the first saved chunks come from the COW device again
	ksim_io_stats before = stats("sdb");
	ASSERT_EQ(read_snap(16, 2), 0);
	EXPECT_GT(stats("sdb").read_bios, before.read_bios) << "chunk 16 is still cached";
	// the COW device never got chunk 3: the creation image can only come from memory
	std::vector<uint8_t> on_cow(4096);
	ASSERT_EQ(ksim_disk_peek("sdb", 3 * 8, on_cow.data(), on_cow.size()), 0);
	ASSERT_NE(on_cow, pre1(3 * 8, 4096));
	EXPECT_EQ(read_snap(3, 1), 0) << "the copy is kept in memory";
}

} // namespace

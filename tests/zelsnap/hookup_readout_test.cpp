// Bitmap read-out: the byte stream of a hookup's bitmap, page by page, its position
// rules and its failures.
#include <algorithm>
#include <cstring>
#include <set>
#include <string>

#include "hookup_fixture.h"

#include <ksim/disk.h>
#include <linux/bitops.h>
#include <linux/errno.h>

namespace
{

// The copy function handed to read_bitmap: plain memory, or a refusal.
int copy_error = 0;
int copy_calls = 0;
ssize_t test_copy(char *dst, const char *src, size_t count)
{
	copy_calls++;
	if (copy_error)
		return copy_error;
	memcpy(dst, src, count);
	return (ssize_t)count;
}

class HookupReadoutTest : public HookupTest
{
      protected:
	void SetUp() override
	{
		HookupTest::SetUp();
		copy_error = 0;
		copy_calls = 0;
	}

	void load()
	{
		ASSERT_NO_FATAL_FAILURE(load_hookups());
		read_bitmap = ZS_SYM(read_bitmap);
	}

	// One call: its result, with the bytes it delivered appended to out.
	ssize_t read_once(const char *name, size_t count, loff_t *pos, std::vector<uint8_t> *out)
	{
		std::vector<char> buf(count + 1, 0x5a);
		ssize_t r = read_bitmap(name, buf.data(), count, pos, test_copy);
		if (r > 0 && out)
			out->insert(out->end(), buf.begin(), buf.begin() + r);
		return r;
	}

	// The whole stream from position 0, read in calls of count bytes.
	std::vector<uint8_t> read_all(const char *name, size_t count = 65536)
	{
		std::vector<uint8_t> out;
		loff_t pos = 0;
		for (;;) {
			ssize_t r = read_once(name, count, &pos, &out);
			EXPECT_GE(r, 0) << name;
			if (r <= 0)
				break;
			EXPECT_EQ((size_t)pos, out.size());
		}
		return out;
	}

	// The stream a set of marked chunks gives for a device of `chunks` chunks.
	static std::vector<uint8_t> stream_of(uint64_t chunks, const std::set<uint64_t> &marked)
	{
		std::vector<uint8_t> s((chunks + 7) / 8, 0);
		for (uint64_t k : marked)
			s[k / 8] |= (uint8_t)(1u << (k % 8));
		return s;
	}

	decltype(&::read_bitmap) read_bitmap = nullptr;
};

TEST_F(HookupReadoutTest, SnapshotStreamIsTheChunksCopiedOnWrite)
{
	// sizes that are not a multiple of 8 chunks: 1 chunk, 9 chunks (65 sectors), 77 chunks
	struct {
		uint64_t sectors;
		size_t length;
		std::set<uint64_t> writes;
	} cases[] = {
	    {8, 1, {0}},
	    {65, 2, {0, 3, 8}},
	    {613, 10, {1, 7, 8, 40, 76}},
	};
	ASSERT_NO_FATAL_FAILURE(load());
	int n = 0;
	for (auto &c : cases) {
		SCOPED_TRACE(c.sectors);
		std::string orig = "sd" + std::string(1, (char)('d' + 2 * n));
		std::string cow = "sd" + std::string(1, (char)('e' + 2 * n));
		std::string name = "snap" + std::to_string(n++);
		ASSERT_NO_FATAL_FAILURE(make_disks({
		    {orig, c.sectors},
		    {cow, c.sectors + 64},
		}));
		hookup_device *snap;
		ASSERT_EQ(add_snapshot(name.c_str(), ("/dev/" + orig).c_str(),
				       ("/dev/" + cow).c_str(), &snap),
			  0);
		EXPECT_EQ(read_all(name.c_str()), std::vector<uint8_t>(c.length, 0));
		for (uint64_t k : c.writes)
			dev_write(orig.c_str(), k * 8, zs_pattern(512, (uint8_t)k));
		uint64_t chunks = (c.sectors + 7) / 8;
		EXPECT_EQ(read_all(name.c_str()), stream_of(chunks, c.writes));
		// byte by byte gives the same stream
		EXPECT_EQ(read_all(name.c_str(), 1), stream_of(chunks, c.writes));
	}
}

TEST_F(HookupReadoutTest, OnePageAtMostAndThePositionRules)
{
	// 2 bitmap pages and a bit: 32640 * 2 + 20 chunks, stream of 8163 bytes
	const uint64_t chunks = 32640ULL * 2 + 20, sectors = chunks * 8 - 3;
	ASSERT_NO_FATAL_FAILURE(make_disks({
	    {"sda", sectors},
	    {"sdb", sectors + 64},
	}));
	ASSERT_NO_FATAL_FAILURE(load());
	hookup_device *snap;
	ASSERT_EQ(add_snapshot("s", "/dev/sda", "/dev/sdb", &snap), 0);
	std::set<uint64_t> writes = {0, 32639, 32640, 32641, 65279, 65280, chunks - 1};
	for (uint64_t k : writes)
		dev_write("sda", k * 8, zs_pattern(512, 1));

	struct {
		loff_t pos;
		size_t count;
		ssize_t result;
	} cases[] = {
	    {0, 10000, 4080}, {4079, 10000, 1}, {4080, 4080, 4080}, {4080, 5, 5}, {8160, 10000, 3},
	    {8162, 1, 1},     {8163, 10, 0},	{9000, 10, 0},	    {100, 0, 0},  {-1, 10, 0},
	};
	std::vector<uint8_t> want = stream_of(chunks, writes);
	ASSERT_EQ(want.size(), 8163u);
	for (auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.pos << " " << c.count);
		loff_t pos = c.pos;
		std::vector<uint8_t> got;
		EXPECT_EQ(read_once("S", c.count, &pos, &got),
			  c.result); // names match without case
		EXPECT_EQ(pos, c.pos + (c.result > 0 ? c.result : 0));
		if (c.result > 0) {
			EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin() + c.pos));
		}
	}
	EXPECT_EQ(read_all("s"), want);
	EXPECT_EQ(read_all("s", 4000), want);
}

TEST_F(HookupReadoutTest, NamesThatReadNothing)
{
	ASSERT_NO_FATAL_FAILURE(make_disks({
	    {"sda", 64},
	    {"sdb", 128},
	}));
	ASSERT_NO_FATAL_FAILURE(load());
	hookup_device *snap;
	ASSERT_EQ(add_snapshot("s", "/dev/sda", "/dev/sdb", &snap), 0);
	for (const char *name : {(const char *)nullptr, "", " s", "\ts", "other", "s "}) {
		SCOPED_TRACE(name ? name : "(null)");
		loff_t pos = 0;
		EXPECT_EQ(read_once(name, 100, &pos, nullptr), 0);
		EXPECT_EQ(pos, 0);
	}
	EXPECT_EQ(copy_calls, 0);
	EXPECT_EQ(read_all("s").size(), 1u);
}

TEST_F(HookupReadoutTest, NewestHookupOfTheNameIsRead)
{
	ASSERT_NO_FATAL_FAILURE(make_disks({
	    {"sda", 64},
	    {"sdb", 128},
	    {"sdc", 1024},
	    {"sdd", 640},
	}));
	ASSERT_NO_FATAL_FAILURE(load());
	ASSERT_NO_FATAL_FAILURE(open_bitmap("/dev/sdc"));
	hookup_device *tr, *snap;
	ASSERT_EQ(add_tracker("Same", "/dev/sdd", 8, "11111111-2222-3333-4444-555555555555", &tr),
		  0);
	ASSERT_EQ(add_snapshot("same", "/dev/sda", "/dev/sdb", &snap), 0);
	dev_write("sda", 16, zs_pattern(512, 2));
	EXPECT_EQ(read_all("SAME"), std::vector<uint8_t>{0x04}); // the snapshot's 8 chunks
}

TEST_F(HookupReadoutTest, MemoryOnlyPagesReadAsZerosWithoutDeviceIo)
{
	ASSERT_NO_FATAL_FAILURE(make_disks({
	    {"sda", 640},
	    {"sdb", 1024},
	}));
	ASSERT_NO_FATAL_FAILURE(load());
	// garbage where the COW bitmap lies: memory-only pages never read it
	poke("sdb", 640, std::vector<uint8_t>(4096, 0xff));
	hookup_device *snap;
	ASSERT_EQ(add_snapshot("s", "/dev/sda", "/dev/sdb", &snap), 0);
	uint64_t reads = read_bios("sdb");
	EXPECT_EQ(read_all("s"), std::vector<uint8_t>(10, 0));
	EXPECT_EQ(read_bios("sdb"), reads);
	// the page stays the snapshot's own, zero, memory-only page
	io_pos pos;
	m.qxs_setpos(snap->cow, 640, &pos);
	qxs_cache *c = m.qxs_find_iocache(&pos);
	ASSERT_NE(c, nullptr);
	EXPECT_TRUE(test_bit(CACHE_ON_MEMORY_BIT, &c->flags));
	dev_write("sda", 8 * 9, zs_pattern(512, 3));
	EXPECT_EQ(read_all("s"), stream_of(80, {9}));
	EXPECT_EQ(vars()->emergency_stop, 0);

	// without memory-only bitmaps the page is the device's
	ASSERT_NO_FATAL_FAILURE(unhook_all());
	ASSERT_EQ(set_param("on_memory_bitmap", "0"), 0);
	std::vector<uint8_t> page(4096, 0);
	page[16] = 0x81;
	poke("sdb", 640, page);
	ASSERT_EQ(add_snapshot("d", "/dev/sda", "/dev/sdb", &snap), 0);
	std::vector<uint8_t> want(10, 0);
	want[0] = 0x81;
	EXPECT_EQ(read_all("d"), want);
}

TEST_F(HookupReadoutTest, FailuresLeaveThePositionAndReportTheirError)
{
	const uint64_t sectors = 32640ULL * 8 + 8; // two bitmap pages
	ASSERT_NO_FATAL_FAILURE(make_disks({
	    {"sda", sectors},
	    {"sdb", sectors + 16},
	}));
	ASSERT_NO_FATAL_FAILURE(load());
	ASSERT_EQ(set_param("on_memory_bitmap", "0"), 0);
	hookup_device *snap;
	ASSERT_EQ(add_snapshot("s", "/dev/sda", "/dev/sdb", &snap), 0);
	std::vector<uint8_t> page(4096, 0);
	page[16] = 0x01;
	page[17] = 0x80;
	poke("sdb", sectors, page);
	ASSERT_EQ(sectors % 8, 0u);
	loff_t pos = 1;
	std::vector<uint8_t> got;

	// the copy fails: its error, and the next read delivers the same bytes
	copy_error = -EFAULT;
	EXPECT_EQ(read_once("s", 4, &pos, &got), -EFAULT);
	EXPECT_EQ(pos, 1);
	copy_error = 0;
	EXPECT_EQ(read_once("s", 4, &pos, &got), 4);
	EXPECT_EQ(got, (std::vector<uint8_t>{0x80, 0, 0, 0}));

	// the page's read fails: its error; no emergency stop
	ksim_disk_fail("sdb", sectors + 8, 8, KSIM_IO_READ, -EIO);
	pos = 4080;
	EXPECT_EQ(read_once("s", 10, &pos, &got), -EIO);
	EXPECT_EQ(pos, 4080);
	ksim_disk_clear_faults("sdb");

	// page 1 lies past the end of a COW device that is too small: no cache entry
	ASSERT_NO_FATAL_FAILURE(unhook_all());
	ASSERT_EQ(ksim_disk_create("sdc", sectors + 8), 0);
	ASSERT_EQ(add_snapshot("t", "/dev/sda", "/dev/sdc", &snap), 0);
	pos = 4080;
	EXPECT_EQ(read_once("t", 10, &pos, &got), -ENOMEM);
	EXPECT_EQ(pos, 4080);
	pos = 0;
	EXPECT_EQ(read_once("t", 10, &pos, &got), 10);

	// no memory at all
	ASSERT_EQ(set_param("ei_kmalloc_rate", "100"), 0);
	ASSERT_EQ(set_param("ei_kmalloc_enabled", "1"), 0);
	pos = 0;
	ssize_t r = read_once("t", 10, &pos, &got);
	ASSERT_EQ(set_param("ei_kmalloc_enabled", "0"), 0);
	EXPECT_EQ(r, -ENOMEM);
	EXPECT_EQ(pos, 0);
	EXPECT_EQ(vars()->emergency_stop, 0);
}

} // namespace

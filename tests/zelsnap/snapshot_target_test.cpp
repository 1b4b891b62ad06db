// The snapshot target: registration, the table line and the constructor's checks in
// their order, unwinding, the destructor, merge and device iteration, and the
// snapshot listings.
#include "snap_fixture.h"

#include <algorithm>

#include <atomic>
#include <chrono>
#include <thread>

#include <ksim/faults.h>
#include <ksim/memory.h>
#include <linux/blkdev.h>
#include <linux/device-mapper.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/rwsem.h>
#include <linux/version.h>

#include "snapshot/snap-int.h"

namespace
{

class TargetTest : public SnapshotTest
{
      protected:
	// Nothing the constructor opened is still open.
	void expect_closed(const char *what)
	{
		for (const char *d : {"sda", "sda1", "sda2", "sdb", "sdc", "sdd"})
			EXPECT_EQ(openers(d), 0) << what << ": " << d;
	}

	// A snapshot s of orig on cow is refused with -EINVAL and line; sde and sdg stay closed.
	void expect_refused(const std::string &orig, const std::string &cow, const char *line)
	{
		SCOPED_TRACE(orig + " on " + cow);
		mark();
		EXPECT_EQ(create_snap("snap", "s", orig, cow), -EINVAL);
		EXPECT_TRUE(has_line(std::string("<3>zelsnap: ") + line)) << log();
		EXPECT_EQ(snapshot("s"), nullptr);
		for (const char *d : {"sde", "sdg"})
			EXPECT_EQ(openers(d), 0) << d;
	}

	long module_objects()
	{
		struct ksim_mem_counts c {
		};
		EXPECT_EQ(ksim_module_mem_counts(ZS_MODULE, &c), 0);
		return c.objects;
	}
};

TEST_F(TargetTest, RegistersItsTargetAndUnregistersAtUnload)
{
	auto *t = ZS_SYM(qxsnap_target);
	EXPECT_STREQ(t->name, "zelsnap");
	// the release's own version: 1.0.2, or the older release a build is for
	EXPECT_EQ(t->version[0], 1u);
	EXPECT_EQ(t->version[1], 0u);
	EXPECT_EQ(t->version[2], (unsigned int)(ZELSNAP_RELEASE_CODE & 0xff));
	EXPECT_EQ(t->status, nullptr);
	EXPECT_EQ(t->end_io, nullptr);
	EXPECT_TRUE(logged_in_order({"<6>zelsnap: initializing snapshot...",
				     "<6>zelsnap: Initializing qxsnap device mapper",
				     "<6>zelsnap: module loaded"}));

	// while a table uses the target the module is held
	ASSERT_EQ(create_snap("snap", "s1", "/dev/sda1", "/dev/sdb"), 0);
	EXPECT_EQ(unload(), -EBUSY);
	ASSERT_EQ(remove_dm("snap"), 0);
	mark();
	ASSERT_EQ(unload(), 0);
	EXPECT_TRUE(logged_in_order({"<6>zelsnap: terminating snapshot...",
				     "<6>zelsnap: qxsnap device mapper terminated",
				     "<6>zelsnap: module unloaded"}));
}

TEST_F(TargetTest, RefusedRegistrationFailsTheLoad)
{
	ASSERT_EQ(unload(), 0);
	// another target of the same name already exists
	static struct target_type other = {};
	other.name = "zelsnap";
	other.version[0] = 9;
	other.ctr = [](struct dm_target *, unsigned int, char **) { return -EINVAL; };
	other.map = [](struct dm_target *, struct bio *, union map_info *) { return -EIO; };
	ASSERT_EQ(dm_register_target(&other), 0);
	mark();
	EXPECT_EQ(load(), -EEXIST);
	dm_unregister_target(&other);
	EXPECT_TRUE(has_line("<3>zelsnap: qxsnap target register failed -17"));
	EXPECT_EQ(count("initialization failed (17)"), 1);
	zs_expect_clean(base_, "after the failed load");
}

TEST_F(TargetTest, ArgumentCountIsCheckedFirst)
{
	for (const char *args : {"s1 /dev/sda1", "s1 /dev/sda1 /dev/sdb 0 x"}) {
		mark();
		std::string table = std::string("0 8192 zelsnap ") + args;
		EXPECT_EQ(create("snap", table), -EINVAL) << args;
		int n = args == std::string("s1 /dev/sda1") ? 2 : 5;
		EXPECT_TRUE(has_line("<3>zelsnap: invalid argument count=" + std::to_string(n)))
		    << log();
		EXPECT_EQ(count("opening"), 0) << "nothing is opened";
		EXPECT_TRUE(logged_in_order({"<6>zelsnap: constructing qxsnap"}));
	}
}

TEST_F(TargetTest, EmergencyStopRefusesEveryTable)
{
	vars()->emergency_stop = 1;
	EXPECT_EQ(create_snap("snap", "s1", "/dev/sda1", "/dev/sdb"), -EIO);
	EXPECT_TRUE(has_line("<3>zelsnap: operation blocked"));
	EXPECT_EQ(count("opening"), 0);
	// before the argument count too
	EXPECT_EQ(create("snap", "0 8192 zelsnap s1"), -EIO);
	EXPECT_EQ(count("invalid argument count"), 0);
}

TEST_F(TargetTest, FailedOpensCloseWhatWasOpened)
{
	struct Case {
		const char *orig, *cow;
		int err;
		bool cow_opened;
	} cases[] = {
	    {"/dev/nosuch", "/dev/sdb", -ENOENT, false},
	    {"/dev/sda1", "/dev/nosuch", -ENOENT, true},
	};
	for (const Case &c : cases) {
		mark();
		EXPECT_EQ(create("snap", zs_snap_table(8192, "s1", c.orig, c.cow)), c.err)
		    << c.orig << " " << c.cow;
		EXPECT_TRUE(has_line("<3>zelsnap: qxs_open failed")) << log();
		EXPECT_EQ(count("for cow backing device") == 1, c.cow_opened) << log();
		expect_closed(c.orig);
	}

	// a device that is not a block device at all
	mark();
	EXPECT_NE(create("snap", zs_snap_table(8192, "s1", "/dev/sda1", "/sys")), 0);
	expect_closed("/sys as cow");
}

TEST_F(TargetTest, InvalidUuidClosesBothDevices)
{
	EXPECT_EQ(create_snap("snap", "s1", "/dev/sda1", "/dev/sdb", "0"), -EINVAL);
	EXPECT_TRUE(logged_in_order({"<6>zelsnap: opening /dev/sda1 for original device",
				     "<6>zelsnap: opening /dev/sdb for cow backing device",
				     "<3>zelsnap: invalid uuid 0"}));
	expect_closed("invalid uuid");

	// a valid uuid in either case; without a tracker nothing is switched or reported
	set_cmd_error("untouched");
	ASSERT_EQ(create_snap("snap", "s1", "/dev/sda1", "/dev/sdb",
			      "0123ABCD-89ab-CDEF-0123-456789abcdef"),
		  0);
	EXPECT_EQ(cmd_error(), "untouched");
	EXPECT_NE(snapshot("s1"), nullptr);
}

// The COW device must hold the mirror of the original (its size rounded up to a
// chunk) and one bitmap page for every started 32640 chunks.
TEST_F(TargetTest, CowSizeRule)
{
	ASSERT_NO_FATAL_FAILURE(make_disks({
	    {"sde", 300000},
	    {"sdf", 300000},
	}));
	struct Case {
		uint64_t orig, needed;
	} cases[] = {
	    {7, 16},
	    {32640 * 8, 32640 * 8 + 8},
	    {32640 * 8 + 1, 32640 * 8 + 8 + 16},
	    {8192, 8192 + 8},
	};
	int partno = 1;
	for (const Case &c : cases) {
		char hex[64];
		ASSERT_EQ(ksim_part_create("sde", partno, 0, c.orig), partno);
		ASSERT_EQ(ksim_part_create("sdf", partno, 0, c.needed - 1), partno);
		std::string orig = "/dev/sde" + std::to_string(partno);
		std::string cow = "/dev/sdf" + std::to_string(partno);

		mark();
		EXPECT_EQ(create_snap("snap", "s", orig, cow), -EINVAL) << c.orig;
		snprintf(hex, sizeof(hex), "%llx sectors requried, but cow has %llx sectors",
			 (unsigned long long)c.needed, (unsigned long long)(c.needed - 1));
		EXPECT_TRUE(
		    has_line(std::string("<3>zelsnap: cow backing device is too small.  ") + hex))
		    << log();
		expect_closed("too small");
		ASSERT_EQ(ksim_disk_remove(("sdf" + std::to_string(partno)).c_str()), 0);

		ASSERT_EQ(ksim_part_create("sdf", partno, 0, c.needed), partno);
		EXPECT_EQ(create_snap("snap", "s", orig, cow), 0) << c.orig;
		struct hookup_device *hk = snapshot("s");
		ASSERT_NE(hk, nullptr);
		EXPECT_EQ(hk->bm_offset, (c.orig + 7) / 8 * 8);
		ASSERT_EQ(remove_dm("snap"), 0);
		ASSERT_EQ(ksim_disk_remove(orig.substr(5).c_str()), 0);
		ASSERT_EQ(ksim_disk_remove(cow.substr(5).c_str()), 0);
		partno++;
	}
}

TEST_F(TargetTest, SameDeviceAsOriginalAndCowIsTooSmall)
{
	EXPECT_EQ(create_snap("snap", "s1", "/dev/sda1", "/dev/sda1"), -EINVAL);
	EXPECT_EQ(count("cow backing device is too small."), 1) << log();
	expect_closed("same device");
}

// Every series refuses a table longer than the original: device-mapper checks it
// where it can, the constructor where it cannot. Nothing of it reaches the devices.
TEST_F(TargetTest, TableLongerThanTheOriginalIsRefused)
{
	for (uint64_t extra : {1, 8, 4096}) {
		SCOPED_TRACE("extra " + std::to_string(extra));
		mark();
		EXPECT_NE(create("snap", zs_snap_table(kPartSectors + extra, "s1", "/dev/sda1",
						       "/dev/sdb")),
			  0);
		EXPECT_EQ(snapshot("s1"), nullptr);
		expect_closed("long table");
	}
	EXPECT_EQ(ZS_SYM(qxs_vars)->emergency_stop, 0);
	ASSERT_EQ(create("snap", zs_snap_table(kPartSectors, "s1", "/dev/sda1", "/dev/sdb")), 0);
}

// on_memory_bitmap is taken when the snapshot is made and kept for its life: a
// change afterwards neither brings in the COW device's bitmap area (here full of
// garbage) nor writes to it.
TEST_F(TargetTest, MemoryBitmapIsChosenAtCreation)
{
	const uint64_t orig = 32640ULL * 8 + 16; // two bitmap pages
	ASSERT_NO_FATAL_FAILURE(make_disks({
	    {"sde", orig},
	    {"sdf", orig + 16},
	}));
	const uint64_t chunks[] = {0, 1, 32640, 32641};
	std::vector<std::vector<uint8_t>> pre;
	for (uint64_t c : chunks) {
		pre.push_back(zs_random_bytes(4096, 5 + c));
		ASSERT_EQ(ksim_disk_poke("sde", c * 8, pre.back().data(), 4096), 0);
	}
	const std::vector<uint8_t> garbage = zs_random_bytes(16 * 512, 6);
	ASSERT_EQ(ksim_disk_poke("sdf", orig, garbage.data(), garbage.size()), 0);

	ASSERT_EQ(create("snap", zs_snap_table(orig, "s1", "/dev/sde", "/dev/sdf")), 0);
	ASSERT_EQ(set_param("on_memory_bitmap", "0"), 0);
	// a write to each page's first chunk, then reads of chunks never written
	for (uint64_t c : {0ULL, 32640ULL}) {
		std::vector<uint8_t> d = zs_random_bytes(4096, 7 + c);
		ASSERT_EQ(zs_write_dev("/dev/sde", c * 8, d.data(), d.size()), 0);
	}
	quiesce();
	for (size_t i = 0; i < 4; i++) {
		SCOPED_TRACE("chunk " + std::to_string(chunks[i]));
		EXPECT_EQ(dev_read("/dev/mapper/snap", chunks[i] * 8, 4096), pre[i]);
	}
	EXPECT_EQ(ZS_SYM(qxs_vars)->emergency_stop, 0) << log();
	std::vector<uint8_t> area(16 * 512);
	ASSERT_EQ(ksim_disk_peek("sdf", orig, area.data(), area.size()), 0);
	EXPECT_EQ(area, garbage) << "the bitmap area is left alone";
	ASSERT_EQ(remove_dm("snap"), 0);
	ASSERT_EQ(set_param("on_memory_bitmap", "1"), 0);
}

TEST_F(TargetTest, NamesOfMoreThan255CharactersAreRefused)
{
	std::string name255(255, 'n'), name256(256, 'n');
	EXPECT_EQ(create_snap("snap", name256, "/dev/sda1", "/dev/sdb"), -EINVAL);
	EXPECT_TRUE(has_line("<3>zelsnap: snapshot name too long"));
	EXPECT_EQ(count("opening"), 0);
	expect_closed("long name");

	ASSERT_EQ(create_snap("snap", name255, "/dev/sda1", "/dev/sdb"), 0);
	auto info = ZS_SYM(qxs_snapshot_info);
	info(name255.c_str());
	EXPECT_EQ(cmd_error(), "0\n/dev/sda1\n/dev/sdb\n");
}

TEST_F(TargetTest, SecondSnapshotOfOneDeviceIsRefused)
{
	ASSERT_EQ(create_snap("snap", "s1", "/dev/sda1", "/dev/sdb"), 0);
	mark();
	EXPECT_EQ(create_snap("snap2", "s2", "/dev/sda1", "/dev/sdc"), -EINVAL);
	EXPECT_TRUE(has_line("<3>zelsnap: multiple snapshots on the same device"));
	EXPECT_EQ(openers("sdc"), 0);
	EXPECT_EQ(openers("sda1"), 1);
}

// One write may meet only one snapshot: a partition and its whole disk cannot both
// have one, in either order; two partitions of one disk can.
TEST_F(TargetTest, OverlappingOriginalsAreRefused)
{
	struct Case {
		const char *first, *second;
		bool refused;
	} cases[] = {
	    {"/dev/sda1", "/dev/sda", true},
	    {"/dev/sda", "/dev/sda2", true},
	    {"/dev/sda1", "/dev/sda2", false},
	};
	for (const Case &c : cases) {
		ASSERT_EQ(create_snap("one", "one", c.first, "/dev/sdc"), 0) << c.first;
		mark();
		int r = create_snap("two", "two", c.second, "/dev/sdd");
		if (c.refused) {
			EXPECT_EQ(r, -EINVAL) << c.first << " then " << c.second;
			EXPECT_TRUE(has_line("<3>zelsnap: multiple snapshots on the same device"));
			EXPECT_EQ(openers("sdd"), 0);
		} else {
			EXPECT_EQ(r, 0) << c.first << " then " << c.second;
			ASSERT_EQ(remove_dm("two"), 0);
		}
		ASSERT_EQ(remove_dm("one"), 0);
		expect_closed("after the pair");
	}
}

// A COW device shares no sector with its original, with another COW device, or with
// a snapshot's original, and no original is another snapshot's COW device.
TEST_F(TargetTest, CowDevicesInUseAreRefused)
{
	ASSERT_NO_FATAL_FAILURE(make_disks({
	    {"sde", 65536},
	    {"sdg", 4096},
	}));
	ASSERT_EQ(create_snap("base", "base", "/dev/sda2", "/dev/sdb"), 0);
	struct Case {
		const char *orig, *cow;
	} cases[] = {
	    {"/dev/sda1", "/dev/sda"}, // the original's own disk
	    {"/dev/sda1", "/dev/sdb"}, // the COW device of "base"
	    {"/dev/sdg", "/dev/sda2"}, // the original of "base"
	    {"/dev/sdb", "/dev/sde"},  // the original is the COW device of "base"
	};
	for (const Case &c : cases) {
		mark();
		EXPECT_EQ(create_snap("snap", "s", c.orig, c.cow), -EINVAL)
		    << c.orig << " on " << c.cow;
		EXPECT_TRUE(has_line("<3>zelsnap: cow backing device overlaps a device in use"))
		    << log();
		for (const char *d : {"sdc", "sde", "sdg", "sda1"})
			EXPECT_EQ(openers(d), 0) << d;
	}
	EXPECT_EQ(create_snap("snap", "s", "/dev/sda1", "/dev/sdc"), 0);
}

// A snapshot device's reads are served on this driver's workers: a snapshot on top of
// one (as its original or its COW device) would wait for itself there, and so would a
// snapshot of another snapshot's COW device, whose writes come from those workers.
TEST_F(TargetTest, DevicesServedByTheDriversWorkersAreRefused)
{
	ASSERT_NO_FATAL_FAILURE(make_disks({
	    {"sde", 65536},
	    {"sdg", 1024},
	}));
	ASSERT_EQ(create_snap("base", "base", "/dev/sda2", "/dev/sdb"), 0);
	char name[32];
	ASSERT_GT(ksim_dm_devname("base", name, sizeof(name)), 0);
	const std::string base = std::string("/dev/") + name;
	struct Case {
		std::string orig, cow;
		const char *line;
	} cases[] = {
	    {base, "/dev/sde",
	     "a snapshot device cannot be the original or the cow backing device"},
	    {"/dev/sdg", base,
	     "a snapshot device cannot be the original or the cow backing device"},
	    {"/dev/sdb", "/dev/sde", "cow backing device overlaps a device in use"},
	};
	for (const Case &c : cases)
		expect_refused(c.orig, c.cow, c.line);
	// writes to the original of "base" still go through
	std::vector<uint8_t> d = zs_random_bytes(4096, 3);
	ASSERT_EQ(zs_write_dev("/dev/sda2", 0, d.data(), d.size()), 0);
	EXPECT_EQ(dev_read("/dev/sda2", 0, 4096), d);
}

// The same rules hold for what a mapped device stacked on other devices reaches: a
// linear device over a snapshot device is served by the driver's workers as well (a
// write held for its copy-on-write would wait there for a read queued behind it), and
// one over a device in use shares that device's sectors. A stack over free devices is
// a valid original and COW device.
TEST_F(TargetTest, DevicesReachedThroughMappedDevicesAreChecked)
{
	std::string ko = KSIM_TEST_MODULE_KO;
	ko = ko.substr(0, ko.rfind('/')) + "/ksim_dev_test.ko";
	ASSERT_EQ(ksim_insmod(ko.c_str(), 0, nullptr), 0);
	ASSERT_NO_FATAL_FAILURE(make_disks({
	    {"sde", 65536},
	    {"sdg", 1024},
	}));
	ASSERT_EQ(create_snap("base", "base", "/dev/sda2", "/dev/sdb"), 0);
	const std::string lin = std::to_string(kPartSectors) + " testlinear ";
	ASSERT_EQ(create("onsnap", "0 " + lin + "/dev/mapper/base 0"), 0);
	ASSERT_EQ(create("deeper", "0 1024 testlinear /dev/mapper/onsnap 16\n"
				   "1024 1024 testlinear /dev/sdc 0"),
		  0);
	ASSERT_EQ(create("onorig", "0 " + lin + "/dev/sda 0"), 0);
	ASSERT_EQ(create("oncow", "0 " + lin + "/dev/sdb 0"), 0);
	ASSERT_EQ(create("free", "0 " + lin + "/dev/sdd 64"), 0);

	const char *served = "a snapshot device cannot be the original or the cow backing device";
	struct Case {
		const char *orig, *cow, *line;
	} cases[] = {
	    {"/dev/mapper/onsnap", "/dev/sde", served},
	    {"/dev/sdg", "/dev/mapper/onsnap", served},
	    {"/dev/mapper/deeper", "/dev/sde", served},
	    {"/dev/sdg", "/dev/mapper/deeper", served},
	    {"/dev/mapper/onorig", "/dev/sde", "multiple snapshots on the same device"},
	    {"/dev/sdg", "/dev/mapper/onorig", "cow backing device overlaps a device in use"},
	    {"/dev/sdg", "/dev/mapper/oncow", "cow backing device overlaps a device in use"},
	    {"/dev/mapper/oncow", "/dev/sde", "cow backing device overlaps a device in use"},
	};
	for (const Case &c : cases)
		expect_refused(c.orig, c.cow, c.line);

	// a snapshot of a stack over free devices, and one on such a stack
	ASSERT_EQ(create_snap("onfree", "onfree", "/dev/mapper/free", "/dev/sde"), 0);
	ASSERT_EQ(
	    create("freecow", "0 " + std::to_string(kCowSectors / 2) + " testlinear /dev/sdc 0"),
	    0);
	ASSERT_EQ(create_snap("tofree", "tofree", "/dev/sdg", "/dev/mapper/freecow"), 0);
	std::vector<uint8_t> d = zs_random_bytes(4096, 4);
	std::vector<uint8_t> before = dev_read("/dev/mapper/free", 0, 4096);
	ASSERT_EQ(zs_write_dev("/dev/mapper/free", 0, d.data(), d.size()), 0);
	char dev[32];
	ASSERT_GT(ksim_dm_devname("onfree", dev, sizeof(dev)), 0);
	EXPECT_EQ(dev_read(std::string("/dev/") + dev, 0, 4096), before);

	for (const char *dm :
	     {"tofree", "freecow", "onfree", "free", "oncow", "onorig", "deeper", "onsnap", "base"})
		ASSERT_EQ(remove_dm(dm), 0) << dm;
	ASSERT_EQ(ksim_rmmod("ksim_dev_test"), 0);
}

// A table destroyed while work of its snapshot is still in flight keeps its devices
// until it is gone: a table loaded meanwhile on its COW device is refused, and the
// load does not wait for the destroy.
TEST_F(TargetTest, DrainingSnapshotKeepsItsDevices)
{
	ASSERT_EQ(create_snap("old", "old", "/dev/sda1", "/dev/sdb"), 0);
	ASSERT_EQ(ksim_disk_hold("sda", 1), 0);
	std::vector<uint8_t> data = zs_random_bytes(4096, 9);
	std::atomic<int> wr{1};
	std::thread writer([&] { wr = zs_write_dev("/dev/sda1", 16, data.data(), 4096); });
	ASSERT_EQ(ksim_disk_wait_held("sda", 1, 20000), 0);
	std::atomic<int> rm{1};
	std::thread remover([&] { rm = remove_dm("old"); });
	ASSERT_TRUE(wait_for("destructing qxsnap"));
	// the destructor unhooks, then waits for the held write's work
	for (int i = 0; i < 20000 && snapshot("old"); i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	EXPECT_EQ(snapshot("old"), nullptr) << "unhooked, draining";

	mark();
	EXPECT_EQ(create_snap("new", "new", "/dev/sda2", "/dev/sdb"), -EINVAL);
	EXPECT_TRUE(has_line("<3>zelsnap: cow backing device overlaps a device in use")) << log();
	EXPECT_EQ(rm.load(), 1) << "the old table is still draining";

	ASSERT_EQ(ksim_disk_hold("sda", 0), 0);
	remover.join();
	writer.join();
	EXPECT_EQ(rm.load(), 0);
	EXPECT_EQ(wr.load(), 0);
	ASSERT_EQ(create_snap("new", "new", "/dev/sda2", "/dev/sdb"), 0);
}

// A table that is refused changes nothing for the snapshots that exist: whatever it
// named, the live snapshot keeps what it saved (its bitmap lives in the cache only)
// and goes on returning the moment of its creation, also for chunks written again.
TEST_F(TargetTest, RefusedTablesLeaveLiveSnapshotsAlone)
{
	ASSERT_EQ(ksim_disk_create("sde", 65536), 0);
	ASSERT_EQ(create_snap("live", "live", "/dev/sda1", "/dev/sdb"), 0);
	struct Case {
		std::string args;
		const char *why;
	} cases[] = {
	    {"s /dev/sda2 /dev/sdb", "overlaps a device in use"},
	    {"s /dev/sdb /dev/sde", "overlaps a device in use"},
	    {"s /dev/sdb /dev/sdc", "too small"},
	    {"s /dev/sda2 /dev/sdb 0", "invalid uuid 0"},
	    {"s /dev/sda1 /dev/sdc", "multiple snapshots"},
	};
	uint64_t chunks = 0;
	for (const Case &c : cases) {
		std::vector<uint8_t> d = zs_random_bytes(4096, 500 + chunks);
		ASSERT_EQ(zs_write_dev("/dev/sda1", chunks * 8, d.data(), d.size()), 0);
		chunks++;
		mark();
		EXPECT_EQ(create("other", "0 8192 zelsnap " + c.args), -EINVAL) << c.args;
		EXPECT_EQ(count(c.why), 1) << c.args << "\n" << log();
		EXPECT_EQ(dev_read("/dev/mapper/live", 0, chunks * 4096), pre1(0, chunks * 4096))
		    << "after " << c.args;
		// written again, the saved chunks are not saved again
		std::vector<uint8_t> again = zs_random_bytes(chunks * 4096, 900 + chunks);
		ASSERT_EQ(zs_write_dev("/dev/sda1", 0, again.data(), again.size()), 0);
		EXPECT_EQ(dev_read("/dev/mapper/live", 0, chunks * 4096), pre1(0, chunks * 4096))
		    << "written again after " << c.args;
	}
}

// Constructors of overlapping devices that run at the same time (device-mapper does
// not serialise table loads of different devices): exactly one wins, the other is
// refused as a second snapshot and leaves nothing open.
TEST_F(TargetTest, RacingConstructorsEndWithOneSnapshot)
{
	// device-mapper does not serialise the table loads of two devices
	const char *rivals[][2] = {{"/dev/sda1", "/dev/sda1"}, {"/dev/sda1", "/dev/sda"}};
	for (auto &pair : rivals) {
		for (int round = 0; round < 50; round++) {
			std::atomic<int> go{0};
			int r[2] = {1, 1};
			const char *dm[2] = {"ra", "rb"};
			const std::string tables[2] = {
			    zs_snap_table(kPartSectors, "ra", pair[0], "/dev/sdc"),
			    zs_snap_table(kPartSectors, "rb", pair[1], "/dev/sdd")};
			mark();
			std::vector<std::thread> th;
			for (int i = 0; i < 2; i++)
				th.emplace_back([&, i] {
					go.fetch_add(1);
					while (go.load() < 2)
						std::this_thread::yield();
					r[i] = create(dm[i], tables[i]);
				});
			for (auto &t : th)
				t.join();
			ASSERT_EQ((r[0] == 0) + (r[1] == 0), 1) << pair[0] << " " << pair[1];
			EXPECT_EQ((r[0] == -EINVAL) + (r[1] == -EINVAL), 1);
			EXPECT_EQ(count("<3>zelsnap: multiple snapshots on the same device"), 1)
			    << log();
			int winner = r[0] == 0 ? 0 : 1;
			EXPECT_NE(snapshot(dm[winner]), nullptr);
			EXPECT_EQ(snapshot(dm[1 - winner]), nullptr);
			ASSERT_EQ(remove_dm(dm[winner]), 0);
			expect_closed("after the race");
		}
	}
}

namespace
{
int other_driver(struct request_queue *, struct bio *)
{
	return 0;
}
} // namespace

// Hooking refuses when every trampoline stands for another request function: the
// constructor undoes what it built.
TEST_F(TargetTest, RefusedHookingUnwinds)
{
	long objects = module_objects();
	auto *table = ZS_SYM(hook_table);
	for (int i = 0; i < QXS_NR_HOOKS; i++)
		table[i].orig = other_driver;
	EXPECT_EQ(create_snap("snap", "s1", "/dev/sda1", "/dev/sdb"), -ENOSPC);
	EXPECT_TRUE(has_line("<3>zelsnap: cannot hook /dev/sda1 (28)")) << log();
	expect_closed("refused hooking");
	EXPECT_EQ(snapshot("s1"), nullptr);
	EXPECT_EQ(module_objects(), objects);
	EXPECT_EQ(bdev_get_queue(ksim_disk_bdev("sda"))->make_request_fn,
		  bdev_get_queue(ksim_disk_bdev("sdb"))->make_request_fn)
	    << "the queue keeps its own request function";
}

// Every allocation of the constructor may fail: each failure is reported, closes
// both devices and frees what was allocated.
TEST_F(TargetTest, AllocationFailuresUnwind)
{
	long objects = module_objects();
	bool record_failed = false;
	for (unsigned int skip = 0; skip < 20; skip++) {
		unsigned long hits = ksim_fault_hits(KSIM_FAULT_KMALLOC);
		mark();
		ksim_fault_inject(KSIM_FAULT_KMALLOC, skip, 1, -ENOMEM);
		int r = create_snap("snap", "s1", "/dev/sda1", "/dev/sdb");
		ksim_fault_clear(KSIM_FAULT_KMALLOC);
		if (ksim_fault_hits(KSIM_FAULT_KMALLOC) == hits) {
			// no allocation was left to fail
			ASSERT_EQ(r, 0);
			ASSERT_EQ(remove_dm("snap"), 0);
			break;
		}
		EXPECT_EQ(r, -ENOMEM) << "failed allocation " << skip << "\n" << log();
		if (has_line("<3>zelsnap: kmalloc failed")) {
			record_failed = true;
			EXPECT_TRUE(
			    logged_in_order({"<6>zelsnap: opening /dev/sdb for cow backing device",
					     "<3>zelsnap: kmalloc failed"}));
		}
		expect_closed("failed allocation");
		EXPECT_EQ(module_objects(), objects) << "failed allocation " << skip;
	}
	EXPECT_TRUE(record_failed);
}

// With debug_flags bit 0x1 the constructor's steps are traced, in order.
TEST_F(TargetTest, ConstructorDebugLines)
{
	ASSERT_EQ(set_param("debug_flags", "1"), 0);
	ASSERT_EQ(create_snap("snap", "s1", "/dev/sda1", "/dev/sdb",
			      "0123abcd-89ab-cdef-0123-456789abcdef"),
		  0);
	std::vector<std::string> steps = {"orig=2000 cow=a000",
					  "orig=2000 bm=8",
					  "allocating memory for snapshot structure",
					  "retain snapshot",
					  "snapshot structure is ready",
					  "looking for an associated tracker",
					  "trying to hook make_request_fn",
					  "hooking make_request_fn",
					  "hooked",
					  "all set"};
#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 19) && ZELSNAP_RELEASE_CODE >= KERNEL_VERSION(1, 0, 2)
	// these series take the original's queue limits before the record is allocated
	steps.insert(steps.begin() + 2, "inheriting restrictions");
#endif
	std::vector<std::string> got;
	for (const std::string &l : log_lines())
		if (l.rfind("<7>zelsnap!qxsnap_ctr(", 0) == 0)
			got.push_back(l.substr(l.find("): ") + 3));
	EXPECT_EQ(got, steps);

	ASSERT_EQ(remove_dm("snap"), 0);
	ASSERT_EQ(set_param("debug_flags", "0"), 0);
	mark();
	ASSERT_EQ(create_snap("snap", "s1", "/dev/sda1", "/dev/sdb"), 0);
	EXPECT_EQ(count("<7>zelsnap!"), 0);
}

TEST_F(TargetTest, DestructorClosesBothDevicesInOrder)
{
	ASSERT_EQ(create_snap("snap", "s1", "/dev/sda1", "/dev/sdb"), 0);
	EXPECT_EQ(openers("sda1"), 1);
	EXPECT_EQ(openers("sdb"), 1);
	std::vector<uint8_t> buf(4096, 7);
	ASSERT_EQ(zs_write_dev("/dev/sda1", 0, buf.data(), buf.size()), 0);
	mark();
	ASSERT_EQ(remove_dm("snap"), 0);
	EXPECT_TRUE(logged_in_order({"<6>zelsnap: destructing qxsnap",
				     "<6>zelsnap: closing original device /dev/sda1",
				     "<6>zelsnap: closing backing device /dev/sdb"}));
	expect_closed("after remove");
	EXPECT_EQ(snapshot("s1"), nullptr);
	// the disk runs its own request function again: a write goes straight down
	ASSERT_EQ(zs_write_dev("/dev/sda1", 8, buf.data(), buf.size()), 0);
	EXPECT_EQ(stats("sdb").write_bios, 1u);
}

// A write held for its copy-on-write when the table goes: the destructor returns only
// when that work has ended, so the table's end closes the devices.
TEST_F(TargetTest, DestructorWaitsForCapturedWrites)
{
	ASSERT_EQ(create_snap("snap", "s1", "/dev/sda1", "/dev/sdb"), 0);
	ASSERT_EQ(ksim_disk_hold("sda", 1), 0);
	std::vector<uint8_t> data = zs_random_bytes(4096, 9);
	std::atomic<int> wr{1};
	std::thread writer([&] { wr = zs_write_dev("/dev/sda1", 16, data.data(), 4096); });
	// the pre-read of the chunk waits on the disk
	ASSERT_EQ(ksim_disk_wait_held("sda", 1, 20000), 0);
	std::atomic<int> rm{1};
	std::thread remover([&] { rm = remove_dm("snap"); });
	ASSERT_TRUE(wait_for("destructing qxsnap"));
	ASSERT_EQ(ksim_disk_hold("sda", 0), 0);
	remover.join();
	EXPECT_EQ(rm.load(), 0);
	// everything ended before the removal returned (the writer still has sda1 open)
	EXPECT_EQ(openers("sdb"), 0);
	EXPECT_TRUE(has_line("<6>zelsnap: closing original device /dev/sda1"));
	EXPECT_TRUE(has_line("<6>zelsnap: closing backing device /dev/sdb"));
	writer.join();
	EXPECT_EQ(wr.load(), 0);
	expect_closed("after the write");
	EXPECT_EQ(dev_read("/dev/sda1", 16, 4096), data);
	std::vector<uint8_t> saved(4096);
	ASSERT_EQ(ksim_wait_io_idle(20000), 0);
	ASSERT_EQ(ksim_disk_peek("sdb", 16, saved.data(), saved.size()), 0);
	EXPECT_EQ(saved, pre1(16, 4096)) << "the chunk was saved before the write";
}

// The write of a saved chunk to the COW device is still in flight when the table goes
// (the write to the original does not wait for it): the destructor closes the COW
// device only after that write has reached it, so nothing of the snapshot lands on a
// device that its user has been given back.
TEST_F(TargetTest, DestructorWaitsForCowWrites)
{
	ASSERT_EQ(create_snap("snap", "s1", "/dev/sda1", "/dev/sdb"), 0);
	ASSERT_EQ(ksim_disk_hold("sdb", 1), 0);
	std::vector<uint8_t> data = zs_random_bytes(4096, 11);
	ASSERT_EQ(zs_write_dev("/dev/sda1", 16, data.data(), 4096), 0);
	ASSERT_EQ(ksim_disk_wait_held("sdb", 1, 20000), 0);
	mark();
	std::atomic<int> rm{1};
	std::thread remover([&] { rm = remove_dm("snap"); });
	ASSERT_TRUE(wait_for("destructing qxsnap"));
	// time enough for a destructor that does not wait to close the device
	bool closed_early = wait_for("closing backing device", 300);
	int held = ksim_disk_held("sdb");
	ASSERT_EQ(ksim_disk_hold("sdb", 0), 0);
	remover.join();
	EXPECT_FALSE(closed_early) << "COW device closed with " << held << " write(s) in flight";
	EXPECT_EQ(rm.load(), 0);
	EXPECT_TRUE(logged_in_order({"<6>zelsnap: destructing qxsnap",
				     "<6>zelsnap: closing original device /dev/sda1",
				     "<6>zelsnap: closing backing device /dev/sdb"}));
	expect_closed("after remove");
	std::vector<uint8_t> saved(4096);
	ASSERT_EQ(ksim_disk_peek("sdb", 16, saved.data(), saved.size()), 0);
	EXPECT_EQ(saved, pre1(16, 4096));
}

namespace
{
MAKE_REQUEST_FN stolen_next;
int stealer(struct request_queue *q, struct bio *bio)
{
	return stolen_next(q, bio);
}
} // namespace

// Another driver replaced the disk's request function: the snapshot stays registered
// with its devices, for good, and the module cannot be unloaded under it.
TEST_F(TargetTest, StolenRequestFunctionKeepsTheSnapshot)
{
	ASSERT_EQ(create_snap("snap", "s1", "/dev/sda1", "/dev/sdb"), 0);
	struct hookup_device *hk = snapshot("s1");
	ASSERT_NE(hk, nullptr);
	struct request_queue *q = bdev_get_queue(ksim_disk_bdev("sda"));
	stolen_next = q->make_request_fn;
	q->make_request_fn = stealer;

	mark();
	ASSERT_EQ(remove_dm("snap"), 0);
	EXPECT_TRUE(has_line("<2>zelsnap: OOPS! someone steal the request function.  give up to "
			     "restore the make request function.  you should review drivers "
			     "recently installed"));
	EXPECT_EQ(snapshot("s1"), hk);
	EXPECT_EQ(openers("sda1"), 1);
	EXPECT_EQ(openers("sdb"), 1);
	EXPECT_EQ(atomic_read(&hk->ref_count), 1);
	EXPECT_EQ(count("closing"), 0);
	// the other driver calls into this module: it stays
	EXPECT_EQ(unload(), -EBUSY);
	EXPECT_TRUE(loaded());

	// the other driver goes; unhook and release the snapshot by hand to end cleanly
	q->make_request_fn = stolen_next;
	auto lock = ZS_SYM(qxs_all_hookups_lock);
	auto restore = ZS_SYM(__restore_hook);
	auto put = ZS_SYM(hookup_put);
	down_write(lock);
	EXPECT_TRUE(restore(hk->orig->pos.bdev, hk));
	up_write(lock);
	put(hk);
	expect_closed("after the release");
}

// Device-mapper asks the target for its devices and for merges from 2.6.32 on;
// older series take the limits from the constructor instead (compat tests).
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 32)
namespace
{
struct Iterated {
	int calls;
	struct block_device *bdev;
	fmode_t mode;
	std::string name;
	sector_t start, len;
};

int iterate_cb(struct dm_target *ti, struct dm_dev *dev, sector_t start, sector_t len, void *data)
{
	Iterated *it = (Iterated *)data;
	it->calls++;
	it->bdev = dev->bdev;
	it->mode = dev->mode;
	it->name.assign(dev->name, strnlen(dev->name, sizeof(dev->name)));
	it->start = start;
	it->len = len;
	return 42;
}

int merge_answer;
struct bvec_merge_data merge_seen;
int merge_cb(struct request_queue *q, struct bvec_merge_data *bvm, struct bio_vec *bv)
{
	merge_seen = *bvm;
	return merge_answer;
}
} // namespace

TEST_F(TargetTest, IterateDevicesNamesTheOriginal)
{
	ASSERT_EQ(create_snap("snap", "s1", "/dev/sda1", "/dev/sdb"), 0);
	struct dm_target ti = {};
	ti.len = 4000;
	ti.private_ = snapshot("s1");
	Iterated it{};
	auto iterate = ZS_SYM(qxsnap_iterate_devices);
	EXPECT_EQ(iterate(&ti, iterate_cb, &it), 42);
	EXPECT_EQ(it.calls, 1);
	EXPECT_EQ(it.bdev, ksim_disk_bdev("sda1"));
	EXPECT_EQ(it.mode, FMODE_READ);
	EXPECT_EQ(it.name, "/dev/sda1");
	EXPECT_EQ(it.start, 0u);
	EXPECT_EQ(it.len, 4000u);

	// device-mapper checks the area against the original through it
	EXPECT_EQ(create("big", zs_snap_table(kPartSectors + 8, "s2", "/dev/sda2", "/dev/sdc")),
		  -EINVAL);
	EXPECT_EQ(openers("sda2"), 0);
}

TEST_F(TargetTest, MergeAsksTheOriginalsQueue)
{
	ASSERT_EQ(create_snap("snap", "s1", "/dev/sda1", "/dev/sdb"), 0);
	struct dm_target ti = {};
	ti.private_ = snapshot("s1");
	auto merge = ZS_SYM(qxsnap_merge);
	struct bio_vec bv = {};
	struct bvec_merge_data bvm = {};
	bvm.bi_bdev = ksim_disk_bdev("sda");
	bvm.bi_sector = 77;

	EXPECT_EQ(merge(&ti, &bvm, &bv, 4096), 4096) << "a queue without a merge function";

	struct request_queue *q = bdev_get_queue(ksim_disk_bdev("sda"));
	blk_queue_merge_bvec(q, merge_cb);
	struct Case {
		int answer, max, want;
	} cases[] = {{1024, 4096, 1024}, {8192, 4096, 4096}, {0, 4096, 0}, {-1, 4096, -1}};
	for (const Case &c : cases) {
		merge_answer = c.answer;
		EXPECT_EQ(merge(&ti, &bvm, &bv, c.max), c.want) << c.answer;
		EXPECT_EQ(merge_seen.bi_bdev, ksim_disk_bdev("sda1"));
		EXPECT_EQ(merge_seen.bi_sector, 77u);
	}
	blk_queue_merge_bvec(q, NULL);
}
#endif

TEST_F(TargetTest, Listings)
{
	auto enum_snapshots = ZS_SYM(qxs_enum_snapshots);
	auto info = ZS_SYM(qxs_snapshot_info);

	enum_snapshots();
	EXPECT_EQ(cmd_error(), "2\n");
	info("snap1");
	EXPECT_EQ(cmd_error(), "2\nNo such snapshot\n");

	ASSERT_EQ(create_snap("one", "snap1", "/dev/sda1", "/dev/sdb"), 0);
	ASSERT_EQ(create_snap("two", "Other", "/dev/sda2", "/dev/sdc"), 0);
	enum_snapshots();
	EXPECT_EQ(cmd_error(), "0\nOther\nsnap1\n");
	info("SNAP1");
	EXPECT_EQ(cmd_error(), "0\n/dev/sda1\n/dev/sdb\n");
	info("nosuch");
	EXPECT_EQ(cmd_error(), "2\nNo such snapshot\n");

	// names need not be unique: the newer snapshot answers
	ASSERT_EQ(remove_dm("two"), 0);
	ASSERT_EQ(create_snap("two", "snap1", "/dev/sda2", "/dev/sdc"), 0);
	info("snap1");
	EXPECT_EQ(cmd_error(), "0\n/dev/sda2\n/dev/sdc\n");
	enum_snapshots();
	EXPECT_EQ(cmd_error(), "0\nsnap1\nsnap1\n");
}

} // namespace

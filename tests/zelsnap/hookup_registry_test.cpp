// Hookup registry and trampolines: lookups, listing, references, hooking and unhooking.
#include "hookup_fixture.h"

#include <string>

#include <ksim/disk.h>
#include <linux/blkdev.h>
#include <linux/errno.h>

namespace
{

const char *U1 = "11111111-2222-3333-4444-555555555555";

class HookupRegistryTest : public HookupTest
{
      protected:
	void SetUp() override
	{
		HookupTest::SetUp();
		ASSERT_NO_FATAL_FAILURE(make_disks({
		    {"sda",
		     100000,
		     {{2048, 20480}, {24576, 20480}, {45056, 20480}, {65536, 20480}}},
		    {"sdb", 100000, {{8, 40000}, {40008, 40000}}}, // COW devices
		    {"sdc", 8192},				   // tracking bitmaps
		}));
		ASSERT_NO_FATAL_FAILURE(load_hookups());
		ASSERT_NO_FATAL_FAILURE(open_bitmap("/dev/sdc"));
	}

	request_queue *queue(const char *disk)
	{
		return bdev_get_queue(ksim_disk_bdev(disk));
	}
	MAKE_REQUEST_FN queue_fn(const char *disk)
	{
		return queue(disk)->make_request_fn;
	}
	std::string listing(hk_type type)
	{
		m.qxs_enum_hookups(type);
		return cmd_error;
	}
};

TEST_F(HookupRegistryTest, LookupsByNameAndDevice)
{
	hookup_device *trk, *snap;
	ASSERT_EQ(add_tracker("dup", "/dev/sda1", 0, U1, &trk), 0);
	ASSERT_EQ(add_snapshot("dup", "/dev/sda2", "/dev/sdb1", &snap), 0);

	// names ignore case; a type never returns the other kind; HK_ANY gives the newest
	EXPECT_EQ(m.find_hookup_by_name(HK_TRACKER, "DUP"), trk);
	EXPECT_EQ(m.find_hookup_by_name(HK_SNAPSHOT, "Dup"), snap);
	EXPECT_EQ(m.find_hookup_by_name(HK_ANY, "dUp"), snap);
	EXPECT_EQ(m.find_hookup_by_name(HK_ANY, "dup2"), nullptr);
	EXPECT_EQ(m.find_hookup_by_name(HK_ANY, "du"), nullptr);

	// a device matches itself only: not its disk, not another partition
	block_device *sda1 = ksim_disk_bdev("sda1");
	EXPECT_EQ(m.find_hookup_by_bdev(HK_TRACKER, sda1), trk);
	EXPECT_EQ(m.find_hookup_by_bdev(HK_ANY, sda1), trk);
	EXPECT_EQ(m.find_hookup_by_bdev(HK_SNAPSHOT, sda1), nullptr);
	EXPECT_EQ(m.find_hookup_by_bdev(HK_ANY, ksim_disk_bdev("sda")), nullptr);
	EXPECT_EQ(m.find_hookup_by_bdev(HK_SNAPSHOT, ksim_disk_bdev("sda2")), snap);
	EXPECT_EQ(m.find_hookup_by_bdev(HK_ANY, ksim_disk_bdev("sda3")), nullptr);
}

TEST_F(HookupRegistryTest, ListingIsNewestFirstPerType)
{
	EXPECT_EQ(listing(HK_ANY), "2\n");
	EXPECT_EQ(listing(HK_TRACKER), "2\n");
	ASSERT_EQ(add_snapshot("s1", "/dev/sda4", "/dev/sdb1"), 0);
	EXPECT_EQ(listing(HK_TRACKER), "2\n");
	ASSERT_EQ(add_tracker("alpha", "/dev/sda1", 0, U1), 0);
	ASSERT_EQ(add_tracker("beta", "/dev/sda2", 8, U1), 0);
	ASSERT_EQ(add_tracker("gamma", "/dev/sda3", 16, U1), 0);
	EXPECT_EQ(listing(HK_TRACKER), "0\ngamma\nbeta\nalpha\n");
	EXPECT_EQ(listing(HK_SNAPSHOT), "0\ns1\n");
	EXPECT_EQ(listing(HK_ANY), "0\ngamma\nbeta\nalpha\ns1\n");
}

TEST_F(HookupRegistryTest, ListingStopsAtTheFirstNameThatDoesNotFit)
{
	std::string a(200, 'a'), b(200, 'b'), c(200, 'c');
	ASSERT_EQ(add_tracker("x", "/dev/sda1", 0, U1), 0); // oldest, short, would fit
	ASSERT_EQ(add_tracker(a.c_str(), "/dev/sda2", 8, U1), 0);
	ASSERT_EQ(add_tracker(b.c_str(), "/dev/sda3", 16, U1), 0);
	ASSERT_EQ(add_tracker(c.c_str(), "/dev/sda4", 24, U1), 0);
	std::string got = listing(HK_TRACKER);
	EXPECT_EQ(got, "0\n" + c + "\n" + b + "\n");
	EXPECT_LE(got.size(), 511u);
}

TEST_F(HookupRegistryTest, LastReferenceClosesTheDevices)
{
	hookup_device *snap, *trk;
	ASSERT_EQ(add_snapshot("s", "/dev/sda2", "/dev/sdb1", &snap), 0);
	ASSERT_EQ(add_tracker("t", "/dev/sda1", 0, U1, &trk), 0);

	// a user's reference keeps the snapshot after it was unregistered
	m.hookup_get(snap);
	mark();
	ASSERT_TRUE(remove(snap));
	EXPECT_EQ(count("closing"), 0);
	struct ksim_disk_info info {
	};
	ASSERT_EQ(ksim_disk_info("sdb1", &info), 0);
	EXPECT_EQ(info.openers, 1);
	m.hookup_put(snap);
	EXPECT_TRUE(logged_in_order({"<6>zelsnap: closing original device /dev/sda2",
				     "<6>zelsnap: closing backing device /dev/sdb1"}));
	ASSERT_EQ(ksim_disk_info("sdb1", &info), 0);
	EXPECT_EQ(info.openers, 0);

	mark();
	ASSERT_TRUE(remove(trk));
	EXPECT_TRUE(has_line("<6>zelsnap: closing original device /dev/sda1"));
	EXPECT_EQ(count("closing backing"), 0);
	// the tracking-bitmap device stays with its owner
	ASSERT_EQ(ksim_disk_info("sdc", &info), 0);
	EXPECT_EQ(info.openers, 1);
}

TEST_F(HookupRegistryTest, PartitionsOfOneDiskShareTheHooking)
{
	MAKE_REQUEST_FN ram = queue_fn("sda");
	hookup_device *t1, *s2;

	ASSERT_EQ(add_tracker("t1", "/dev/sda1", 0, U1, &t1), 0);
	EXPECT_TRUE(has_line("<6>zelsnap: using hook idx=0"));
	EXPECT_EQ(queue_fn("sda"), ZS_SYM(hook_table)[0].hook);
	EXPECT_EQ(t1->o_make_request_fn, ram);
	EXPECT_EQ(t1->o_master, ksim_disk_bdev("sda"));
	EXPECT_EQ(t1->o_sc.start_sect, 2048u);
	EXPECT_EQ(t1->o_sc.nr_sects, 20480u);

	mark();
	ASSERT_EQ(add_snapshot("s2", "/dev/sda2", "/dev/sdb1", &s2), 0);
	EXPECT_EQ(count("using hook"), 0);
	EXPECT_EQ(s2->o_make_request_fn, ram);
	EXPECT_EQ(m.find_by_orig(ZS_SYM(hook_table)[0].hook), -1);

	// a second disk of the same driver runs the same slot
	ASSERT_EQ(add_tracker("tb", "/dev/sdb2", 0x100, U1), 0);
	EXPECT_TRUE(has_line("<6>zelsnap: using hook idx=0"));
	EXPECT_EQ(queue_fn("sdb"), queue_fn("sda"));

	// one of two hookups goes: the queue stays hooked, nothing logged
	set_param("debug_flags", "1");
	mark();
	EXPECT_TRUE(remove(s2));
	EXPECT_EQ(queue_fn("sda"), ZS_SYM(hook_table)[0].hook);
	EXPECT_EQ(count("restored"), 0);
	EXPECT_EQ(count("OOPS"), 0);
	// the last one restores the function, the slot stays taken
	EXPECT_TRUE(remove(t1));
	EXPECT_EQ(queue_fn("sda"), ram);
	EXPECT_EQ(count("make request function restored"), 1);
	EXPECT_EQ(ZS_SYM(hook_table)[0].orig, ram);
	mark();
	ASSERT_EQ(add_tracker("t1", "/dev/sda1", 0, U1), 0);
	EXPECT_TRUE(has_line("<6>zelsnap: using hook idx=0"));
}

int stolen_calls;
MAKE_REQUEST_FN stolen_next;
int stealer(request_queue *q, bio *bio)
{
	__atomic_fetch_add(&stolen_calls, 1, __ATOMIC_RELAXED);
	return stolen_next(q, bio);
}

TEST_F(HookupRegistryTest, StolenRequestFunctionKeepsTheHookupForGood)
{
	hookup_device *t;
	ASSERT_EQ(add_tracker("t", "/dev/sda1", 0, U1, &t), 0);
	MAKE_REQUEST_FN tramp = queue_fn("sda");

	// another driver stacks itself in front of the trampoline
	stolen_next = tramp;
	stolen_calls = 0;
	queue("sda")->make_request_fn = stealer;
	mark();
	EXPECT_FALSE(remove(t));
	EXPECT_TRUE(has_line("<2>zelsnap: OOPS! someone steal the request function.  give up to "
			     "restore the make request function.  you should review drivers "
			     "recently installed"));
	EXPECT_EQ(queue_fn("sda"), (MAKE_REQUEST_FN)stealer);
	EXPECT_EQ(m.find_hookup_by_bdev(HK_TRACKER, ksim_disk_bdev("sda1")), t);
	EXPECT_EQ(count("closing"), 0);

	// the dispatcher still serves it for the bios that reach the trampoline,
	// and warns once a day that the queue no longer runs it
	dev_write("sda1", 0, zs_pattern(4096, 1));
	drain();
	EXPECT_EQ(stolen_calls, 1);
	EXPECT_TRUE(marked(t, 0));
	EXPECT_EQ(
	    count("<4>zelsnap: OOPS! someone steal the make request function.  To avoid "
		  "catastrophic issue, you should review drivers recently installed.  you MUST "
		  "UNLOAD drivers in oposite order to the order you loaded."),
	    1);
	dev_write("sda1", 8, zs_pattern(4096, 2));
	EXPECT_EQ(count("someone steal the make request"), 1);

	// the other driver leaves; now the hookup can go
	queue("sda")->make_request_fn = tramp;
	hooked_.push_back(t);
}

TEST_F(HookupRegistryTest, QueueAlreadyOnATrampolineGetsASlotOfItsOwn)
{
	MAKE_REQUEST_FN ram = queue_fn("sdb");
	_hook_entry *table = ZS_SYM(hook_table);
	hookup_device *tb;

	ASSERT_EQ(add_tracker("ta", "/dev/sda1", 0, U1), 0);
	// sdb's queue runs sda's trampoline, as a queue two disks share would
	queue("sdb")->make_request_fn = table[0].hook;
	mark();
	ASSERT_EQ(add_tracker("tb", "/dev/sdb1", 0x100, U1, &tb), 0);
	EXPECT_TRUE(has_line("<6>zelsnap: using hook idx=1"));
	EXPECT_EQ(table[1].orig, table[0].hook);
	EXPECT_EQ(queue_fn("sdb"), table[1].hook);

	// a write passes both trampolines and reaches the disk once
	uint64_t before = write_bios("sdb");
	dev_write("sdb1", 0, zs_pattern(4096, 3));
	drain();
	EXPECT_EQ(write_bios("sdb") - before, 1u);
	EXPECT_TRUE(marked(tb, 0));
	EXPECT_EQ(peek("sdb1", 0, 4096), zs_pattern(4096, 3));

	EXPECT_TRUE(remove(tb));
	EXPECT_EQ(queue_fn("sdb"), table[0].hook);
	queue("sdb")->make_request_fn = ram;
}

TEST_F(HookupRegistryTest, SecondHookupOfOneKindOnOneDeviceIsRefused)
{
	hookup_device *t;
	ASSERT_EQ(add_tracker("t", "/dev/sda1", 0, U1, &t), 0);
	MAKE_REQUEST_FN fn = queue_fn("sda");
	mark();
	EXPECT_EQ(add_tracker("t2", "/dev/sda1", 8, U1), -EEXIST);
	ASSERT_EQ(add_snapshot("s", "/dev/sda1", "/dev/sdb1"), 0); // another kind is fine
	EXPECT_EQ(add_snapshot("s2", "/dev/sda1", "/dev/sdb2"), -EEXIST);
	EXPECT_EQ(listing(HK_ANY), "0\ns\nt\n");
	EXPECT_EQ(queue_fn("sda"), fn);
	// the refused records were dropped: both closing lines of s2, none of s
	EXPECT_EQ(count("closing backing device /dev/sdb2"), 1);
	EXPECT_EQ(count("closing backing device /dev/sdb1"), 0);
}

int fake_fn(request_queue *, bio *)
{
	return 0;
}

// distinct function addresses that no queue ever runs
MAKE_REQUEST_FN fake(int i)
{
	return reinterpret_cast<MAKE_REQUEST_FN>(reinterpret_cast<uintptr_t>(&fake_fn) + 16 * i);
}

TEST_F(HookupRegistryTest, SixtyFifthRequestFunctionIsRefused)
{
	_hook_entry *table = ZS_SYM(hook_table);
	MAKE_REQUEST_FN ram = queue_fn("sda");

	// 64 other functions were hooked during the module's life
	for (int i = 0; i < 64; i++)
		ASSERT_EQ(m.add_hook(fake(i)), i);
	EXPECT_EQ(m.add_hook(fake(64)), -1);
	EXPECT_EQ(m.add_hook(fake(5)), 5);

	mark();
	EXPECT_EQ(add_tracker("t", "/dev/sda1", 0, U1), -ENOSPC);
	EXPECT_EQ(queue_fn("sda"), ram);
	EXPECT_EQ(listing(HK_ANY), "2\n");
	EXPECT_EQ(count("using hook"), 0);
	EXPECT_EQ(m.find_by_orig(ram), -1);
	for (int i = 0; i < 64; i++)
		EXPECT_EQ(table[i].orig, fake(i));
	// nothing of the refused hookup stays open
	struct ksim_disk_info info {
	};
	ASSERT_EQ(ksim_disk_info("sda1", &info), 0);
	EXPECT_EQ(info.openers, 0);
}

} // namespace

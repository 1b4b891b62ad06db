// The tracking-bitmap device's header: attach at module start, the dirty flag,
// cancelling every tracker, "clear_dirtyflag" and detach at unload.
#include "preempt_gate.h"
#include "tracker_fixture.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <ksim/boot.h>
#include <ksim/disk.h>
#include <ksim/sched.h>
#include <linux/bitops.h>
#include <linux/errno.h>
#include <linux/sched.h>

namespace
{

const char *U1 = "11111111-2222-3333-4444-555555555555";
const char *U2 = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

using TrackerHeaderTest = TrackerTest;

std::vector<ZsTrSlot> three_slots()
{
	return {{"alpha", 64, 8, 0x80000101, U1},
		{"beta", 128, 16, 0x00000200, U2},
		{"twelve_chars", 192, 8, 0, ""}};
}

TEST_F(TrackerHeaderTest, NoDeviceNamedLeavesTrackingOff)
{
	ASSERT_NO_FATAL_FAILURE(load_tracking({}, ""));
	EXPECT_TRUE(logged_in_order(
	    {"<6>zelsnap: initializing tracker...", "<6>zelsnap: no tracking bitmap specified"}));
	EXPECT_EQ(table(), nullptr);
	const std::string detached = "6 tracking bitmap device is not attached\n";
	EXPECT_EQ(enable("alpha", "/dev/sda1", U1), detached);
	EXPECT_EQ(disable("alpha"), detached);
	EXPECT_EQ(switch_to("alpha", U1), detached);
	EXPECT_EQ(count("<3>zelsnap: tracking bitmap device is not attached"), 3);
	// the pages are written all the same; the reply says why nothing else was
	EXPECT_EQ(clear_dirtyflag(), detached);
}

TEST_F(TrackerHeaderTest, UnknownHeaderIsNotAttachedAndNotWritten)
{
	struct {
		uint32_t sig, ver;
		const char *line;
	} cases[] = {
	    {0x52545850, 1, "<3>zelsnap: unknown signature 52545850"},
	    {TRACKER_SIGNATURE, 2,
	     "<3>zelsnap: tracking bitmap version (2) is different from the expected version (1)"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.line);
		ASSERT_NO_FATAL_FAILURE(write_header(0, 1, three_slots(), {9, 9}, c.sig, c.ver));
		std::vector<uint8_t> before = peek("sdb", 0, 4096);
		mark();
		ASSERT_NO_FATAL_FAILURE(load_tracking());
		EXPECT_TRUE(has_line(c.line)) << log();
		EXPECT_TRUE(has_line("<6>zelsnap: module loaded"));
		EXPECT_EQ(table(), nullptr);
		EXPECT_EQ(enable("alpha", "/dev/sda1", U1),
			  "6 tracking bitmap device is not attached\n");
		ASSERT_EQ(unload(), 0);
		EXPECT_EQ(peek("sdb", 0, 4096), before);
		EXPECT_EQ(write_bios("sdb"), 0u);
	}
}

TEST_F(TrackerHeaderTest, CleanHeaderIsListedAndWrittenBackDirtyAsRead)
{
	std::vector<uint8_t> tail = zs_pattern(4096 - TRACKER_HEADER_BYTES, 7);
	ASSERT_NO_FATAL_FAILURE(write_header(0, 3, three_slots(), tail));
	// a link left by an earlier run is never followed
	std::vector<uint8_t> chunk = peek("sdb", 0, 4096);
	memset(chunk.data() + 16 + 64, 0x5a, 4);
	memset(chunk.data() + 16 + 68, 0xa5, 4);
	poke("sdb", 0, chunk);

	ASSERT_NO_FATAL_FAILURE(load_tracking());
	EXPECT_TRUE(logged_in_order({
	    "<6>zelsnap: opening /dev/sdb for tracking bitmap device",
	    "<6>zelsnap: Valid tracker entries are;",
	    "<6>zelsnap:   name=alpha uuid=11111111-2222-3333-4444-555555555555 plane=80000101",
	    "<6>zelsnap:   plane0=(64, 8) plan1=(72, 8)",
	    "<6>zelsnap:   name=beta uuid=aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee plane=200",
	    "<6>zelsnap:   plane0=(128, 16) plan1=(144, 16)",
	    "<6>zelsnap:   name=twelve_chars uuid=00000000-0000-0000-0000-000000000000 plane=0",
	    "<6>zelsnap:   plane0=(192, 8) plan1=(200, 8)",
	}));
	EXPECT_EQ(count("cancel all trackers"), 0);

	std::vector<uint8_t> after = peek("sdb", 0, 4096);
	std::vector<uint8_t> want = chunk;
	want[8] = 1; // dirty, nothing else changed
	// the link is cleared; on 32-bit builds the padding behind it stays as read
	memset(want.data() + 16 + 64, 0, sizeof(void *));
	EXPECT_EQ(after, want);
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(table()->tr[i].tracker, nullptr);
}

TEST_F(TrackerHeaderTest, DirtyHeaderOrBadCountCancelsAllUnlessForced)
{
	struct {
		uint32_t dirty, cnt;
		int force;
		const char *line;
		uint32_t want_cnt;
	} cases[] = {
	    {1, 3, 0, "<4>zelsnap: tracking bitmap is dirty, cancel all trackers", 0},
	    {1, 3, 1, "<4>zelsnap: tracking bitmap is dirty, cancel all trackers", 3},
	    {0, 33, 0, "<4>zelsnap: invalid tracker table count.  cancel all trackers", 0},
	    // kept with the setting, but no table has more than 32 slots
	    {0, 33, 1, "<4>zelsnap: invalid tracker table count.  cancel all trackers", 32},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(std::string(c.line) + " force " + std::to_string(c.force));
		ASSERT_NO_FATAL_FAILURE(write_header(c.dirty, c.cnt, three_slots()));
		mark();
		ASSERT_NO_FATAL_FAILURE(
		    load_tracking({"force_continue_tracking_on_boot=" + std::to_string(c.force)}));
		EXPECT_TRUE(has_line(c.line)) << log();
		tracker_info hdr = disk_header();
		EXPECT_EQ(hdr.dirty, 1u);
		EXPECT_EQ(hdr.cnt, c.want_cnt);
		EXPECT_EQ(count("name=alpha"), c.force ? 1 : 0);
		for (int i = 0; i < 3; i++) {
			const tr_entry &e = hdr.tr[i];
			EXPECT_STREQ(std::string(e.name, 12).c_str(),
				     three_slots()[i].name.c_str());
			EXPECT_EQ(e.plane[0].start_sect, three_slots()[i].start);
			if (c.force) {
				EXPECT_EQ(e.cur_plane, three_slots()[i].cur_plane);
			} else {
				// index 0 and bit 31 cleared; bits 8 to 30 stay
				EXPECT_EQ(e.cur_plane, three_slots()[i].cur_plane & 0x7fffff00u);
				EXPECT_EQ(zs_uuid_text(e.uuid),
					  "00000000-0000-0000-0000-000000000000");
			}
		}
		if (c.force) {
			EXPECT_EQ(zs_uuid_text(hdr.tr[0].uuid), U1);
		}
		ASSERT_EQ(unload(), 0);
	}
}

TEST_F(TrackerHeaderTest, ThirtyTwoSlotsAreAValidTable)
{
	std::vector<ZsTrSlot> slots;
	for (int i = 0; i < 32; i++)
		slots.push_back({"s" + std::to_string(i), 64 + 16 * (uint64_t)i, 8, 0, U1});
	ASSERT_NO_FATAL_FAILURE(write_header(0, 32, slots));
	ASSERT_NO_FATAL_FAILURE(load_tracking());
	EXPECT_EQ(count("cancel all trackers"), 0);
	EXPECT_EQ(count("  name=s"), 32);
	EXPECT_TRUE(has_line("<6>zelsnap:   name=s31 uuid=11111111-2222-3333-4444-555555555555 "
			     "plane=0"));
}

TEST_F(TrackerHeaderTest, UnloadCancelsEveryTrackerUnlessForced)
{
	for (int force : {0, 1}) {
		SCOPED_TRACE(force);
		ASSERT_NO_FATAL_FAILURE(write_header(0, 2, {{"alpha", 64, 8}, {"beta", 128, 16}}));
		poke("sdb", 64, std::vector<uint8_t>(4096, 0));
		ASSERT_NO_FATAL_FAILURE(
		    load_tracking({"force_continue_tracking_on_boot=" + std::to_string(force)}));
		ASSERT_EQ(enable("alpha", "/dev/sda1", U1), "0");
		dev_write("sda1", 0, zs_pattern(4096, 1));
		ASSERT_EQ(unload(), 0);

		tracker_info hdr = disk_header();
		EXPECT_EQ(hdr.dirty, 0u);
		EXPECT_EQ(hdr.cnt, force ? 2u : 0u);
		EXPECT_EQ(zs_uuid_text(hdr.tr[0].uuid),
			  force ? U1 : "00000000-0000-0000-0000-000000000000");
		// the write's bit reached its page before the header went clean
		std::vector<uint8_t> page = peek("sdb", 64, 4096);
		EXPECT_EQ(zs_uuid_text(page.data()), U1);
		EXPECT_EQ(page[16] & 1, 1);
	}
}

TEST_F(TrackerHeaderTest, ClearDirtyflagWritesPagesThenTheHeaderClean)
{
	ASSERT_NO_FATAL_FAILURE(write_header(0, 1, {{"alpha", 64, 8}}));
	ASSERT_NO_FATAL_FAILURE(load_tracking());
	ASSERT_EQ(enable("alpha", "/dev/sda1", U1), "0");
	EXPECT_EQ(disk_header().dirty, 1u);

	// a page write that fails leaves the page dirty: the header stays dirty
	dev_write("sda1", 0, zs_pattern(4096, 1));
	drain();
	ASSERT_EQ(ksim_disk_fail("sdb", 64, 16, KSIM_IO_WRITE, -EIO), 0);
	dev_write("sda1", 8, zs_pattern(4096, 2));
	drain();
	EXPECT_EQ(clear_dirtyflag(), "16 tracking bitmap is still dirty\n");
	EXPECT_EQ(disk_header().dirty, 1u);

	ASSERT_EQ(ksim_disk_clear_faults("sdb"), 0);
	EXPECT_EQ(clear_dirtyflag(), "0");
	tracker_info hdr = disk_header();
	EXPECT_EQ(hdr.dirty, 0u);
	EXPECT_EQ(zs_uuid_text(hdr.tr[0].uuid), U1);
	std::vector<uint8_t> page = peek("sdb", 64, 4096);
	EXPECT_EQ(zs_uuid_text(page.data()), U1);
	EXPECT_EQ(page[16], 0x03) << "chunks 0 and 1 on disk";
}

// A bit set into a page whose stamp already matches (as after a restart or a
// recycle of its entry) keeps the page until it is written: a failed write
// of it leaves the header dirty.
TEST_F(TrackerHeaderTest, EverySetKeepsItsPageUntilWritten)
{
	ASSERT_NO_FATAL_FAILURE(write_header(0, 1, {{"alpha", 64, 8}}));
	ASSERT_NO_FATAL_FAILURE(load_tracking());
	ASSERT_EQ(enable("alpha", "/dev/sda1", U1), "0");
	dev_write("sda1", 0, zs_pattern(4096, 1));
	drain();
	ASSERT_EQ(clear_dirtyflag(), "0");

	// the page's entry as a fresh read from the device would leave it
	io_pos pos;
	m.qxs_setpos(*ZS_SYM(trbm_h), 64, &pos);
	qxs_cache *c = m.qxs_find_iocache(&pos); // takes no reference
	ASSERT_NE(c, nullptr);
	clear_bit(CACHE_PERSISTENT_BIT, &c->flags);

	ASSERT_EQ(ksim_disk_fail("sdb", 64, 8, KSIM_IO_WRITE, -EIO), 0);
	dev_write("sda1", 8, zs_pattern(4096, 2));
	drain();
	EXPECT_EQ(clear_dirtyflag(), "16 tracking bitmap is still dirty\n");
	EXPECT_EQ(disk_header().dirty, 1u);
	ASSERT_EQ(ksim_disk_clear_faults("sdb"), 0);
}

// After "clear_dirtyflag" the first tracked write sets the header dirty again,
// and goes down only once that header is on disk.
TEST_F(TrackerHeaderTest, FirstWriteAfterCleanWaitsForTheDirtyHeader)
{
	ASSERT_NO_FATAL_FAILURE(write_header(0, 1, {{"alpha", 64, 8}}));
	ASSERT_NO_FATAL_FAILURE(load_tracking());
	ASSERT_EQ(enable("alpha", "/dev/sda1", U1), "0");
	ASSERT_EQ(clear_dirtyflag(), "0");
	ASSERT_EQ(disk_header().dirty, 0u);

	uint64_t before = write_bios("sda1");
	ASSERT_EQ(ksim_disk_hold("sdb", 1), 0);
	std::thread writer([&] { dev_write("sda1", 0, zs_pattern(4096, 3)); });
	ASSERT_EQ(ksim_disk_wait_held("sdb", 1, 20000), 0) << "the header write";
	EXPECT_EQ(write_bios("sda1"), before) << "the write went down before the header";
	ASSERT_EQ(ksim_disk_hold("sdb", 0), 0);
	writer.join();
	EXPECT_EQ(write_bios("sda1"), before + 1);
	EXPECT_EQ(disk_header().dirty, 1u);
	// later writes find the header dirty already
	drain();
	uint64_t hdr_writes = write_bios("sdb");
	dev_write("sda1", 8, zs_pattern(4096, 4));
	drain();
	EXPECT_EQ(write_bios("sdb"), hdr_writes + 1) << "only the bitmap page";
}

// The header write that lets tracked writes go down after "clear_dirtyflag" is
// tried again when it fails. When every try fails the disk may still say clean
// while the writes go down: no tracker keeps a history that header would vouch
// for, and the next boot finds the history dropped once a header write gets
// through.
TEST_F(TrackerHeaderTest, FailedReDirtyingIsRetriedThenDropsEveryHistory)
{
	const std::string zero = "00000000-0000-0000-0000-000000000000";
	for (uint64_t times : {1, 0}) { // the header write fails once, or always
		SCOPED_TRACE(times);
		ASSERT_NO_FATAL_FAILURE(write_header(0, 1, {{"alpha", 64, 8}}));
		ASSERT_NO_FATAL_FAILURE(load_tracking({"force_continue_tracking_on_boot=1"}));
		ASSERT_EQ(enable("alpha", "/dev/sda1", U1), "0");
		ASSERT_EQ(clear_dirtyflag(), "0");
		ksim_disk_fault rule{0, 8, KSIM_IO_WRITE, -EIO, 0, times, KSIM_FAULT_ALWAYS, 1};
		ASSERT_EQ(ksim_disk_add_fault("sdb", &rule), 0);
		mark();
		uint64_t before = write_bios("sda1");
		dev_write("sda1", 0, zs_pattern(4096, 1));
		EXPECT_EQ(write_bios("sda1"), before + 1);
		drain();
		if (times) {
			EXPECT_EQ(count("<4>zelsnap: error to write tracking bitmap header -5"), 1);
			// a crash now leaves a dirty header: the next attach cancels the trackers
			EXPECT_EQ(disk_header().dirty, 1u);
			EXPECT_NE(tracker("alpha"), nullptr);
			EXPECT_EQ(count("cancel all trackers"), 0);
		} else {
			EXPECT_EQ(count("<4>zelsnap: error to write tracking bitmap header -5"), 3);
			EXPECT_TRUE(logged_in_order(
			    {"<3>zelsnap: cannot mark tracking bitmap dirty, cancel all trackers",
			     "<6>zelsnap: disabling tracker alpha"}));
			EXPECT_EQ(tracker("alpha"), nullptr);
			EXPECT_EQ(zs_uuid_text(table()->tr[0].uuid), zero);
			EXPECT_EQ(disk_header().dirty, 0u) << "nothing reached the disk";
			// later tracked writes have no tracker to wait for
			dev_write("sda1", 8, zs_pattern(4096, 2));
			EXPECT_EQ(write_bios("sda1"), before + 2);
			ASSERT_EQ(ksim_disk_clear_faults("sdb"), 0);
			EXPECT_EQ(clear_dirtyflag(), "0");
			EXPECT_EQ(zs_uuid_text(disk_header().tr[0].uuid), zero);
		}
		EXPECT_EQ(vars()->emergency_stop, 0);
		ASSERT_EQ(ksim_disk_clear_faults("sdb"), 0);
		ASSERT_EQ(unload(), 0);

		mark();
		ASSERT_NO_FATAL_FAILURE(load_tracking({"force_continue_tracking_on_boot=1"}));
		EXPECT_TRUE(has_line("<6>zelsnap:   name=alpha uuid=" +
				     (times ? std::string(U1) : zero) + " plane=0"))
		    << log();
		ASSERT_EQ(unload(), 0);
	}
}

// A header that could not be written dirty at attach may still say clean on disk:
// the first tracked write has it written dirty before it goes down.
TEST_F(TrackerHeaderTest, FailedWriteAtAttachIsRedoneBeforeTheFirstTrackedWrite)
{
	ASSERT_NO_FATAL_FAILURE(write_header(0, 1, {{"alpha", 64, 8}}));
	ksim_disk_fault rule{0, 8, KSIM_IO_WRITE, -EIO, 0, 1, KSIM_FAULT_ALWAYS, 1};
	ASSERT_EQ(ksim_disk_add_fault("sdb", &rule), 0);
	ASSERT_NO_FATAL_FAILURE(load_tracking());
	EXPECT_TRUE(has_line("<4>zelsnap: error to write tracking bitmap header -5"));
	ASSERT_EQ(disk_header().dirty, 0u);
	ASSERT_EQ(enable("alpha", "/dev/sda1", U1), "0");
	dev_write("sda1", 0, zs_pattern(4096, 1));
	EXPECT_EQ(disk_header().dirty, 1u) << "a crash now would leave a clean header";
	ASSERT_EQ(ksim_disk_clear_faults("sdb"), 0);
}

// The tracker worker that gives up re-dirtying is preempted right after it took
// the last enabled slot's tracker away. A tracker enabled meanwhile in an earlier
// slot has a write waiting for the dirty header too: that write must not go down
// while its tracker stays enabled under a header that says clean.
tracker_info *giveup_table = nullptr;

bool worker_took_last_slot()
{
	return !strcmp(get_current()->comm, "qxsw_trc") && !giveup_table->tr[1].tracker;
}

TEST_F(TrackerHeaderTest, ATrackerEnabledWhileReDirtyingGivesUpIsNotLeftUnderACleanHeader)
{
	ASSERT_NO_FATAL_FAILURE(write_header(0, 2, {{"alpha", 64, 8}, {"beta", 128, 16}}));
	ASSERT_NO_FATAL_FAILURE(load_tracking());
	ASSERT_EQ(enable("beta", "/dev/sda2", U2), "0");
	ASSERT_EQ(clear_dirtyflag(), "0");
	ksim_disk_fault rule{0, 8, KSIM_IO_WRITE, -EIO, 0, 0, KSIM_FAULT_ALWAYS, 1};
	ASSERT_EQ(ksim_disk_add_fault("sdb", &rule), 0);

	giveup_table = table();
	PreemptGate gate(worker_took_last_slot);
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
	std::thread first([&] { dev_write("sda2", 0, zs_pattern(4096, 1)); });
	ASSERT_TRUE(gate.wait_held(deadline));
	EXPECT_EQ(enable("alpha", "/dev/sda1", U1), "0");
	uint64_t before = write_bios("sda1");
	std::atomic<task_struct *> second_task{nullptr};
	std::thread second([&] {
		second_task = get_current();
		dev_write("sda1", 0, zs_pattern(4096, 2));
	});
	// the second write waits for the header
	while (std::chrono::steady_clock::now() < deadline &&
	       !(second_task && ksim_task_sleeping(second_task)))
		std::this_thread::yield();
	EXPECT_EQ(write_bios("sda1"), before);
	gate.let_go();
	first.join();
	second.join();
	drain();
	EXPECT_EQ(write_bios("sda1"), before + 1);
	EXPECT_EQ(tracker("beta"), nullptr);
	EXPECT_FALSE(tracker("alpha") && disk_header().dirty == 0)
	    << "a tracked write went down under a clean header";
	EXPECT_EQ(tracker("alpha"), nullptr);
	EXPECT_EQ(zs_uuid_text(table()->tr[0].uuid), "00000000-0000-0000-0000-000000000000");
	ASSERT_EQ(ksim_disk_clear_faults("sdb"), 0);
}

} // namespace

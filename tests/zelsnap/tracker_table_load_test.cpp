// Tracker table loading: the "_BEGIN_", entry and "__END__" lines, their checks and
// result texts, slots kept across a load, boot "on" and the table a restart finds.
#include <string>
#include <thread>
#include <vector>

#include "tracker_fixture.h"

#include <ksim/disk.h>

namespace
{

const char *A1 = "11111111-2222-3333-4444-555555555555";
const char *A2 = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
const char *A3 = "12345678-9abc-def0-1234-56789abcdef0";
const char *NONE = "00000000-0000-0000-0000-000000000000";

class TableLoadTest : public TrackerTest
{
      protected:
	void load_table(const std::vector<std::string> &extra = {})
	{
		ASSERT_NO_FATAL_FAILURE(load_tracking(extra));
		load_fn = ZS_SYM(qxs_load_tracker_table);
	}

	// One "load_tr_table" line; its reply.
	std::string line(const std::string &name, const std::string &orig = "-", uint64_t start = 0,
			 uint64_t size = 0, const std::string &boot = "off")
	{
		sect_coverage sc = {start, size};
		load_fn(name.c_str(), orig.c_str(), sc, boot.c_str());
		return cmd_error;
	}

	std::string slot_name(int i)
	{
		return std::string(table()->tr[i].name, 0, 12).c_str();
	}

	// Unload keeping the table, and load again: a clean restart.
	void restart()
	{
		ASSERT_EQ(set_param("force_continue_tracking_on_boot", "1"), 0);
		ASSERT_EQ(unload(), 0);
		ASSERT_NO_FATAL_FAILURE(load_table());
	}

	decltype(&::qxs_load_tracker_table) load_fn = nullptr;
};

TEST_F(TableLoadTest, LinesAndTheirReplies)
{
	write_header(0, 0, {});
	ASSERT_NO_FATAL_FAILURE(load_table());
	struct {
		const char *name, *orig;
		uint64_t start, size;
		const char *reply;
	} lines[] = {
	    {"__END__", "-", 0, 0, "0"}, // no sequence open: nothing happens
	    {"a", "/dev/sda1", 100, 16, "0"},
	    {"_BEGIN_", "-", 0, 0, "0"},
	    {"a", "/dev/nosuch", 100, 16, "15 fail to open block device\n"},
	    {"a", "/dev/sda1", 100, 16, "0"},
	    {"b", "/dev/sda1", 108, 16, "22 tracker table b overwrapped with a\n"},
	    {"b", "/dev/sda2", 90, 40, "22 tracker table b overwrapped with a\n"},
	    {"b", "/dev/sda2", 116, 31,
	     "22 too few sectors allocated for tracker b.  32 sectors "
	     "required\n"},
	    {"b", "/dev/sda1", 0, 16, "22 tracker table b overwrapped with header\n"},
	    {"b", "/dev/sda2", 116, 32, "0"},
	};
	for (auto &l : lines) {
		SCOPED_TRACE(l.name + std::string(" ") + l.orig + " " + std::to_string(l.start));
		EXPECT_EQ(line(l.name, l.orig, l.start, l.size), l.reply);
	}
	// nothing of the sequence is in the table before its end
	EXPECT_EQ(table()->cnt, 0u);
	EXPECT_EQ(slot_name(0), "");
	EXPECT_EQ(count("<3>zelsnap: fail to open block device"), 1);
	EXPECT_EQ(
	    count("<3>zelsnap: too few sectors allocated for tracker b.  32 sectors required"), 1);
	mark();
	EXPECT_EQ(line("__END__"), "0");
	EXPECT_EQ(table()->cnt, 2u);
	EXPECT_EQ(slot_name(0), "a");
	EXPECT_EQ(tr_plane(&table()->tr[0], 1).start_sect, 108u);
	EXPECT_EQ(tr_plane(&table()->tr[1], 0).nr_sects, 16u);
	EXPECT_TRUE(logged_in_order({"<6>zelsnap: Tracker table loaded",
				     "<6>zelsnap:   name=a uuid=" + std::string(NONE) + " plane=0",
				     "<6>zelsnap:   plane0=(100, 8) plan1=(108, 8)",
				     "<6>zelsnap:   name=b uuid=" + std::string(NONE) + " plane=0",
				     "<6>zelsnap:   plane0=(116, 16) plan1=(132, 16)"}));
}

TEST_F(TableLoadTest, ThirtyTwoSlotsAndNoMore)
{
	write_header(0, 0, {});
	ASSERT_NO_FATAL_FAILURE(load_table());
	EXPECT_EQ(line("_BEGIN_"), "0");
	for (int i = 0; i < 32; i++)
		ASSERT_EQ(line("t" + std::to_string(i), "/dev/sda3", 8 + 16 * i, 16), "0") << i;
	EXPECT_EQ(line("t32", "/dev/sda3", 1000, 16), "24 too many tracker\n");
	EXPECT_EQ(line("__END__"), "0");
	EXPECT_EQ(table()->cnt, 32u);
	// a sequence that ends at once empties the table
	EXPECT_EQ(line("_BEGIN_"), "0");
	EXPECT_EQ(line("__END__"), "0");
	EXPECT_EQ(table()->cnt, 0u);
	EXPECT_EQ(slot_name(31), "");
}

TEST_F(TableLoadTest, UnchangedSlotsKeepTheirHistoryAndBootOnEnables)
{
	write_header(0, 2, {{"a", 100, 8, 1, A1}, {"b", 200, 8, 0, A2}});
	ASSERT_NO_FATAL_FAILURE(load_table());
	mark();
	EXPECT_EQ(line("_BEGIN_"), "0");
	EXPECT_EQ(line("a", "/dev/sda1", 100, 16, "on"), "0");
	EXPECT_EQ(line("b", "/dev/sda3", 201, 16, "on"), "0"); // moved: a new slot
	EXPECT_EQ(line("__END__"), "0");
	EXPECT_TRUE(has_line("<6>zelsnap: enabling existing tracker a"));
	EXPECT_EQ(count("enabling existing tracker b"), 0);
	EXPECT_EQ(get_uuid("a"), A1);
	ASSERT_NE(tracker("a"), nullptr);
	EXPECT_EQ(tracker("a")->hk.bm_offset, 108u); // plane 1 stays current
	EXPECT_EQ(zs_uuid_text(table()->tr[1].uuid), NONE);
	EXPECT_EQ(tracker("b"), nullptr);

	// the same table again: the enabled tracker stays; a changed start stops it
	EXPECT_EQ(line("_BEGIN_"), "0");
	EXPECT_EQ(line("a", "/dev/sda1", 100, 16, "on"), "0");
	EXPECT_EQ(line("__END__"), "0");
	EXPECT_EQ(get_uuid("a"), A1);
	mark();
	EXPECT_EQ(line("_BEGIN_"), "0");
	EXPECT_EQ(line("a", "/dev/sda1", 300, 16, "on"), "0");
	EXPECT_EQ(line("__END__"), "0");
	EXPECT_TRUE(has_line("<4>zelsnap: stop tracker a"));
	EXPECT_EQ(tracker("a"), nullptr);
	EXPECT_EQ(zs_uuid_text(table()->tr[0].uuid), NONE);
}

TEST_F(TableLoadTest, BootOffOnAnEnabledSlotLeavesNoHistoryToTrust)
{
	write_header(0, 1, {{"a", 100, 8, 0, A1}});
	ASSERT_NO_FATAL_FAILURE(load_table());
	EXPECT_EQ(line("_BEGIN_"), "0");
	EXPECT_EQ(line("a", "/dev/sda1", 100, 16, "on"), "0");
	EXPECT_EQ(line("__END__"), "0");
	EXPECT_EQ(switch_to("a", A2), "0");
	dev_write("sda1", 8 * 5, zs_pattern(512, 1));

	// loaded again without boot "on": the slot's history is dropped, and so is the tracker's
	EXPECT_EQ(line("_BEGIN_"), "0");
	EXPECT_EQ(line("a", "/dev/sda1", 100, 16, "off"), "0");
	EXPECT_EQ(line("__END__"), "0");
	ASSERT_NE(tracker("a"), nullptr); // it still runs
	EXPECT_EQ(get_uuid("a"), NONE);	  // and claims no change set a backup could build on
	EXPECT_EQ(zs_uuid_text(table()->tr[0].uuid), NONE);
	EXPECT_EQ(table()->tr[0].cur_plane & 0xff, 0u);
	EXPECT_EQ(tracker("a")->hk.bm_offset, 100u); // the plane its slot names
	EXPECT_EQ(zs_uuid_text(tracker("a")->uu_saved), NONE);
	// the next switch starts a change set that holds every later write
	EXPECT_EQ(switch_to("a", A3), "0");
	EXPECT_EQ(tracker("a")->hk.bm_offset, 108u);
	dev_write("sda1", 8 * 6, zs_pattern(512, 2));
	drain();
	EXPECT_TRUE(in_plane(108, A3, 6));
}

TEST_F(TableLoadTest, AnUnfinishedSequenceNeverReachesTheTable)
{
	write_header(0, 1, {{"a", 100, 8, 0, A1}});
	ASSERT_NO_FATAL_FAILURE(load_table());
	EXPECT_EQ(line("_BEGIN_"), "0");
	EXPECT_EQ(line("x", "/dev/sda2", 500, 32), "0");
	EXPECT_EQ(slot_name(0), "a");
	EXPECT_EQ(zs_uuid_text(table()->tr[0].uuid), A1);
	clear_dirtyflag();
	EXPECT_EQ(disk_header().cnt, 1u);
	EXPECT_EQ(std::string(disk_header().tr[0].name), "a");
	ASSERT_NO_FATAL_FAILURE(restart());
	EXPECT_EQ(line("y", "/dev/sda2", 500, 32), "0"); // no sequence survives a restart
	EXPECT_EQ(line("__END__"), "0");
	EXPECT_EQ(table()->cnt, 1u);
	EXPECT_EQ(slot_name(0), "a");
	EXPECT_EQ(zs_uuid_text(table()->tr[0].uuid), A1);

	// a "_BEGIN_" inside a sequence starts it again from slot 0
	EXPECT_EQ(line("_BEGIN_"), "0");
	EXPECT_EQ(line("x", "/dev/sda2", 500, 32), "0");
	EXPECT_EQ(line("_BEGIN_"), "0");
	EXPECT_EQ(line("a", "/dev/sda1", 100, 16, "on"), "0");
	EXPECT_EQ(line("__END__"), "0");
	EXPECT_EQ(table()->cnt, 1u);
	EXPECT_EQ(get_uuid("a"), A1);
}

TEST_F(TableLoadTest, NoDeviceAttached)
{
	ASSERT_NO_FATAL_FAILURE(load_table({}));
	for (const char *name : {"_BEGIN_", "a", "__END__"})
		EXPECT_EQ(line(name, "/dev/sda1", 100, 16),
			  "6 tracking bitmap device is not attached\n");
}

} // namespace

/*
 * Calls the tracker's operations in the loaded module directly and hands each reply back as a
 * string. load_tracking has to run first, since it fills the function pointers and the ops pointer
 * that the other helpers go through. Replies share the module's one cmd_error buffer, so a wrapper
 * copies the text out before it returns. in_plane takes another way: it asks the hookup layer
 * about a single chunk, with no command involved.
 */
#include "tracker_fixture.h"

#include <cstdio>
#include <cstring>

#include <ksim/disk.h>
#include <linux/rwsem.h>

void TrackerSyms::resolve()
{
// The list that declares the members also assigns them, so a new operation needs only an entry in
// ZS_TRACKER_SYMS.
#define ZS_TS(fn) fn = ZS_SYM(fn);
	ZS_TRACKER_SYMS(ZS_TS)
#undef ZS_TS
}

void TrackerTest::SetUp()
{
	HookupTest::SetUp();
	// sda1's 32640 chunks need 4080 bytes of bits. The extra sector of sda2 begins chunk 32641,
	// which takes it to the larger plane.
	ASSERT_NO_FATAL_FAILURE(make_disks({
	    {"sda",
	     kDiskSectors,
	     {{kPart1, kPart1Sectors}, {kPart2, kPart2Sectors}, {kPart3, kPart3Sectors}}},
	    {"sdb", kBitmapSectors},
	    {"sdc", kDiskSectors},
	}));
}

static void put_uuid(HookupSyms &m, const std::string &text, uint8_t *out)
{
	// Callers pass uninitialised stack buffers and an empty text skips the parse, so the bytes are
	// cleared first.
	memset(out, 0, 16);
	if (!text.empty()) {
		ASSERT_EQ(m.uuid_parse(text.c_str(), out), 0) << text;
	}
}

void TrackerTest::write_header(uint32_t dirty, uint32_t cnt, const std::vector<ZsTrSlot> &slots,
			       const std::vector<uint8_t> &tail, uint32_t sig, uint32_t ver,
			       const char *dev)
{
	uint8_t uu[16];
	// Checks the uuid texts before anything reaches the device; uu is only scratch space here.
	for (const ZsTrSlot &slot : slots)
		ASSERT_TRUE(slot.uuid.empty() || zs_uuid_bytes(slot.uuid, uu)) << slot.uuid;
	poke(dev, 0, zs_tracker_header(dirty, cnt, slots, tail, sig, ver));
}

tracker_info TrackerTest::disk_header(const char *dev)
{
	tracker_info hdr;
	EXPECT_EQ(zs_peek_header(dev, &hdr), 0);
	return hdr;
}

void TrackerTest::load_tracking(const std::vector<std::string> &extra, const std::string &path)
{
	std::vector<std::string> args;
	if (!path.empty())
		args.push_back("tracking_bitmap=" + path);
	args.insert(args.end(), extra.begin(), extra.end());
	ASSERT_NO_FATAL_FAILURE(load_hookups(args));
	// Only after the load, because the symbols belong to the module just inserted.
	t.resolve();
	tracker_ops = ZS_SYM(tracker_hookup_ops);
}

// A reply left by an earlier call must not pass for this call's own.
static void stale_reply(char *reply)
{
	strcpy(reply, "stale");
}

std::string TrackerTest::enable(const std::string &name, const std::string &dev, const char *uuid)
{
	uuid_t uu;
	put_uuid(m, uuid, uu);
	stale_reply(cmd_error);
	t.qxs_enable_tracker(name.c_str(), dev.c_str(), uu);
	return cmd_error;
}

std::string TrackerTest::disable(const std::string &name)
{
	stale_reply(cmd_error);
	t.qxs_disable_tracker(name.c_str());
	return cmd_error;
}

std::string TrackerTest::info(const std::string &name)
{
	stale_reply(cmd_error);
	t.qxs_tracker_info(name.c_str());
	return cmd_error;
}

std::string TrackerTest::list()
{
	stale_reply(cmd_error);
	t.qxs_enum_trackers();
	return cmd_error;
}

std::string TrackerTest::get_uuid(const std::string &name)
{
	stale_reply(cmd_error);
	t.qxs_get_uuid(name.c_str());
	return cmd_error;
}

std::string TrackerTest::switch_to(const std::string &name, const char *uuid)
{
	uuid_t uu;
	put_uuid(m, uuid, uu);
	stale_reply(cmd_error);
	down_write(hookups_lock);
	t.qxs_switch_plane(name.c_str(), uu);
	up_write(hookups_lock);
	return cmd_error;
}

std::string TrackerTest::clear_dirtyflag()
{
	stale_reply(cmd_error);
	t.qxs_clear_dirtyflag();
	return cmd_error;
}

std::string TrackerTest::activate(const std::string &devs)
{
	// The operation takes a writable string, so it gets its own NUL-terminated copy.
	std::vector<char> buf(devs.begin(), devs.end());
	buf.push_back('\0');
	t.qxs_switch_pending_planes(buf.data());
	return cmd_error;
}

tracker_info *TrackerTest::table()
{
	return *ZS_SYM(tr_info);
}

tracker_struct *TrackerTest::tracker(const std::string &name)
{
	return (tracker_struct *)m.find_hookup_by_name(HK_TRACKER, name.c_str());
}

bool TrackerTest::in_plane(uint64_t start, const uuid_t uuid, pagechunk_t chunk)
{
	ioh_bitmap bm{};
	bm.ioh = *ZS_SYM(trbm_h);
	bm.type = HK_TRACKER;
	bm.ops = tracker_ops;
	bm.offset = start;
	// uuid is an array parameter, hence a pointer: sizeof(uuid) would copy only a pointer's worth
	// of bytes.
	memcpy(bm.uuid, uuid, sizeof(uuid_t));
	return m.__is_tracked(chunk, &bm) != 0;
}

bool TrackerTest::in_plane(uint64_t start, const char *uuid, pagechunk_t chunk)
{
	uuid_t uu;
	put_uuid(m, uuid, uu);
	return in_plane(start, uu, chunk);
}

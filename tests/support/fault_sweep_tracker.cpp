// The tracker workload of the fault sweep: a one-slot table on sdc for sda2
// (1024 chunks, one bitmap page per plane), driven through the control device
// as a backup tool drives it.
#include "fault_sweep.h"

#include <cctype>
#include <cstdio>
#include <set>
#include <thread>

#include <ksim/disk.h>
#include <ksim/syscalls.h>

#include "core/ondisk.h"

namespace
{

const char *const kTrU1 = "0a1b2c3d-0000-4000-8000-00000000aa01";
const char *const kTrU2 = "0a1b2c3d-0000-4000-8000-00000000aa02";
const char *const kTrU3 = "0a1b2c3d-0000-4000-8000-00000000aa03";
const char *const kCtlNode = "/dev/zelsctl-sweep";
constexpr uint64_t kTrackedChunks = 1024; // sda2
// planes of 8 sectors at 8 and 16 of sdc
const char *const kTableEntry = "load_tr_table t1 /dev/sda2 8 16 ";

// Writes to sda2 (sector, sectors), one group per window of the workload.
struct TrWrite {
	uint64_t sector, sectors;
};
const TrWrite kBeforeSwitch[] = {{1 * 8, 8}, {5 * 8, 8}, {9 * 8 + 3, 8}};
const TrWrite kAfterSwitch[] = {{2 * 8, 8}, {5 * 8, 8}, {700 * 8, 16}, {1023 * 8, 8}};
const TrWrite kAfterRevert[] = {{3 * 8 + 7, 2}, {511 * 8, 8}};
const TrWrite kAfterTableLoad[] = {{4 * 8, 8}, {1000 * 8 + 1, 1}};

using ChunkSet = std::set<uint64_t>;

// The chunks a window's writes reached: those that completed, and those tried.
struct Window {
	ChunkSet done, tried;
	void add(const Window &w)
	{
		done.insert(w.done.begin(), w.done.end());
		tried.insert(w.tried.begin(), w.tried.end());
	}
};

// "0"; or a reported failure: the error number, a blank and a text, or a refused line.
bool succeeded(const std::string &what, const std::string &reply, bool must_succeed)
{
	if (reply == "0")
		return true;
	bool reported =
	    reply == "write refused" || (reply.size() > 2 && reply[0] >= '1' && reply[0] <= '9' &&
					 reply.find(' ') != std::string::npos);
	EXPECT_TRUE(reported) << what << ": the reply '" << reply
			      << "' is neither success nor a reported failure";
	EXPECT_FALSE(must_succeed) << what << ": '" << reply << "' without a fault";
	return false;
}

bool marked(const std::vector<uint8_t> &bits, uint64_t c)
{
	return (bits[c / 8] >> (c % 8)) & 1;
}

// Every completed write of the window is marked, and nothing that was never tried.
void expect_plane(const std::string &what, const std::vector<uint8_t> &bits, const Window &w)
{
	for (uint64_t c : w.done)
		EXPECT_TRUE(marked(bits, c))
		    << what << ": chunk " << c << " written but not marked";
	for (uint64_t c = 0; c < kTrackedChunks; c++)
		if (marked(bits, c) && !w.tried.count(c))
			ADD_FAILURE() << what << ": chunk " << c << " marked but never written";
}

// The header on sdc as it is now.
tracker_info disk_header()
{
	tracker_info h;
	EXPECT_EQ(zs_peek_header("sdc", &h), 0);
	return h;
}

} // namespace

// "QXTR", version 1, clean, one slot: t1, planes of 8 sectors at 8 and 16.
void FaultSweepTest::write_tracker_header()
{
	ASSERT_NO_FATAL_FAILURE(poke("sdc", 0, zs_tracker_header(0, 1, {{"t1", 8, 8}})));
	ASSERT_NO_FATAL_FAILURE(poke("sdc", 8, std::vector<uint8_t>(16 * 512, 0)));
}

// The whole stream of t1's plane (dump_current = current); false when a read
// failed or the stream is not the tracked device's.
bool FaultSweepTest::read_plane(int fd, int current, std::vector<uint8_t> *stream)
{
	stream->clear();
	if (set_param("dump_target", "t1") != 0 ||
	    set_param("dump_current", std::to_string(current)) != 0 || ksim_lseek(fd, 0, 0) != 0)
		return false;
	for (;;) {
		uint8_t buf[4096];
		long n = ksim_read(fd, buf, sizeof(buf));
		if (n < 0)
			return false;
		if (n == 0)
			break;
		stream->insert(stream->end(), buf, buf + n);
	}
	return stream->size() == kTrackedChunks / 8;
}

void FaultSweepTest::tracker_workload(const SweepFault &f)
{
	// a run without a fault armed must succeed at every step and check every claim
	const bool must = f.point < 0 && !f.fail_disk;
	int claims = 0;
	write_tracker_header();
	if (load({"tracking_bitmap=/dev/sdc", "force_continue_tracking_on_boot=1"}) != 0) {
		EXPECT_FALSE(must) << f.what << ": insmod";
		return;
	}
	int fd = make_ctl_node(kCtlNode) ? -1 : open_ctl(kCtlNode);
	EXPECT_TRUE(fd >= 0 || !must) << f.what << ": the control device";

	auto reply_of = [&](const std::string &step, const std::string &line) {
		return succeeded(f.what + ": " + step, fd >= 0 ? ctl(fd, line) : "write refused",
				 must);
	};
	auto write_all = [&](const TrWrite *w, size_t n, Window *win) {
		for (size_t i = 0; i < n; i++) {
			std::vector<uint8_t> d = zs_random_bytes(w[i].sectors * 512, w[i].sector);
			int r = zs_write_dev("/dev/sda2", w[i].sector, d.data(), d.size());
			EXPECT_TRUE(r == 0 || f.fail_disk)
			    << f.what << ": write at " << w[i].sector;
			for (uint64_t c = w[i].sector / 8;
			     c <= (w[i].sector + w[i].sectors - 1) / 8; c++) {
				win->tried.insert(c);
				if (r == 0)
					win->done.insert(c);
			}
		}
	};
	auto table_load = [&](const char *boot) {
		bool ok =
		    reply_of("table load", std::string("load_tr_table _BEGIN_ - 0 0 ") + boot);
		ok = reply_of("table load", kTableEntry + std::string(boot)) && ok;
		return reply_of("table load", std::string("load_tr_table __END__ - 0 0 ") + boot) &&
		       ok;
	};
	// The uuid the replies promise as current, "" once none is; and whether
	// the module still vouches for it (no emergency stop, the tracker runs).
	std::string cur_uuid;
	auto vouched = [&]() {
		if (cur_uuid.empty() || param("emergency_stop") != "0" || fd < 0)
			return false;
		EXPECT_EQ(set_param("dump_target", "t1"), 0);
		std::string now = ctl(fd, "get_uuid");
		EXPECT_TRUE(now == cur_uuid || now.empty() || !must)
		    << f.what << ": the current uuid is " << now << ", not " << cur_uuid;
		return now == cur_uuid;
	};
	auto check_readout = [&](const std::string &step, int current, const Window &w) {
		std::vector<uint8_t> bits;
		bool read = fd >= 0 && read_plane(fd, current, &bits);
		EXPECT_TRUE(read || !must) << f.what << ": " << step << ": read-out";
		if (read && vouched()) {
			expect_plane(f.what + ": " + step, bits, w);
			claims++;
		}
	};

	Window prev, cur;
	if (table_load("off") &&
	    reply_of("enable", std::string("enable_tracker t1 /dev/sda2 ") + kTrU1))
		cur_uuid = kTrU1;
	write_all(kBeforeSwitch, std::size(kBeforeSwitch), &cur);
	bool switched = reply_of("switch", std::string("switch_plane t1 ") + kTrU2);
	if (switched && !cur_uuid.empty()) {
		cur_uuid = kTrU2;
		prev = cur;
		cur = Window();
	}
	write_all(kAfterSwitch, std::size(kAfterSwitch), &cur);
	if (switched) {
		check_readout("previous plane after the switch", 0, prev);
		check_readout("current plane after the switch", 1, cur);
	}

	if (reply_of("revert", "revert_bitmap t1")) {
		// counted before its thread exists, until its last step
		while (param("revert_in_progress") != "0")
			std::this_thread::yield();
		if (switched && cur_uuid == kTrU2 && param("emergency_stop") == "0") {
			EXPECT_EQ(set_param("dump_target", "t1"), 0);
			std::string now = ctl(fd, "get_uuid");
			EXPECT_NE(now, kTrU2)
			    << f.what << ": the revert answered 0 and left the planes as they were";
			if (now == kTrU1) {
				cur_uuid = kTrU1;
				cur.add(prev);
			} else {
				cur_uuid.clear();
			}
		} else {
			cur_uuid.clear();
		}
	}
	write_all(kAfterRevert, std::size(kAfterRevert), &cur);
	check_readout("current plane after the revert", 1, cur);

	// an unchanged entry loaded with boot "on" leaves the enabled tracker and its history
	if (!table_load("on"))
		cur_uuid.clear();
	write_all(kAfterTableLoad, std::size(kAfterTableLoad), &cur);
	check_readout("current plane after the table load", 1, cur);

	auto check_disk = [&](const std::string &step) {
		std::vector<uint8_t> chunk(4096);
		ASSERT_EQ(ksim_disk_peek("sdc", 0, chunk.data(), chunk.size()), 0);
		const tracker_info *h = (const tracker_info *)chunk.data();
		if (h->sig != TRACKER_SIGNATURE || h->dirty || h->cnt < 1)
			return; // the bitmaps are not vouched for
		const tr_entry &e = h->tr[0];
		if (cur_uuid.empty() || zs_uuid_text(e.uuid) != cur_uuid)
			return; // cancelled, or another plane's history
		std::vector<uint8_t> page(4096);
		uint64_t start = e.plane[e.cur_plane & TR_PLANE_INDEX ? 1 : 0].start_sect;
		ASSERT_EQ(ksim_disk_peek("sdc", (start + 7) & ~7ULL, page.data(), page.size()), 0);
		EXPECT_EQ(memcmp(page.data(), e.uuid, 16), 0)
		    << f.what << ": " << step << ": a clean header vouches for a stale page";
		expect_plane(f.what + ": " + step + ", on disk",
			     std::vector<uint8_t>(page.begin() + 16, page.begin() + 16 + 128), cur);
		claims++;
	};
	if (reply_of("clear_dirtyflag", "clear_dirtyflag")) {
		EXPECT_EQ(disk_header().dirty, 0u) << f.what << ": clear_dirtyflag answered 0";
		check_disk("clear_dirtyflag");
	}

	close_ctl();
	ksim_unlink(kCtlNode);
	ksim_fault_clear_all();
	EXPECT_EQ(ksim_wait_io_idle(20000), 0) << f.what;
	EXPECT_EQ(unload(), 0) << f.what << ": rmmod";
	// what a backup would find after a restart
	check_disk("after rmmod");
	if (must) {
		EXPECT_EQ(claims, 6) << f.what << ": a run without a fault checks every claim";
	}
}

// After the run, as it left the tracking-bitmap device: a load, a table load,
// an enable, and a write that the current plane then shows.
void FaultSweepTest::later_enable(const std::string &what)
{
	ASSERT_EQ(load({"tracking_bitmap=/dev/sdc"}), 0) << what;
	int fd = make_ctl_node(kCtlNode) ? -1 : open_ctl(kCtlNode);
	ASSERT_GE(fd, 0) << what;
	const std::vector<std::string> lines = {
	    "load_tr_table _BEGIN_ - 0 0 off", std::string(kTableEntry) + "off",
	    "load_tr_table __END__ - 0 0 off", std::string("enable_tracker t1 /dev/sda2 ") + kTrU3};
	for (const std::string &line : lines)
		EXPECT_EQ(ctl(fd, line), "0") << what << ", later enable: " << line;
	std::vector<uint8_t> d = zs_random_bytes(4096, 77);
	EXPECT_EQ(zs_write_dev("/dev/sda2", 7 * 8, d.data(), d.size()), 0);
	std::vector<uint8_t> bits;
	EXPECT_TRUE(read_plane(fd, 1, &bits)) << what << ", later enable";
	if (!bits.empty()) {
		Window w;
		w.done = w.tried = {7};
		expect_plane(what + ", later enable", bits, w);
	}
	close_ctl();
	ksim_unlink(kCtlNode);
	EXPECT_EQ(ksim_wait_io_idle(20000), 0);
	EXPECT_EQ(unload(), 0) << what << ", later enable";
}

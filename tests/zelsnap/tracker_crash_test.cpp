// Crashes in the middle of a tracked write workload on image-file disks: a
// child machine writes, runs "clear_dirtyflag" now and then and is killed at a
// random moment; the images left behind are then read directly, and booted
// again. Either the header is dirty (the next attach cancels the trackers), or
// every write that had completed is marked in the plane. Never a clean header
// with a bit missing. The same check follows a crash at each write of the
// tracking-bitmap protocol in turn: the header at attach, the re-dirtying
// header, the bitmap pages and headers of "clear_dirtyflag" and of the unload.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ksim/boot.h>
#include <ksim/disk.h>
#include <ksim/module.h>
#include <ksim/syscalls.h>

#include "machine/zs_machine.h"

#include "core/ondisk.h"
#include "tracker/tracker.h"

namespace
{

const char *U1 = "11111111-2222-3333-4444-555555555555";
const uint64_t kTracked = 65536; // sectors of the tracked disk: planes of 8
const uint64_t kBitmap = 4096;	 // sectors of the tracking-bitmap disk
const uint64_t kPlane0 = 64;	 // its slot's plane 0
const unsigned kMaxWrites = 1 << 16;

struct Shared {
	std::atomic<uint32_t> n;      // completed writes logged
	std::atomic<uint32_t> cleans; // clear_dirtyflag runs that left the header clean
	struct {
		uint32_t sector, len;
	} w[kMaxWrites];
	// the verifying boot's findings
	std::atomic<int> attached;
	uint32_t cnt;
	uint8_t uuid[16];
};

// A prepared tracking-bitmap device: signature, version 1, one slot, clean planes.
void prepare(const std::string &bitmap_img, const std::string &tracked_img)
{
	std::vector<uint8_t> img = zs_tracker_header(0, 1, {{"alpha", kPlane0, 8}});
	img.resize(kBitmap * 512);
	int fd = open(bitmap_img.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(pwrite(fd, img.data(), img.size(), 0), (ssize_t)img.size());
	close(fd);
	fd = open(tracked_img.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(ftruncate(fd, (off_t)(kTracked * 512)), 0);
	close(fd);
}

void create_disks(const std::string &dir)
{
	ksim_boot();
	if (!zs_make_disks({{"sda", KSIM_SIZE_OF_FILE, {}, dir + "/sda.img"},
			    {"sdb", KSIM_SIZE_OF_FILE, {}, dir + "/sdb.img"}})
		 .empty())
		_exit(4);
}

void load_module()
{
	if (zs_insmod({"tracking_bitmap=/dev/sdb"}))
		_exit(5);
}

void boot(const std::string &dir)
{
	create_disks(dir);
	load_module();
}

// The tracker of sda, as the table on the prepared device names it.
void enable_alpha()
{
	auto enable = ZS_SYM(qxs_enable_tracker);
	uint8_t uu[16];
	if (!zs_uuid_bytes(U1, uu) || enable("alpha", "/dev/sda", uu))
		_exit(6);
}

// The crashing machine: never returns.
[[noreturn]] void workload(const std::string &dir, Shared *sh, uint64_t seed)
{
	boot(dir);
	enable_alpha();
	auto clear = ZS_SYM(qxs_clear_dirtyflag);

	std::mutex burst_mu, log_mu;
	std::atomic<bool> stop{false};
	std::vector<std::thread> writers;
	for (int t = 0; t < 2; t++) {
		writers.emplace_back([&, t] {
			std::mt19937_64 rng(seed * 31 + (uint64_t)t);
			std::vector<uint8_t> buf(16 * 512, (uint8_t)t);
			int fd = ksim_open("/dev/sda", KSIM_O_RDWR);
			while (!stop.load()) {
				// a gate only: a write in flight may meet "clear_dirtyflag"
				{
					std::lock_guard<std::mutex> g(burst_mu);
				}
				uint32_t len = 1 + (uint32_t)(rng() % 16);
				uint32_t sector = (uint32_t)(rng() % (kTracked - len));
				if (ksim_pwrite(fd, buf.data(), len * 512, (int64_t)sector * 512) !=
				    (ssize_t)(len * 512))
					_exit(7);
				std::lock_guard<std::mutex> lg(log_mu);
				uint32_t i = sh->n.load();
				if (i < kMaxWrites) {
					sh->w[i].sector = sector;
					sh->w[i].len = len;
					sh->n.store(i + 1);
				}
			}
		});
	}
	// bursts of writes, then a pause with "clear_dirtyflag", so that the header
	// is clean for a good part of the time and the next burst dirties it again
	std::mt19937_64 rng(seed);
	for (;;) {
		std::this_thread::sleep_for(std::chrono::microseconds(500 + rng() % 3000));
		std::lock_guard<std::mutex> g(burst_mu);
		if (clear() == 0)
			sh->cleans++;
		std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
	}
}

// The next boot: what the attach makes of the header.
[[noreturn]] void verify_boot(const std::string &dir, Shared *sh)
{
	boot(dir);
	tracker_info *hdr = *ZS_SYM(tr_info);
	if (!hdr)
		_exit(8);
	sh->cnt = hdr->cnt;
	memcpy(sh->uuid, hdr->tr[0].uuid, 16);
	sh->attached = 1;
	_exit(0);
}

int run_child(std::function<void()> fn)
{
	pid_t pid = fork();
	if (pid == 0) {
		// no test to fail in here: a missing symbol ends the machine
		zs_sym_exit_on_missing(3);
		fn();
		_exit(0);
	}
	return pid;
}

// What a crashed machine left: a clean header has every completed write
// marked, and the next attach cancels the tracker exactly when it was dirty.
void check_crashed(const std::string &dir, Shared *sh, uint64_t seed, bool *clean)
{
	int fd = open((dir + "/sdb.img").c_str(), O_RDONLY);
	ASSERT_GE(fd, 0);
	std::vector<uint8_t> img(kBitmap * 512);
	ASSERT_EQ(pread(fd, img.data(), img.size(), 0), (ssize_t)img.size());
	close(fd);
	const tracker_info *hdr = reinterpret_cast<const tracker_info *>(img.data());
	uint32_t n = sh->n.load();
	*clean = hdr->dirty == 0;
	if (*clean) {
		uint8_t uu[16];
		ASSERT_TRUE(zs_uuid_bytes(U1, uu));
		ASSERT_EQ(memcmp(hdr->tr[0].uuid, uu, 16), 0);
		const uint8_t *page = img.data() + kPlane0 * 512;
		if (n) {
			ASSERT_EQ(memcmp(page, uu, 16), 0) << "plane 0's page";
		}
		int missed = 0;
		for (uint32_t i = 0; i < n; i++) {
			uint64_t first = sh->w[i].sector >> 3;
			uint64_t last = (sh->w[i].sector + sh->w[i].len - 1) >> 3;
			for (uint64_t c = first; c <= last; c++)
				if (!((page[16 + c / 8] >> (c % 8)) & 1) && missed++ < 5)
					ADD_FAILURE() << "clean header, chunk " << c
						      << " of a completed write unmarked";
		}
		EXPECT_EQ(missed, 0) << "seed " << seed;
	}

	pid_t pid = run_child([&] { verify_boot(dir, sh); });
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
	ASSERT_EQ(sh->attached.load(), 1);
	if (*clean) {
		EXPECT_EQ(sh->cnt, 1u);
		EXPECT_EQ(sh->uuid[0], 0x11);
	} else {
		EXPECT_EQ(sh->cnt, 0u);
	}
}

TEST(TrackerCrashTest, NeverACleanHeaderWithABitMissing)
{
	uint64_t seed = getenv("ZS_SEED") ? strtoull(getenv("ZS_SEED"), nullptr, 0) : 11;
	const int rounds = getenv("ZS_CRASH_ROUNDS") ? atoi(getenv("ZS_CRASH_ROUNDS")) : 8;
	printf("tracker crash seed %llu, %d rounds\n", (unsigned long long)seed, rounds);
	std::string dir = zs_make_dir("zs-crash");
	ASSERT_NE(dir, "");
	Shared *sh = (Shared *)mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE,
				    MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	ASSERT_NE(sh, MAP_FAILED);
	std::mt19937_64 rng(seed);
	int clean_at_crash = 0, total_writes = 0, total_cleans = 0;

	for (int round = 0; round < rounds; round++) {
		SCOPED_TRACE("round " + std::to_string(round));
		ASSERT_NO_FATAL_FAILURE(prepare(dir + "/sdb.img", dir + "/sda.img"));
		memset((void *)sh, 0, sizeof(*sh));
		uint64_t round_seed = rng();
		pid_t pid = run_child([&] { workload(dir, sh, round_seed); });
		ASSERT_GT(pid, 0);
		// wait for the machine to have written, then crash it at a random moment
		for (int i = 0; i < 2000 && sh->n.load() < 20; i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		std::this_thread::sleep_for(std::chrono::microseconds(rng() % 60000));
		kill(pid, SIGKILL);
		int status = 0;
		ASSERT_EQ(waitpid(pid, &status, 0), pid);
		ASSERT_TRUE(WIFSIGNALED(status)) << "the machine ended by itself: " << status;
		// what the killed process had submitted to the host settles first
		std::this_thread::sleep_for(std::chrono::milliseconds(50));

		total_cleans += (int)sh->cleans.load();
		bool clean = false;
		ASSERT_NO_FATAL_FAILURE(check_crashed(dir, sh, seed, &clean));
		clean_at_crash += clean;
		total_writes += (int)sh->n.load();
	}
	printf("tracker crash: %d of %d crashes left a clean header, %d completed writes\n",
	       clean_at_crash, rounds, total_writes);
	EXPECT_GT(total_cleans, 0) << "clear_dirtyflag never left the header clean";
	munmap(sh, sizeof(Shared));
	zs_remove_dir(dir);
}

/*
 * A machine that runs a fixed workload with every completion of the
 * tracking-bitmap device passed on one at a time: it dies once its stop-th
 * write has reached the device, before the write's completion is seen.
 * stop 0 runs the whole workload and counts the writes.
 */
[[noreturn]] void protocol_workload(const std::string &dir, Shared *sh, uint64_t stop,
				    uint64_t seed)
{
	create_disks(dir);
	if (ksim_disk_hold("sdb", 1))
		_exit(9);
	std::atomic<bool> done{false};
	std::thread gate([&] {
		while (!done.load()) {
			if (ksim_disk_wait_held("sdb", 1, 20))
				continue;
			struct ksim_io_stats st;
			ksim_disk_stats("sdb", &st);
			if (stop && st.write_bios >= stop)
				kill(getpid(), SIGKILL);
			sh->cnt = (uint32_t)st.write_bios;
			ksim_disk_release("sdb", 1);
		}
	});
	load_module();
	enable_alpha();
	auto clear = ZS_SYM(qxs_clear_dirtyflag);
	std::mt19937_64 rng(seed);
	std::vector<uint8_t> buf(16 * 512, 7);
	int fd = ksim_open("/dev/sda", KSIM_O_RDWR);
	for (int round = 0; round < 3; round++) {
		for (int k = 0; k < 4; k++) {
			uint32_t len = 1 + (uint32_t)(rng() % 16);
			uint32_t sector = (uint32_t)(rng() % (kTracked - len));
			if (ksim_pwrite(fd, buf.data(), len * 512, (int64_t)sector * 512) !=
			    (ssize_t)(len * 512))
				_exit(7);
			uint32_t i = sh->n.load();
			sh->w[i].sector = sector;
			sh->w[i].len = len;
			sh->n.store(i + 1);
		}
		clear();
	}
	ksim_close(fd);
	// the unload keeps the history: it writes the pages, then the header
	if (ksim_param_set("zelsnap", "force_continue_tracking_on_boot", "1") ||
	    ksim_rmmod("zelsnap"))
		_exit(10);
	done = true;
	gate.join();
	_exit(0);
}

TEST(TrackerCrashTest, CrashAtEachProtocolWrite)
{
	const uint64_t seed = 17;
	std::string dir = zs_make_dir("zs-crash");
	ASSERT_NE(dir, "");
	Shared *sh = (Shared *)mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE,
				    MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	ASSERT_NE(sh, MAP_FAILED);

	// a run to its end tells how many writes the protocol makes
	ASSERT_NO_FATAL_FAILURE(prepare(dir + "/sdb.img", dir + "/sda.img"));
	memset((void *)sh, 0, sizeof(*sh));
	pid_t pid = run_child([&] { protocol_workload(dir, sh, 0, seed); });
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
	const uint64_t total = sh->cnt;
	// attach, and per round at least a re-dirtying header, a page and a clean header
	ASSERT_GE(total, 1u + 3 * 3);
	bool clean = false;
	ASSERT_NO_FATAL_FAILURE(check_crashed(dir, sh, seed, &clean));
	EXPECT_TRUE(clean) << "the unload that keeps the history leaves the header clean";

	int clean_at_crash = 0;
	for (uint64_t stop = 1; stop <= total; stop++) {
		SCOPED_TRACE("crash at write " + std::to_string(stop));
		ASSERT_NO_FATAL_FAILURE(prepare(dir + "/sdb.img", dir + "/sda.img"));
		memset((void *)sh, 0, sizeof(*sh));
		pid = run_child([&] { protocol_workload(dir, sh, stop, seed); });
		ASSERT_EQ(waitpid(pid, &status, 0), pid);
		if (!WIFSIGNALED(status)) {
			// the timing of bit sets against clear_dirtyflag can save a write: this run
			// ended, cleanly, before it had a write numbered stop
			ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
			ASSERT_LT(sh->cnt, stop) << "the machine ended by itself";
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
		ASSERT_NO_FATAL_FAILURE(check_crashed(dir, sh, seed, &clean));
		clean_at_crash += clean;
	}
	printf("tracker protocol crash: %llu write points, %d left a clean header\n",
	       (unsigned long long)total, clean_at_crash);
	EXPECT_GT(clean_at_crash, 0) << "no crash point was checked against a clean header";
	munmap(sh, sizeof(Shared));
	zs_remove_dir(dir);
}

} // namespace

// The device fixture of every zelsnap.ko test on ksim: disks laid out from a table,
// the module loaded and unloaded with parameters, its parameter files and kernel log,
// snapshot devices made and removed, devices read and written, the
// module's work drained, and at the end the proof that nothing of the module is left.
// The kind-specific fixtures (snap_fixture.h, hookup_fixture.h, tracker_fixture.h,
// ctl_fixture.h, zs_iomod.h) add only what their kind needs on top of it.
#ifndef ZS_ZELSNAP_FIXTURE_H
#define ZS_ZELSNAP_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <ksim/disk.h>
#include <ksim/memory.h>
#include <ksim/module.h>

#include "machine/zs_machine.h"

// The control device's node as the tests make it.
#define ZS_CTL_NODE "/dev/zelsctl"

struct qxs_vars_struct;
struct hookup_device;

// Non-fatal expectations that nothing of the module is left (zs_leftovers): `what`
// names the situation in messages.
void zs_expect_clean(const ZsBaseline &base, const char *what = "after unload");

class ZelsnapTest : public ::testing::Test
{
      protected:
	void SetUp() override;
	// Closes the control device, removes mapped devices, unloads the module if a
	// test left it loaded, clears platform faults, removes disks and image files
	// and checks that all is clean.
	void TearDown() override;

	// ---- disks ----

	// Makes the disks of the layout (fatal in the calling test on failure: use
	// ASSERT_NO_FATAL_FAILURE).
	void make_disks(const std::vector<ZsDisk> &layout);
	// A directory of this test's own for image files; TearDown removes it.
	std::string image_dir();

	// ---- the module ----

	// insmod with "name=value" arguments; the insmod result.
	int load(const std::vector<std::string> &args = {});
	// load() that must succeed (fatal in the calling test otherwise).
	void load_ok(const std::vector<std::string> &args = {});
	int unload();
	bool loaded() const;

	// Parameter file text without the trailing newline; throws when it cannot be read.
	std::string param(const std::string &name) const;
	// Write a parameter file; the write's result (0 or -errno).
	int set_param(const std::string &name, const std::string &value);

	// The module's global record (valid while this load lasts).
	qxs_vars_struct *vars();

	// Kernel log since the mark (set by SetUp, moved by mark()).
	void mark();
	std::string log() const;
	std::vector<std::string> log_lines() const;
	bool has_line(const std::string &line) const;
	int count(const std::string &text) const;
	// Waits (host time) for a line containing text after the mark.
	bool wait_for(const std::string &text, unsigned int timeout_ms = 20000) const;
	// Every line of `lines` is logged exactly, in this order (others may lie between).
	::testing::AssertionResult logged_in_order(const std::vector<std::string> &lines) const;

	// ---- the control device ----

	// The node for cdev_major and minor, made as user space makes it (TearDown
	// removes it): 0 or -errno.
	int make_ctl_node(const std::string &node = ZS_CTL_NODE, unsigned int minor = 0);
	// A file on the node opened read-write (TearDown closes it): the descriptor or -errno.
	int open_ctl(const std::string &node = ZS_CTL_NODE);
	// Closes every file that open_ctl opened.
	void close_ctl();
	// One command: the line and its newline in one write. The reply is cmd_error as
	// this very command left it, or "write refused" when the write did not take the
	// whole line.
	std::string ctl(int fd, const std::string &line);

	// ---- snapshot devices ----

	// The device-mapper table `table` as mapped device dm: 0 or -errno.
	int create(const std::string &dm, const std::string &table);
	// A snapshot NAME of orig (a /dev path) on cow as mapped device dm, as long as
	// orig (fallback_len when orig's size cannot be read).
	int create_snap(const std::string &dm, const std::string &name, const std::string &orig,
			const std::string &cow, const std::string &uuid = "",
			uint64_t fallback_len = 0);
	int remove_dm(const std::string &dm);
	// The registered snapshot named name, or null.
	hookup_device *snapshot(const std::string &name);

	// ---- device contents and I/O ----

	// dev is a device name ("sda1") or a node path ("/dev/mapper/s").
	static std::string dev_path(const std::string &dev);
	// Through the node, in the calling task: a failed write is fatal in the calling
	// test, a failed read fails it.
	void dev_write(const std::string &dev, uint64_t sector, const std::vector<uint8_t> &data);
	std::vector<uint8_t> dev_read(const std::string &dev, uint64_t sector, size_t len);
	// Contents without I/O.
	std::vector<uint8_t> peek(const char *dev, uint64_t sector, size_t len);
	void poke(const char *dev, uint64_t sector, const std::vector<uint8_t> &data);
	// zs_bio_io(), failing the calling test when the device cannot be opened.
	ZsBioResult bio_io(const std::string &path, bool write, uint64_t sector,
			   const std::vector<ZsSeg> &segs, const std::vector<uint8_t> &data = {});
	// zs_pattern(len, seed) poked at sector of dev: the bytes.
	std::vector<uint8_t> fill(const char *dev, uint64_t sector, size_t len, uint8_t seed);

	// The disk's I/O counters, write and read bios that reached its driver, its openers.
	ksim_io_stats stats(const char *dev);
	uint64_t write_bios(const char *dev);
	uint64_t read_bios(const char *dev);
	int openers(const char *dev);

	// Every bio has completed and every work item queued for it has run; false
	// when bios were still in flight after 20 s (completions held).
	bool drain();

	ZsBaseline base_;
	unsigned long long mark_ = 0;
	bool check_clean_ = true; // TearDown's final check
	std::string image_dir_;
	std::vector<std::string> ctl_nodes_;
	std::vector<int> ctl_fds_;
};

#endif

/*
 * Gives each test a simulated kernel without the module, and afterwards takes everything down in
 * an order that lets leftovers show. SetUp stores a baseline of resources and a position in the
 * kernel log; the log queries see only what came after that position. Control nodes, descriptors
 * and the image directory are remembered as they are made, so that TearDown can release them.
 * Helpers that reach into the module look its symbols up at each call and so need it loaded.
 */
#include "zelsnap_fixture.h"

#include <ksim/block.h>
#include <ksim/boot.h>
#include <ksim/disk.h>
#include <ksim/dm.h>
#include <ksim/dmesg.h>
#include <ksim/faults.h>
#include <ksim/syscalls.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "core/qxsnap.h"
#include "core/qxsworker.h"
#include "hookup/hookup.h"

void zs_expect_clean(const ZsBaseline &base, const char *what)
{
	// Each leftover is its own non-fatal failure, so one run lists them all.
	for (const std::string &left : zs_leftovers(base))
		ADD_FAILURE() << what << ": " << left;
}

void ZelsnapTest::SetUp()
{
	ksim_boot();
	// Faults and a module left by an earlier test go before the baseline is taken; otherwise they
	// would count as this test's starting state.
	ksim_fault_clear_all();
	if (ksim_module_loaded(ZS_MODULE))
		ksim_rmmod(ZS_MODULE);
	base_ = zs_baseline();
	mark();
}

void ZelsnapTest::TearDown()
{
	// Descriptors go first and device-mapper devices before the unload, as either can hold a
	// reference that makes rmmod fail. Faults are cleared in between, so that an injected error
	// cannot hit the teardown itself.
	close_ctl();
	for (const std::string &node : ctl_nodes_)
		ksim_unlink(node.c_str());
	ctl_nodes_.clear();
	ksim_fault_clear_all();
	ksim_wait_io_idle(20000);
	ksim_dm_remove_all();
	if (loaded()) {
		EXPECT_EQ(unload(), 0) << "rmmod at the end of the test";
	}
	ksim_wait_io_idle(20000);
	// Compared after the unload and a second wait, when the module has had its chance to give
	// everything back, and before the disks are removed.
	if (check_clean_)
		zs_expect_clean(base_, "at the end of the test");
	ksim_disk_remove_all();
	if (!image_dir_.empty())
		zs_remove_dir(image_dir_);
	image_dir_.clear();
}

// ---- disks ----

void ZelsnapTest::make_disks(const std::vector<ZsDisk> &layout)
{
	std::string err = zs_make_disks(layout);
	ASSERT_EQ(err, "");
}

std::string ZelsnapTest::image_dir()
{
	// Made at the first request and then reused, so tests without image files create no directory.
	if (image_dir_.empty())
		image_dir_ = zs_make_dir("zs-images");
	EXPECT_NE(image_dir_, "") << "no directory for image files";
	return image_dir_;
}

// ---- the module ----

int ZelsnapTest::load(const std::vector<std::string> &args)
{
	return zs_insmod(args);
}

void ZelsnapTest::load_ok(const std::vector<std::string> &args)
{
	int r = load(args);
	ASSERT_EQ(r, 0) << "insmod " ZELSNAP_KO " failed\n" << log();
}

int ZelsnapTest::unload()
{
	return ksim_rmmod(ZS_MODULE);
}

bool ZelsnapTest::loaded() const
{
	return ksim_module_loaded(ZS_MODULE) != 0;
}

std::string ZelsnapTest::param(const std::string &name) const
{
	std::string s;
	int r = zs_param(name, &s);
	// Throws because a function that returns a value cannot use ASSERT; the test still fails with
	// the message.
	if (r < 0)
		throw std::runtime_error("cannot read parameter " + name + ": " +
					 std::to_string(r));
	return s;
}

int ZelsnapTest::set_param(const std::string &name, const std::string &value)
{
	return ksim_param_set(ZS_MODULE, name.c_str(), value.c_str());
}

qxs_vars_struct *ZelsnapTest::vars()
{
	return ZS_SYM(qxs_vars);
}

void ZelsnapTest::mark()
{
	// Moves the start of what log, count, has_line and wait_for see. Call it between two phases of
	// a test to leave out earlier messages.
	mark_ = ksim_dmesg_seq();
}

std::string ZelsnapTest::log() const
{
	return ksim_dmesg_text(mark_);
}

std::vector<std::string> ZelsnapTest::log_lines() const
{
	std::vector<std::string> lines;
	std::istringstream in(log());
	std::string line;
	while (std::getline(in, line))
		lines.push_back(line);
	return lines;
}

bool ZelsnapTest::has_line(const std::string &line) const
{
	return ksim_dmesg_has_line_since(mark_, line.c_str()) != 0;
}

int ZelsnapTest::count(const std::string &text) const
{
	return ksim_dmesg_count_since(mark_, text.c_str());
}

bool ZelsnapTest::wait_for(const std::string &text, unsigned int timeout_ms) const
{
	return ksim_dmesg_wait_for(mark_, text.c_str(), timeout_ms) == 1;
}

::testing::AssertionResult ZelsnapTest::logged_in_order(const std::vector<std::string> &lines) const
{
	std::vector<std::string> got = log_lines();
	size_t at = 0;
	// Other lines may stand between the wanted ones. The position moves past each match, so a line
	// wanted twice must have been logged twice.
	for (const std::string &want : lines) {
		while (at < got.size() && got[at] != want)
			at++;
		if (at == got.size())
			return ::testing::AssertionFailure()
			       << "line \"" << want << "\" missing or out of order in:\n"
			       << log();
		at++;
	}
	return ::testing::AssertionSuccess();
}

// ---- the control device ----

int ZelsnapTest::make_ctl_node(const std::string &node, unsigned int minor)
{
	// The major number is read from the loaded module's parameter; 0, or text that is no number,
	// gives -ENODEV.
	std::string major;
	int r = zs_param("cdev_major", &major);
	if (r)
		return r;
	unsigned long m = strtoul(major.c_str(), nullptr, 10);
	if (!m)
		return -ENODEV;
	// A node of the same name may still carry another major, so it is replaced, and only a node
	// really made is recorded for TearDown.
	ksim_unlink(node.c_str());
	r = ksim_mknod(node.c_str(), KSIM_S_IFCHR | 0600, KSIM_MKDEV((unsigned int)m, minor));
	if (r == 0)
		ctl_nodes_.push_back(node);
	return r;
}

int ZelsnapTest::open_ctl(const std::string &node)
{
	int fd = ksim_open(node.c_str(), KSIM_O_RDWR);
	// The fixture closes recorded descriptors in close_ctl; a failed open is returned as it is and
	// not recorded.
	if (fd >= 0)
		ctl_fds_.push_back(fd);
	return fd;
}

void ZelsnapTest::close_ctl()
{
	for (int fd : ctl_fds_)
		ksim_close(fd);
	ctl_fds_.clear();
}

std::string ZelsnapTest::ctl(int fd, const std::string &line)
{
	// a reply left by an earlier command must not pass for this one's
	strcpy(ZS_SYM(cmd_error), "stale");
	std::string bytes = line + "\n";
	// A short or failed write gives this fixed text instead of cmd_error, which would still hold
	// the stale marker or a partial result.
	if (ksim_write(fd, bytes.data(), bytes.size()) != (long)bytes.size())
		return "write refused";
	std::string reply;
	EXPECT_EQ(zs_param("cmd_error", &reply), 0);
	return reply;
}

// ---- snapshot devices ----

int ZelsnapTest::create(const std::string &dm, const std::string &table)
{
	return ksim_dm_create(dm.c_str(), table.c_str());
}

int ZelsnapTest::create_snap(const std::string &dm, const std::string &name,
			     const std::string &orig, const std::string &cow,
			     const std::string &uuid, uint64_t fallback_len)
{
	int64_t len = zs_dev_sectors(orig);
	// An origin whose size cannot be read takes fallback_len, so a test can still send a table
	// that names a missing device.
	if (len < 0)
		len = (int64_t)fallback_len;
	return create(dm, zs_snap_table((uint64_t)len, name, orig, cow, uuid));
}

int ZelsnapTest::remove_dm(const std::string &dm)
{
	return ksim_dm_remove(dm.c_str());
}

hookup_device *ZelsnapTest::snapshot(const std::string &name)
{
	return ZS_SYM(find_hookup_by_name)(HK_SNAPSHOT, name.c_str());
}

// ---- device contents and I/O ----

std::string ZelsnapTest::dev_path(const std::string &dev)
{
	// "sda1" becomes "/dev/sda1"; an absolute path and an empty name pass unchanged.
	return dev.empty() || dev[0] == '/' ? dev : "/dev/" + dev;
}

void ZelsnapTest::dev_write(const std::string &dev, uint64_t sector,
			    const std::vector<uint8_t> &data)
{
	int r = zs_write_dev(dev_path(dev), sector, data.data(), data.size());
	ASSERT_EQ(r, 0) << "write " << dev_path(dev) << " at " << sector << ", " << data.size()
			<< " bytes";
}

std::vector<uint8_t> ZelsnapTest::dev_read(const std::string &dev, uint64_t sector, size_t len)
{
	std::vector<uint8_t> buf(len);
	int r = zs_read_dev(dev_path(dev), sector, buf.data(), len);
	EXPECT_EQ(r, 0) << "read " << dev_path(dev) << " at " << sector << ", " << len << " bytes";
	return buf;
}

ZsBioResult ZelsnapTest::bio_io(const std::string &path, bool write, uint64_t sector,
				const std::vector<ZsSeg> &segs, const std::vector<uint8_t> &data)
{
	ZsBioResult r = zs_bio_io(path, write, sector, segs, data);
	EXPECT_EQ(r.error, "");
	return r;
}

std::vector<uint8_t> ZelsnapTest::peek(const char *dev, uint64_t sector, size_t len)
{
	std::vector<uint8_t> buf(len);
	EXPECT_EQ(ksim_disk_peek(dev, sector, buf.data(), len), 0) << dev;
	return buf;
}

void ZelsnapTest::poke(const char *dev, uint64_t sector, const std::vector<uint8_t> &data)
{
	ASSERT_EQ(ksim_disk_poke(dev, sector, data.data(), data.size()), 0) << dev;
}

std::vector<uint8_t> ZelsnapTest::fill(const char *dev, uint64_t sector, size_t len, uint8_t seed)
{
	// Returns the pattern it stored, so the test can compare later reads with it.
	std::vector<uint8_t> v = zs_pattern(len, seed);
	poke(dev, sector, v);
	return v;
}

ksim_io_stats ZelsnapTest::stats(const char *dev)
{
	ksim_io_stats st{};
	EXPECT_EQ(ksim_disk_stats(dev, &st), 0) << dev;
	return st;
}

uint64_t ZelsnapTest::write_bios(const char *dev)
{
	return stats(dev).write_bios;
}

uint64_t ZelsnapTest::read_bios(const char *dev)
{
	return stats(dev).read_bios;
}

int ZelsnapTest::openers(const char *dev)
{
	struct ksim_disk_info info {
	};
	EXPECT_EQ(ksim_disk_info(dev, &info), 0) << dev;
	return info.openers;
}

bool ZelsnapTest::drain()
{
	// once bios stay in flight (held completions), waiting again only costs time
	bool idle = true;
	auto wait = [&] {
		if (idle)
			idle = ksim_wait_io_idle(20000) == 0;
	};
	// Finished I/O can queue work and work can submit new I/O, so one pass may not be enough;
	// three rounds let such chains run out.
	for (int round = 0; round < 3; round++) {
		wait();
		// Without the module there are no queues to flush, and looking up their symbols would have
		// nothing to find.
		if (!loaded())
			continue;
		ZS_SYM(flush_qxsworkqueue)(*ZS_SYM(qxsw_top));
		wait();
		ZS_SYM(flush_qxsworkqueue)(*ZS_SYM(qxsw_bot));
		ZS_SYM(flush_qxsworkqueue)(*ZS_SYM(qxsw_trc));
	}
	wait();
	// False once any wait has failed, even if the I/O ended later, because no further wait is made
	// after that.
	return idle;
}

#include "ctl_fixture.h"

#include <ksim/syscalls.h>

void CtlTest::TearDown()
{
	close_all();
	ksim_unlink(ZS_CTL_NODE);
	ZelsnapTest::TearDown();
}

void CtlTest::load_ctl(const std::vector<std::string> &args, unsigned int minor)
{
	ASSERT_NO_FATAL_FAILURE(load_ok(args));
	unsigned int major = (unsigned int)std::stoul(param("cdev_major"));
	ASSERT_GT(major, 0u);
	ksim_unlink(ZS_CTL_NODE);
	ASSERT_EQ(ksim_mknod(ZS_CTL_NODE, KSIM_S_IFCHR | 0600, KSIM_MKDEV(major, minor)), 0);
	fd_ = open_node();
	ASSERT_GE(fd_, 0);
}

int CtlTest::open_node()
{
	int fd = ksim_open(ZS_CTL_NODE, KSIM_O_RDWR);
	if (fd >= 0)
		fds_.push_back(fd);
	return fd;
}

void CtlTest::close_all()
{
	for (int fd : fds_)
		ksim_close(fd);
	fds_.clear();
	fd_ = -1;
}

long CtlTest::write_raw(const std::string &bytes, int fd)
{
	return ksim_write(fd < 0 ? fd_ : fd, bytes.data(), bytes.size());
}

void CtlTest::cmd(const std::string &line)
{
	std::string bytes = line + "\n";
	EXPECT_EQ(write_raw(bytes), (long)bytes.size()) << line;
}

long CtlTest::read_raw(size_t count, std::string *out, int fd)
{
	std::string buf(count, '\0');
	long n = ksim_read(fd < 0 ? fd_ : fd, &buf[0], count);
	if (out)
		*out = n > 0 ? buf.substr(0, (size_t)n) : std::string();
	return n;
}

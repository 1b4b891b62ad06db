/*
 * Loads the module, opens its control node and passes raw bytes through it, on the fixture's own
 * descriptor unless a call names another.
 */
#include "ctl_fixture.h"

#include <ksim/syscalls.h>

void CtlTest::load_ctl(const std::vector<std::string> &args, unsigned int minor)
{
	ASSERT_NO_FATAL_FAILURE(load_ok(args));
	ASSERT_EQ(make_ctl_node(ZS_CTL_NODE, minor), 0);
	fd_ = open_ctl();
	ASSERT_GE(fd_, 0);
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
	// An error and an end of file both give an empty text; the result tells them apart.
	if (out)
		*out = n > 0 ? buf.substr(0, (size_t)n) : std::string();
	return n;
}

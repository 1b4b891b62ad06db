// Test fixture for the control device: loads the module with its node made and
// opened (the device fixture's), writes raw bytes and command lines to it, reads
// from it, and reads the two result texts through their parameter files.
#ifndef ZS_CTL_FIXTURE_H
#define ZS_CTL_FIXTURE_H

#include "zelsnap_fixture.h"

#include <string>
#include <vector>

class CtlTest : public ZelsnapTest
{
      protected:
	// load_ok() with the arguments, then the node for cdev_major and `minor`, opened
	// read-write (fatal on failure: use ASSERT_NO_FATAL_FAILURE).
	void load_ctl(const std::vector<std::string> &args = {}, unsigned int minor = 0);
	// Another file on the node; closed by TearDown.
	int open_node()
	{
		return open_ctl();
	}
	// Closes every file on the node.
	void close_all()
	{
		close_ctl();
		fd_ = -1;
	}

	// One write() of exactly these bytes: its result.
	long write_raw(const std::string &bytes, int fd = -1);
	// One command: the line and its newline in one write, which must take all of it.
	void cmd(const std::string &line);
	// One read() into a buffer of count bytes: its result; the bytes go to *out.
	long read_raw(size_t count, std::string *out, int fd = -1);

	std::string cmd_line() const
	{
		return param("cmd_line");
	}
	std::string cmd_error() const
	{
		return param("cmd_error");
	}

	int fd_ = -1;
};

#endif

/*
 * The control device driven by a fuzz input, for the two control-device
 * targets. An input is a sequence of operations, each one byte followed by
 * its data; most build whole command lines from the command words and a
 * dictionary of arguments that name the machine's devices, so that the
 * commands reach their operations, and the rest write raw bytes for the
 * framing. The invariants of the device's answers are checked as it runs.
 *
 *   op % 8 == 0  a write of the next (byte * 3) bytes as they are
 *   op % 8 == 1  a command line: word byte, argument count op / 8 % 8, one
 *                byte per argument, with blanks (op / 64: also tabs) between
 *   op % 8 == 2  a read of (byte * 17) bytes
 *   op % 8 == 3  dump_target becomes dictionary name byte, dump_current op / 8 % 2
 *   op % 8 == 4  the file is closed and the node opened again
 *   op % 8 == 5  a command line as in 1 whose user buffer faults
 *   op % 8 == 6  a line of 508 + byte % 8 characters with its newline
 *   op % 8 == 7  the input up to its next newline, with that newline, in one write
 */
#ifndef ZS_CTL_INPUT_H
#define ZS_CTL_INPUT_H

#include "fuzz_env.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <ksim/module.h>
#include <ksim/syscalls.h>

namespace ctlfuzz
{

const char *const kNode = "/dev/zelsctl";

const char *const kWords[] = {"load_tr_table",
			      "enable_tracker",
			      "disable_tracker",
			      "switch_plane",
			      "snapshot_info",
			      "tracker_info",
			      "enum_snapshots",
			      "enum_trackers",
			      "clear_dirtyflag",
			      "get_uuid",
			      "exclude_region",
			      "clear_exclusion",
			      "revert_bitmap",
			      "deactivate_snapshots",
			      "activate_snapshots",
			      "ENUM_TRACKERS",
			      "frob",
			      ""};

const char *const kArgs[] = {"t1",
			     "t2",
			     "T1",
			     "a-name-of-more-than-twelve",
			     "/dev/sda1",
			     "/dev/sda2",
			     "/dev/sda",
			     "/dev/sdd",
			     "/dev/nosuch",
			     "0",
			     "8",
			     "16",
			     "40",
			     "4096",
			     "8x",
			     "99999999999999999999",
			     "on",
			     "off",
			     "_BEGIN_",
			     "__END__",
			     "-",
			     "5d3f0000-0000-4000-8000-000000000001",
			     "5d3f0000-0000-4000-8000-000000000002",
			     "5D3F0000-0000-4000-8000-0000000000AB",
			     "5d3f0000-0000-4000-8000-00000000000g",
			     "fz"};

template <typename T, size_t N> const char *pick(T (&table)[N], uint8_t b)
{
	return table[b % N];
}

inline int open_node()
{
	int fd = ksim_open(kNode, KSIM_O_RDWR);
	if (fd < 0)
		fuzzenv::fail("open %s: %d", kNode, fd);
	return fd;
}

/* The node for the loaded module's major. */
inline void make_node()
{
	std::string major = fuzzenv::param("cdev_major");
	ksim_unlink(kNode);
	int r = ksim_mknod(kNode, KSIM_S_IFCHR | 0600,
			   KSIM_MKDEV(strtoul(major.c_str(), nullptr, 10), 0));
	if (r)
		fuzzenv::fail("mknod %s: %d", kNode, r);
}

/* The module loaded on the empty tracking bitmap, and its node made. */
inline void load_with_node(const char *module)
{
	int r = fuzzenv::load(module, {"tracking_bitmap=/dev/sdc"});
	if (r)
		fuzzenv::fail("insmod: %d", r);
	make_node();
}

/* One write of the bytes: the framing takes at least one byte and at most one line buffer. */
inline void put(int fd, const std::string &bytes, bool faulting = false)
{
	if (faulting)
		ksim_uaccess_fail_next(1);
	long r = ksim_write(fd, bytes.data(), bytes.size());
	ksim_uaccess_unpoison_all();
	if (faulting && !bytes.empty()) {
		if (r != -14)
			fuzzenv::fail("a write from a faulting buffer gave %ld", r);
		return;
	}
	long most = bytes.size() < 512 ? (long)bytes.size() : 512;
	if (r < (bytes.empty() ? 0 : 1) || r > most)
		fuzzenv::fail("a write of %zu bytes took %ld", bytes.size(), r);
	if (fuzzenv::param("cmd_line").size() >= 512 || fuzzenv::param("cmd_error").size() >= 512)
		fuzzenv::fail("a result text passed its 512 bytes");
}

inline std::string command(const uint8_t *data, size_t size, size_t &i, uint8_t op)
{
	std::string line = pick(kWords, i < size ? data[i++] : 0);
	unsigned int nargs = op / 8 % 8;
	const char *sep = op / 64 ? " \t" : " ";
	for (unsigned int a = 0; a < nargs && i < size; a++)
		line += std::string(a ? sep : " ") + pick(kArgs, data[i++]);
	return line + "\n";
}

/* Runs the input on a fresh file of the node; returns the file, still open. */
inline int run(const uint8_t *data, size_t size)
{
	int fd = open_node();
	std::vector<char> buf;
	size_t i = 0;
	while (i < size) {
		uint8_t op = data[i++];
		switch (op % 8) {
		case 0: {
			size_t n = i < size ? data[i++] * 3u : 0;
			n = n < size - i ? n : size - i;
			put(fd, std::string((const char *)data + i, n));
			i += n;
			break;
		}
		case 1:
			put(fd, command(data, size, i, op));
			break;
		case 2: {
			size_t n = i < size ? data[i++] * 17u : 0;
			buf.resize(n + 1);
			long r = ksim_read(fd, buf.data(), n);
			if (r > (long)n || r > 4080)
				fuzzenv::fail("a read of %zu bytes gave %ld", n, r);
			break;
		}
		case 3:
			ksim_param_set("zelsnap", "dump_target",
				       pick(kArgs, i < size ? data[i++] : 0));
			ksim_param_set("zelsnap", "dump_current", op / 8 % 2 ? "1" : "0");
			break;
		case 4:
			ksim_close(fd);
			fd = open_node();
			break;
		case 5:
			put(fd, command(data, size, i, op), true);
			break;
		case 6:
			put(fd, "snapshot_info " +
				    std::string(494 + (i < size ? data[i++] : 0) % 8, 'n') + "\n");
			break;
		case 7: {
			size_t end = i;
			while (end < size && data[end] != '\n')
				end++;
			put(fd, std::string((const char *)data + i, end - i) + "\n");
			i = end < size ? end + 1 : end;
			break;
		}
		}
	}
	if (fuzzenv::param("emergency_stop") != "0")
		fuzzenv::fail("commands set the emergency stop");
	return fd;
}

} // namespace ctlfuzz

#endif

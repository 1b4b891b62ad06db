// Test fixture for zelsnap.ko on ksim: load and unload the module with parameters,
// read and write its parameter files, search the kernel log, reach module internals
// by name (module_sym.h), and prove that an unload (or a failed load) left nothing behind.
#ifndef ZS_ZELSNAP_FIXTURE_H
#define ZS_ZELSNAP_FIXTURE_H

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <ksim/memory.h>
#include <ksim/module.h>

#include "module_sym.h"

// What the system looks like without the module: compared after an unload.
struct ZsBaseline {
	struct ksim_mem_counts mem;
	long bios;
	int kthreads;
	long leak_reports;
};
ZsBaseline zs_baseline();

// Non-fatal expectations that nothing of the module is left: no allocation of
// its own (the loader's leak record), no kernel thread more than before, no
// bio, no open disk, no leak report. `what` names the situation in messages.
void zs_expect_clean(const ZsBaseline &base, const char *what = "after unload");

class ZelsnapTest : public ::testing::Test
{
      protected:
	void SetUp() override;
	// Removes mapped devices, unloads the module if a test left it loaded,
	// clears platform faults, removes disks and checks that all is clean.
	void TearDown() override;

	// insmod with "name=value" arguments; the insmod result.
	int load(const std::vector<std::string> &args = {});
	// load() that must succeed (fatal in the calling test otherwise: use
	// ASSERT_NO_FATAL_FAILURE).
	void load_ok(const std::vector<std::string> &args = {});
	int unload();
	bool loaded() const;

	// Parameter file text without the trailing newline; throws when it cannot be read.
	std::string param(const std::string &name) const;
	// Write a parameter file; the write's result (0 or -errno).
	int set_param(const std::string &name, const std::string &value);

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

	ZsBaseline base_;
	unsigned long long mark_ = 0;
	bool check_clean_ = true; // TearDown's final check
};

#endif

// Module start-up and shut-down, the global record and its parameters.
#include "zelsnap_fixture.h"

#include <climits>
#include <cstring>
#include <set>
#include <sstream>
#include <thread>

#include <ksim/boot.h>
#include <ksim/clock.h>
#include <ksim/faults.h>
#include <linux/errno.h>

#include "core/qxsnap.h"

namespace
{

// Unpacks the release code one byte at a time: 0x010002 gives 1, 0 and 2, so the text ends in
// "1.0.2-335". The suffix is a literal and has to be changed here by hand.
std::string banner()
{
	return "<6>zelsnap: Talvoran Snapshot/Tracking Driver " +
	       std::to_string((ZELSNAP_RELEASE_CODE >> 16) & 0xff) + "." +
	       std::to_string((ZELSNAP_RELEASE_CODE >> 8) & 0xff) + "." +
	       std::to_string(ZELSNAP_RELEASE_CODE & 0xff) + "-335";
}

// Expected for a load without arguments. The tracker's "no tracking bitmap specified" line belongs
// here because tracking_bitmap is empty by default.
const std::vector<std::string> kStartLines = {
    banner(),
    "<6>zelsnap: initializing private workqueues...",
    "<6>zelsnap: initializing I/O module...",
    "<6>zelsnap: initializing tracker...",
    "<6>zelsnap: no tracking bitmap specified",
    "<6>zelsnap: initializing snapshot...",
    "<6>zelsnap: initializing controller...",
    "<6>zelsnap: module loaded",
};

// The stages stop in the reverse of their start order. UnloadWaitsForRevertThreads reuses this
// list behind its own waiting line, so a changed text affects both tests.
const std::vector<std::string> kStopLines = {
    "<6>zelsnap: terminating controller...",
    "<6>zelsnap: terminating snapshot...",
    "<6>zelsnap: terminating tracker...",
    "<6>zelsnap: terminating I/O module...",
    "<6>zelsnap: terminating private workqueues...",
    "<6>zelsnap: module unloaded",
};

using ModShellTest = ZelsnapTest;

TEST_F(ModShellTest, StartAndStopLinesInOrder)
{
#if ZELSNAP_RELEASE_CODE == KERNEL_VERSION(1, 0, 2)
	// "1.0.2-335" has 9 characters, hence the offset from the end. This checks the arithmetic in
	// banner() against a literal, since the log comparison uses the same function on its expected
	// side.
	EXPECT_EQ(banner().substr(banner().size() - 9), "1.0.2-335");
#endif
	ASSERT_NO_FATAL_FAILURE(load_ok());
	EXPECT_TRUE(logged_in_order(kStartLines));
	std::vector<std::string> lines = log_lines();
	for (const std::string &l : lines)
		if (l.find("zelsnap") != std::string::npos) {
			// The loop stops after the first line that mentions zelsnap, so a message logged ahead
			// of the banner fails here.
			EXPECT_EQ(l, banner()) << "the banner comes first";
			break;
		}
	// stages this build lacks log nothing

	// three worker threads, all on the processor that ran the load
	int cpu = ksim_kthread_cpu("qxsw_top");
	// Checked before the loop because three equal negative results would otherwise pass as one
	// common processor.
	EXPECT_GE(cpu, 0);
	for (const char *comm : {"qxsw_top", "qxsw_bot", "qxsw_trc"}) {
		EXPECT_EQ(ksim_kthread_count(comm), 1) << comm;
		EXPECT_EQ(ksim_kthread_cpu(comm), cpu) << comm;
	}

	mark();
	ASSERT_EQ(unload(), 0);
	EXPECT_TRUE(logged_in_order(kStopLines));
	// revert_in_progress is 0 in this test, so the unload has nothing to wait for.
	EXPECT_EQ(count("waiting for termination"), 0);
	zs_expect_clean(base_);
}

TEST_F(ModShellTest, ZeroPageLivesWithTheModule)
{
	ASSERT_NO_FATAL_FAILURE(load_ok());
	// The symbol is the module's pointer variable, so one dereference gives the page itself.
	// Neither zp nor b may be used after unload().
	void *zp = *ZS_SYM(zeropage);
	ASSERT_NE(zp, nullptr);
	const unsigned char *b = static_cast<const unsigned char *>(zp);
	for (int i = 0; i < 4096; i++)
		ASSERT_EQ(b[i], 0) << "byte " << i;
	struct ksim_mem_counts mc {
	};
	ASSERT_EQ(ksim_module_mem_counts(ZS_MODULE, &mc), 0);
	// A lower bound, so that the test does not depend on how many other pages the module holds.
	EXPECT_GE(mc.pages, 1);
	ASSERT_EQ(unload(), 0);
	zs_expect_clean(base_); // the page is gone with the module
}

// ---- parameters ----------------------------------------------------------

enum Kind { INT, UINT, ULONG, CHARP, STRING };

// One row of the table that drives the parameter tests: how the parameter appears from outside and
// where its value lies in the record.
struct Param {
	const char *name;
	// Selects the cast that store() and fetch() apply to the member's address. CHARP is a pointer
	// stored in the record, while STRING is a character array inside it; mixing them up would
	// treat text as an address.
	Kind kind;
	// True when a write at run time must succeed, false when it must give -EPERM. A read-only
	// parameter can still accept a value at load, as cache_size_limit does.
	bool writable;
	// The text read back after a load without arguments. The row of cdev_major is not compared,
	// because its number is allocated at start.
	const char *initial;
	// Returns the member's address untyped, so the caller must cast it according to kind.
	void *(*member)(qxs_vars_struct *v);
};

// A lambda without captures converts to the plain function pointer in Param. For an array member
// the result is the address of its first character, which is why STRING can be cast straight to
// char *.
#define M(f) [](qxs_vars_struct *v) -> void * { return &v->f; }

// A new module parameter needs a row here and a new count in the assertion below. The row's index
// also goes into its probe value, so neighbouring rows of one kind get different values.
const Param kParams[] = {
    {"emergency_stop", INT, false, "0", M(emergency_stop)},
    {"revert_in_progress", INT, false, "0", M(revert_in_progress)},
    {"max_cache_limit", INT, true, "16384", M(max_cache_limit)},
    {"cache_size_limit", INT, false, "4096", M(cache_size_limit)},
    {"cache_extend_size", INT, true, "512", M(cache_extend_size)},
    {"cache_size_underlimit", INT, true, "512", M(cache_size_underlimit)},
    {"current_cache_size", INT, false, "0", M(current_cache_size)},
    {"num_active_caches", INT, false, "0", M(num_active_caches)},
    {"max_active_caches", INT, true, "0", M(max_active_caches)},
    {"debug_flags", UINT, true, "3", M(debug_flags)},
    {"tracking_bitmap", CHARP, false, "", M(tracking_bitmap)},
    {"on_memory_bitmap", INT, true, "1", M(on_memory_bitmap)},
    {"cmd_line", CHARP, false, "", M(cmd_line)},
    {"cmd_error", CHARP, false, "", M(cmd_error)},
    {"cdev_name", CHARP, false, "zelsctl", M(cdev_name)},
    {"cdev_major", INT, false, "0", M(cdev_major)},
    {"cdev_minor", INT, false, "0", M(cdev_minor)},
    {"dump_target", STRING, true, "", M(dump_target)},
    {"dump_current", INT, true, "0", M(dump_current)},
    {"ti_read_original", ULONG, false, "0", M(ti_read_original)},
    {"ti_save_cow", ULONG, false, "0", M(ti_save_cow)},
    {"ti_qxsnap_map_work", ULONG, false, "0", M(ti_qxsnap_map_work)},
    {"ti_read_from_original_2", ULONG, false, "0", M(ti_read_from_original_2)},
    {"ti_read_from_snapshot_2", ULONG, false, "0", M(ti_read_from_snapshot_2)},
    {"ti_write_to_snapshot_2", ULONG, false, "0", M(ti_write_to_snapshot_2)},
    {"ct_read_original", ULONG, false, "0", M(ct_read_original)},
    {"ct_save_cow", ULONG, false, "0", M(ct_save_cow)},
    {"ct_qxsnap_map_work", ULONG, false, "0", M(ct_qxsnap_map_work)},
    {"ct_read_from_original_2", ULONG, false, "0", M(ct_read_from_original_2)},
    {"ct_read_from_snapshot_2", ULONG, false, "0", M(ct_read_from_snapshot_2)},
    {"ct_write_to_snapshot_2", ULONG, false, "0", M(ct_write_to_snapshot_2)},
    {"ct_read", ULONG, false, "0", M(ct_read)},
    {"ct_write", ULONG, false, "0", M(ct_write)},
    {"ct_cache_hit", ULONG, false, "0", M(ct_cache_hit)},
    {"ct_read_error", ULONG, false, "0", M(ct_read_error)},
    {"ct_write_error", ULONG, false, "0", M(ct_write_error)},
    {"recent_read_error", ULONG, false, "0", M(recent_read_error)},
    {"recent_write_error", ULONG, false, "0", M(recent_write_error)},
    {"io_error_threshold", ULONG, true, "4096", M(io_error_threshold)},
    {"ei_kmalloc_enabled", INT, true, "0", M(ei_kmalloc_enabled)},
    {"ei_kmalloc_rate", INT, true, "0", M(ei_kmalloc_rate)},
    {"ei_ioerror_enabled", INT, true, "0", M(ei_ioerror_enabled)},
    {"ei_ioerror_rate", INT, true, "0", M(ei_ioerror_rate)},
    {"dont_cow_from_zelcopy", INT, true, "0", M(dont_cow_from_zelcopy)},
    {"snapshot_deactivated", INT, false, "0", M(snapshot_deactivated)},
    {"force_continue_tracking_on_boot", INT, true, "0", M(force_continue_tracking_on_boot)},
};

static_assert(sizeof(kParams) / sizeof(kParams[0]) == 46, "the record has 46 parameters");

// a value that the member's type holds and its neighbours' sizes would not show alike
std::string probe_value(const Param &p, int i)
{
	// Examples by row index: cache_size_limit is row 3 and gets -1003, debug_flags is row 9 and
	// gets 3000000009, dump_target is row 17 and gets "text-17".
	switch (p.kind) {
	case INT:
		return std::to_string(-1000 - i);
	case UINT:
		// Lies above INT_MAX (2147483647), so a parameter wrongly shown as a signed int would come
		// out negative.
		return std::to_string(3000000000u + (unsigned)i);
	case ULONG:
		// Near the top of the type, so on a 64-bit build a value cut to 32 bits would not match.
		return std::to_string(ULONG_MAX - (unsigned long)i);
	default:
		return "text-" + std::to_string(i);
	}
}

// Writes straight into the record and so bypasses the parameter's permission, which lets the tests
// change read-only members too. The value must be in the text form that fetch() returns.
void store(const Param &p, qxs_vars_struct *v, const std::string &value)
{
	void *m = p.member(v);
	switch (p.kind) {
	case INT:
		*static_cast<int *>(m) = std::stoi(value);
		break;
	case UINT:
		*static_cast<unsigned int *>(m) = (unsigned int)std::stoul(value);
		break;
	case ULONG:
		*static_cast<unsigned long *>(m) = std::stoul(value);
		break;
	case STRING:
		// No length check here: the text must fit the member. dump_target takes 255 characters
		// plus the terminator, far more than a probe value.
		strcpy(static_cast<char *>(m), value.c_str());
		break;
	// Left alone because a pointer member needs storage that outlives this call;
	// EachParameterShowsItsMember swaps such pointers itself.
	case CHARP:
		break;
	}
}

// Gives the member in the same decimal or plain text that param() is compared with, and that
// store() accepts back, so a value can be saved and restored through the pair.
std::string fetch(const Param &p, qxs_vars_struct *v)
{
	void *m = p.member(v);
	switch (p.kind) {
	case INT:
		return std::to_string(*static_cast<int *>(m));
	case UINT:
		return std::to_string(*static_cast<unsigned int *>(m));
	case ULONG:
		return std::to_string(*static_cast<unsigned long *>(m));
	case STRING:
		return static_cast<char *>(m);
	case CHARP:
		return *static_cast<char **>(m) ? *static_cast<char **>(m) : "(null)";
	}
	// Reached only if kind is none of the enumerators.
	return "";
}

TEST_F(ModShellTest, ExactlyTheParametersWithInitialValues)
{
	ASSERT_NO_FATAL_FAILURE(load_ok());
	char buf[8192];
	int n = ksim_param_list(ZS_MODULE, buf, sizeof(buf));
	ASSERT_GT(n, 0);
	std::set<std::string> listed;
	// The length comes from n, so the parse does not rely on a terminator in buf.
	std::istringstream in(std::string(buf, (size_t)n));
	for (std::string l; std::getline(in, l);)
		if (!l.empty())
			listed.insert(l);
	std::set<std::string> want;
	for (const Param &p : kParams)
		want.insert(p.name);
	// Comparing whole sets catches both a parameter missing from the module and one that has no
	// row in kParams; the listing order does not matter.
	EXPECT_EQ(listed, want);

	for (const Param &p : kParams)
		if (p.name != std::string("cdev_major")) {
			// Both sides are text, so a value that is numerically equal but formatted differently
			// fails as well.
			EXPECT_EQ(param(p.name), p.initial) << p.name;
		}
	// the control device's major, allocated at start
	EXPECT_GT(std::stoi(param("cdev_major")), 0);
}

// Changes each member behind the parameter's back and reads it through the parameter, which shows
// that the name is bound to that very member and with the right type.
TEST_F(ModShellTest, EachParameterShowsItsMember)
{
	ASSERT_NO_FATAL_FAILURE(load_ok());
	qxs_vars_struct *v = ZS_SYM(qxs_vars);
	char *line = ZS_SYM(cmd_line);
	char *error = ZS_SYM(cmd_error);
	// Static storage, because the module's own pointer is aimed at it for a moment.
	static char bound_text[] = "bound-to-member";

	int i = 0;
	for (const Param &p : kParams) {
		std::string value = probe_value(p, i++);
		if (p.kind == CHARP) {
			char **m = static_cast<char **>(p.member(v));
			if (!strcmp(p.name, "cmd_line") || !strcmp(p.name, "cmd_error")) {
				// these show the controller's two texts
				char *text = !strcmp(p.name, "cmd_line") ? line : error;
				// Pointer equality, not equal text: both buffers could be empty at this point and
				// would then compare alike.
				EXPECT_EQ(*m, text) << p.name;
				strcpy(text, value.c_str());
				EXPECT_EQ(param(p.name), value) << p.name;
				// Leaves the controller's text empty again before the next row.
				text[0] = 0;
			} else {
				// The driver's own pointer is kept and put back right after the read, so that the
				// unload does not meet the test's buffer.
				char *saved = *m;
				*m = bound_text;
				EXPECT_EQ(param(p.name), bound_text) << p.name;
				*m = saved;
			}
			continue;
		}
		// Each member is restored before the next row is probed. Otherwise settings such as
		// emergency_stop or the error injection switches would stay changed while the module runs.
		std::string saved = fetch(p, v);
		store(p, v, value);
		EXPECT_EQ(param(p.name), value) << p.name;
		store(p, v, saved);
	}
}

TEST_F(ModShellTest, WritesReachTheMemberOrAreRefused)
{
	ASSERT_NO_FATAL_FAILURE(load_ok());
	qxs_vars_struct *v = ZS_SYM(qxs_vars);
	int i = 0;
	for (const Param &p : kParams) {
		std::string value = probe_value(p, i++);
		// Saved so that a refused write can be shown to leave the member unchanged, in addition to
		// returning its error.
		std::string before = fetch(p, v);
		int r = set_param(p.name, value);
		if (p.writable) {
			EXPECT_EQ(r, 0) << p.name;
			EXPECT_EQ(fetch(p, v), value) << p.name;
		} else {
			EXPECT_EQ(r, -EPERM) << p.name;
			EXPECT_EQ(fetch(p, v), before) << p.name;
		}
	}
	// The loop left debug_flags at its probe value; the default is put back before the fixture
	// tears down.
	ASSERT_EQ(set_param("debug_flags", "3"), 0);
}

TEST_F(ModShellTest, ParameterWidths)
{
	ASSERT_NO_FATAL_FAILURE(load_ok());
	// unsigned long is the build's own: 32 bits on i386
	std::string ulong_max = std::to_string(ULONG_MAX);
	// One more than ULONG_MAX for either width: 2^32 or 2^64.
	std::string ulong_over = sizeof(unsigned long) == 4 ? "4294967296" : "18446744073709551616";
	EXPECT_EQ(set_param("io_error_threshold", ulong_max), 0);
	EXPECT_EQ(param("io_error_threshold"), ulong_max);
	EXPECT_NE(set_param("io_error_threshold", ulong_over), 0);
	// A value out of range is refused as a whole; the old one is neither wrapped nor clamped.
	EXPECT_EQ(param("io_error_threshold"), ulong_max);

	EXPECT_EQ(set_param("debug_flags", "4294967295"), 0);
	EXPECT_EQ(param("debug_flags"), "4294967295");
	EXPECT_NE(set_param("debug_flags", "4294967296"), 0);
	ASSERT_EQ(set_param("debug_flags", "3"), 0);

	// The lowest int is accepted, while 2147483648, one above the highest, is refused and leaves
	// it in place.
	EXPECT_EQ(set_param("max_cache_limit", "-2147483648"), 0);
	EXPECT_NE(set_param("max_cache_limit", "2147483648"), 0);
	EXPECT_EQ(param("max_cache_limit"), "-2147483648");
	EXPECT_EQ(set_param("max_cache_limit", "16384"), 0);

	// dump_target holds at most 255 characters
	std::string t255(255, 'd'), t256(256, 'e');
	// 255 characters and the terminator fill the buffer exactly. One more character gives -ENOSPC,
	// and the earlier text stays complete instead of being replaced by a shortened one.
	EXPECT_EQ(set_param("dump_target", t255), 0);
	EXPECT_EQ(param("dump_target"), t255);
	EXPECT_EQ(set_param("dump_target", t256), -ENOSPC);
	EXPECT_EQ(param("dump_target"), t255);
}

TEST_F(ModShellTest, ValuesAtLoadAndAFreshRecordOnReload)
{
	// Several of these are read-only at run time and can be set only here. The two result texts
	// are accepted as arguments but do not show up afterwards.
	ASSERT_NO_FATAL_FAILURE(
	    load_ok({"cache_size_limit=100", "tracking_bitmap=/dev/nothing", "cdev_name=myctl",
		     "cdev_minor=3", "dump_target=abc", "debug_flags=1", "cmd_line=given",
		     "cmd_error=given", "emergency_stop=0"}));
	EXPECT_EQ(param("cache_size_limit"), "100");
	EXPECT_EQ(param("tracking_bitmap"), "/dev/nothing");
	EXPECT_EQ(param("cdev_name"), "myctl");
	EXPECT_EQ(param("cdev_minor"), "3");
	EXPECT_EQ(param("dump_target"), "abc");
	EXPECT_EQ(param("debug_flags"), "1");
	// the result texts stay the controller's
	EXPECT_EQ(param("cmd_line"), "");
	EXPECT_EQ(param("cmd_error"), "");

	qxs_vars_struct *v = ZS_SYM(qxs_vars);
	// Three members get values other than their defaults, two directly and one through its
	// parameter, so the comparison after the reload would expose anything carried over.
	v->emergency_stop = 1;
	v->ct_read = 77;
	ASSERT_EQ(set_param("max_cache_limit", "5"), 0);
	ASSERT_EQ(unload(), 0);

	ASSERT_NO_FATAL_FAILURE(load_ok());
	for (const Param &p : kParams)
		if (p.name != std::string("cdev_major")) {
			EXPECT_EQ(param(p.name), p.initial) << p.name << " after reload";
		}
}

// The read-only members that only the driver writes start from their initial values
// whatever insmod was given, each dropped value named in a line; the settings among
// the read-only parameters keep theirs (above).
TEST_F(ModShellTest, StateGivenAtLoadIsIgnored)
{
	// The read-only parameters that a user may set at load. A new one must be added here, or this
	// test expects its value to be dropped.
	const std::set<std::string> settings = {"cache_size_limit", "tracking_bitmap", "cdev_name",
						"cdev_minor"};
	std::vector<std::string> args;
	std::vector<const Param *> state;
	for (const Param &p : kParams) {
		if (p.writable || settings.count(p.name))
			continue;
		state.push_back(&p);
		// 1 sets a flag, and -1 a count that would never drain
		args.push_back(std::string(p.name) + "=" +
			       (p.kind == CHARP ? "given"
				: p.kind == INT ? "-1"
						: "1"));
	}
	// A second value for a parameter that already received -1 in the loop. The line about it must
	// still appear exactly once.
	args.push_back("current_cache_size=2147483647");
	ASSERT_NO_FATAL_FAILURE(load_ok(args));
	for (const Param *p : state) {
		// cdev_major has no fixed initial value, so only its log line is checked here; below it
		// must be positive although -1 was given.
		if (p->name != std::string("cdev_major")) {
			EXPECT_EQ(param(p->name), p->initial) << p->name;
		}
		EXPECT_EQ(
		    count(std::string("<4>zelsnap: ") + p->name +
			  " is driver state, not a setting: the value given at load is ignored"),
		    1)
		    << p->name;
	}
	EXPECT_GT(std::stoi(param("cdev_major")), 0);
	// the unload waits for no revert thread
	ASSERT_EQ(unload(), 0);
}

// ---- failed start-up -----------------------------------------------------

struct Fault {
	ksim_fault_point point;
	// Calls that succeed before the failing one: with 2, the third kthread_create fails, which is
	// the third worker thread.
	unsigned int skip;
	int err;	  // injected (0: the point's default, -ENOMEM)
	// Kept apart from err because the two can differ: the -EAGAIN row logs 11 but the load returns
	// -ENOMEM.
	int result;	  // of the load
	const char *line; // logged by this build's shell or worker queues, or null
};

TEST_F(ModShellTest, EachFailingStageUndoesEverything)
{
	const Fault faults[] = {
	    {KSIM_FAULT_ALLOC_PAGE, 0, 0, -ENOMEM, "<3>zelsnap: alloc_page() failed"},
	    {KSIM_FAULT_KTHREAD_CREATE, 0, 0, -ENOMEM, "<3>zelsnap: kthread_create() failed (-12)"},
	    {KSIM_FAULT_KTHREAD_CREATE, 1, 0, -ENOMEM, "<3>zelsnap: kthread_create() failed (-12)"},
	    {KSIM_FAULT_KTHREAD_CREATE, 2, -EAGAIN, -ENOMEM,
	     "<3>zelsnap: kthread_create() failed (-11)"},
	    {KSIM_FAULT_BIOSET_CREATE, 0, 0, -ENOMEM, nullptr},
	    {KSIM_FAULT_DM_REGISTER_TARGET, 0, -EEXIST, -EEXIST, nullptr},
	    {KSIM_FAULT_DM_REGISTER_TARGET, 0, -EBUSY, -EBUSY, nullptr},
	};
	for (const Fault &f : faults) {
		SCOPED_TRACE(std::string(ksim_fault_name(f.point)) + " skip " +
			     std::to_string(f.skip));
		mark();
		// Taken anew in each round, so a leak is reported under the fault that caused it.
		ZsBaseline base = zs_baseline();
		unsigned long calls = ksim_fault_calls(f.point);
		ksim_fault_inject(f.point, f.skip, 1, f.err);
		EXPECT_EQ(load(), f.result);
		ksim_fault_clear(f.point);
		// With skip 2 exactly 3 calls are expected. A fourth would mean that start-up went on
		// after the failure.
		EXPECT_EQ(ksim_fault_calls(f.point) - calls, f.skip + 1)
		    << "no call after the failure";
		if (f.line) {
			EXPECT_TRUE(has_line(f.line)) << log();
		}
		EXPECT_EQ(count("<7>zelsnap!qxsnap_init("), 1) << log();
		// The message carries the positive number, so -ENOMEM appears as (12). The line is present
		// because debug_flags is 3 by default.
		EXPECT_EQ(count("): initialization failed (" + std::to_string(-f.result) + ")"), 1)
		    << log();
		EXPECT_EQ(count("module loaded"), 0);
		EXPECT_EQ(count("terminating"), 0) << "no shut-down lines on the failure path";
		zs_expect_clean(base, "after the failed load");
	}
	// nothing was left registered either: the next load works
	ASSERT_NO_FATAL_FAILURE(load_ok());
}

TEST_F(ModShellTest, AnyFailedCallDuringStartUpIsUndone)
{
	// every call of every platform service the start-up makes, failed in turn
	for (ksim_fault_point point :
	     {KSIM_FAULT_KMALLOC, KSIM_FAULT_ALLOC_PAGE, KSIM_FAULT_KTHREAD_CREATE,
	      KSIM_FAULT_BIOSET_CREATE, KSIM_FAULT_DM_REGISTER_TARGET}) {
		// Moves the failure one call further each round until the load makes no call that far. A
		// service called 3 times is failed at skip 0, 1 and 2, and skip 3 ends the loop.
		for (unsigned int skip = 0;; skip++) {
			SCOPED_TRACE(std::string(ksim_fault_name(point)) + " skip " +
				     std::to_string(skip));
			// Ends the test if the fault is still being hit after 1000 rounds, which would
			// otherwise loop forever.
			ASSERT_LT(skip, 1000u);
			mark();
			ZsBaseline base = zs_baseline();
			// Hits rather than calls: the difference tells whether the injected failure took
			// place, whatever load() returned.
			unsigned long hits = ksim_fault_hits(point);
			ksim_fault_inject(point, skip, 1, 0);
			int r = load();
			bool hit = ksim_fault_hits(point) != hits;
			ksim_fault_clear(point);
			// The fault never fired, so this was an ordinary load; it must succeed, unload and
			// leave nothing behind.
			if (!hit) {
				ASSERT_EQ(r, 0) << log();
				ASSERT_EQ(unload(), 0);
				zs_expect_clean(base);
				break;
			}
			if (r == 0) {
				// a stage that survives the failure must still unload cleanly
				ASSERT_EQ(unload(), 0);
			} else {
				EXPECT_LT(r, 0);
				EXPECT_EQ(
				    count("): initialization failed (" + std::to_string(-r) + ")"),
				    1)
				    << log();
			}
			zs_expect_clean(base, "after the failed call");
		}
	}
}

TEST_F(ModShellTest, FailureLineNeedsDebugBitsOneAndTwo)
{
	for (const char *flags : {"0", "1", "2", "3", "7"}) {
		SCOPED_TRACE(std::string("debug_flags=") + flags);
		mark();
		ksim_fault_inject(KSIM_FAULT_ALLOC_PAGE, 0, 1, 0);
		EXPECT_EQ(load({std::string("debug_flags=") + flags}), -ENOMEM);
		ksim_fault_clear(KSIM_FAULT_ALLOC_PAGE);
		// Both low bits are required: 3 and 7 print the line, while 0, 1 and 2 do not.
		bool want = (std::stoul(flags) & 3) == 3;
		EXPECT_EQ(count("initialization failed"), want ? 1 : 0) << log();
		// The allocation error itself is logged whatever debug_flags says.
		EXPECT_TRUE(has_line("<3>zelsnap: alloc_page() failed"));
	}
}

// ---- shut-down -----------------------------------------------------------

TEST_F(ModShellTest, UnloadWaitsForRevertThreads)
{
	ASSERT_NO_FATAL_FAILURE(load_ok());
	qxs_vars_struct *v = ZS_SYM(qxs_vars);
	spinlock_t *lock = ZS_SYM(qxs_vars_lock);
	// Plays the part of revert threads by setting their count, under the lock that guards the
	// record.
	auto set_running = [&](int n) {
		unsigned long flags;
		spin_lock_irqsave(lock, flags);
		v->revert_in_progress = n;
		spin_unlock_irqrestore(lock, flags);
	};

	set_running(2);
	mark();
	// Starts at a value that a successful unload does not return, so the final check proves that
	// the call finished.
	int result = 1;
	// Needs its own thread because unload() blocks until the count reaches 0, and this test has to
	// lower it meanwhile.
	std::thread rmmod([&] { result = unload(); });
	ASSERT_TRUE(wait_for("waiting for termination of revert thread")) << log();
	EXPECT_EQ(qxs_read_once(v->revert_stop), 1) << "revert threads are asked to stop";

	// many 100 ms rounds pass: one line, and nothing stops meanwhile
	for (int i = 0; i < 5; i++)
		ksim_clock_advance_ms(100);
	// One thread remains, so the unload must keep waiting; a drop in the count alone is not
	// enough.
	set_running(1);
	ksim_clock_advance_seconds(1);
	EXPECT_EQ(count("terminating"), 0);

	set_running(0);
	// result is written by the other thread and may be read only after the join.
	rmmod.join();
	EXPECT_EQ(result, 0);
	EXPECT_EQ(count("waiting for termination of revert thread"), 1);
	// The wait has to come before the first stage stops, so its line is placed ahead of the normal
	// shut-down sequence.
	std::vector<std::string> order = {"<6>zelsnap: waiting for termination of revert thread"};
	order.insert(order.end(), kStopLines.begin(), kStopLines.end());
	EXPECT_TRUE(logged_in_order(order));
}

} // namespace

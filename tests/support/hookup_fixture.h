// Test fixture for the hookup layer: builds snapshot and tracker hookups the way
// the snapshot target's constructor and the tracker's enable operation build them,
// registers them on ksim disks and partitions, and unhooks whatever a test left
// registered (disks, device I/O and draining are the device fixture's).
#ifndef ZS_HOOKUP_FIXTURE_H
#define ZS_HOOKUP_FIXTURE_H

#include "zelsnap_fixture.h"

#include <cstdint>
#include <string>
#include <vector>

#include "core/asyncio.h"
#include "core/debug.h"
#include "core/qxsworker.h"
#include "core/uuid.h"
#include "hookup/hookup.h"
#include "snapshot/snap-int.h"
#include "tracker/tracker.h"

// Module functions reached by name (the module is a dlopen'ed object).
#define ZS_HOOKUP_SYMS(X)                                                                          \
	X(ei_kmalloc)                                                                              \
	X(qxs_open)                                                                                \
	X(qxs_close)                                                                               \
	X(qxs_setpos)                                                                              \
	X(qxs_get_iocache)                                                                         \
	X(qxs_find_iocache)                                                                        \
	X(qxs_put_iocache)                                                                         \
	X(qxs_buffer_addr)                                                                         \
	X(get_bdev_capacity)                                                                       \
	X(uuid_parse)                                                                              \
	X(flush_qxsworkqueue)                                                                      \
	X(hookup_get)                                                                              \
	X(hookup_put)                                                                              \
	X(__find_hookup_by_bdev)                                                                   \
	X(find_hookup_by_bdev)                                                                     \
	X(__find_hookup_by_name)                                                                   \
	X(find_hookup_by_name)                                                                     \
	X(qxs_enum_hookups)                                                                        \
	X(find_by_orig)                                                                            \
	X(add_hook)                                                                                \
	X(__hook_make_request_fn)                                                                  \
	X(__restore_hook)                                                                          \
	X(qxs_make_request)                                                                        \
	X(qxs_add_exclude_region)                                                                  \
	X(qxs_remove_exclude_regions)                                                              \
	X(is_excluded)                                                                             \
	X(init_bitmap_io_handle)                                                                   \
	X(calc_bitmap_position)                                                                    \
	X(__track_sub)                                                                             \
	X(__track)                                                                                 \
	X(__is_tracked)                                                                            \
	X(__is_bio_tracked)                                                                        \
	X(cleanup_work)                                                                            \
	X(__setup_work_on_endio)

struct HookupSyms {
#define ZS_HS(fn) decltype(&::fn) fn = nullptr;
	ZS_HOOKUP_SYMS(ZS_HS)
#undef ZS_HS
	void resolve();
};

class HookupTest : public ZelsnapTest
{
      protected:
	void TearDown() override;

	// Loads the module (must succeed) and resolves the symbols.
	void load_hookups(const std::vector<std::string> &args = {});

	// A snapshot hookup of orig with its COW device, hooked under the write
	// lock; 0 or the hooking's refusal (then everything is undone).
	int add_snapshot(const char *name, const char *orig, const char *cow,
			 hookup_device **out = nullptr);
	// A tracker hookup of orig whose current plane starts at plane_start of
	// the tracking-bitmap device (opened by open_bitmap) with the plane uuid.
	int add_tracker(const char *name, const char *orig, uint64_t plane_start, const char *uuid,
			hookup_device **out = nullptr);
	// The tracking-bitmap device every tracker shares; closed at the end.
	void open_bitmap(const char *path);
	// Unhooks hk and drops its registration reference when that succeeded.
	bool remove(hookup_device *hk);
	// Drains and unhooks every hookup still registered, newest first (TearDown does it too).
	void unhook_all();
	// The plane switch as the tracker does it: under both locks.
	void switch_plane(hookup_device *hk, uint64_t plane_start, const char *uuid);

	// The bitmap handle of the tracker plane at offset of the tracking-bitmap device,
	// its pages stamped uuid.
	ioh_bitmap plane_handle(uint64_t offset, const char *uuid);
	// Whether chunk is marked in hk's bitmap (a handle made now).
	bool marked(hookup_device *hk, pagechunk_t chunk);
	// Hooks a built hookup under the write lock and keeps it for unhook_all;
	// a refusal drops its registration reference.
	int publish(hookup_device *hk, hookup_device **out);

	HookupSyms m;
	rw_semaphore *hookups_lock = nullptr;
	list_head *hookups = nullptr;
	char *cmd_error = nullptr;
	qxs_workqueue_struct *top = nullptr, *bot = nullptr, *trc = nullptr;
	qxs_io_handle *bitmap_ = nullptr;
	std::vector<hookup_device *> hooked_;
};

#endif

// Test fixture for the hookup layer: builds snapshot and tracker hookups the way
// the snapshot target's constructor and the tracker's enable operation build them,
// registers them on ksim disks and partitions, writes to the devices from the test's
// tasks, drains the module's work and unhooks whatever a test left registered.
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

// Module functions reached by name (the module is a dlopen'ed object).
struct HookupSyms {
#define ZS_HS(fn) decltype(&::fn) fn = nullptr
	ZS_HS(ei_kmalloc);
	ZS_HS(qxs_open);
	ZS_HS(qxs_close);
	ZS_HS(qxs_setpos);
	ZS_HS(qxs_get_iocache);
	ZS_HS(qxs_find_iocache);
	ZS_HS(qxs_put_iocache);
	ZS_HS(qxs_buffer_addr);
	ZS_HS(get_bdev_capacity);
	ZS_HS(uuid_parse);
	ZS_HS(flush_qxsworkqueue);
	ZS_HS(hookup_get);
	ZS_HS(hookup_put);
	ZS_HS(__find_hookup_by_bdev);
	ZS_HS(find_hookup_by_bdev);
	ZS_HS(__find_hookup_by_name);
	ZS_HS(find_hookup_by_name);
	ZS_HS(qxs_enum_hookups);
	ZS_HS(find_by_orig);
	ZS_HS(add_hook);
	ZS_HS(__hook_make_request_fn);
	ZS_HS(__restore_hook);
	ZS_HS(qxs_make_request);
	ZS_HS(qxs_add_exclude_region);
	ZS_HS(qxs_remove_exclude_regions);
	ZS_HS(is_excluded);
	ZS_HS(init_bitmap_io_handle);
	ZS_HS(__calc_bitmap_position);
	ZS_HS(__track_sub);
	ZS_HS(__track);
	ZS_HS(__is_tracked);
	ZS_HS(__is_bio_tracked);
	ZS_HS(cleanup_work);
	ZS_HS(__setup_work_on_endio);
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

	// Runs every queued work item and waits until no I/O is in flight.
	void drain();

	// I/O through the device nodes, in the calling task.
	void dev_write(const char *dev, uint64_t sector, const std::vector<uint8_t> &data);
	std::vector<uint8_t> dev_read(const char *dev, uint64_t sector, size_t len);
	// Contents without I/O.
	std::vector<uint8_t> peek(const char *dev, uint64_t sector, size_t len);
	void poke(const char *dev, uint64_t sector, const std::vector<uint8_t> &data);

	// Whether chunk is marked in hk's bitmap (a handle made now).
	bool marked(hookup_device *hk, pagechunk_t chunk);
	// Write bios that reached a disk's driver.
	uint64_t write_bios(const char *dev);
	uint64_t read_bios(const char *dev);

	// Bytes that differ from chunk to chunk and from seed to seed.
	static std::vector<uint8_t> pattern(size_t len, uint8_t seed);

	HookupSyms m;
	qxs_vars_struct *vars = nullptr;
	rw_semaphore *hookups_lock = nullptr;
	list_head *hookups = nullptr;
	char *cmd_error = nullptr;
	qxs_workqueue_struct *top = nullptr, *bot = nullptr, *trc = nullptr;
	qxs_io_handle *bitmap_ = nullptr;
	std::vector<hookup_device *> hooked_;
};

#endif

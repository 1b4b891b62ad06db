/*
 * Builds snapshot and tracker hookups by hand and hooks them on block devices through the module's
 * own functions. load_hookups() must come first, as it fills the symbols and the lock that the
 * rest uses, and open_bitmap() must come before any tracker. publish() and remove() hold the
 * hookups lock for writing, and hooked_ records what is registered so that TearDown() can undo it
 * before the base fixture's own.
 */
#include "hookup_fixture.h"

#include <algorithm>
#include <cstring>

#include <ksim/disk.h>
#include <ksim/syscalls.h>
#include <linux/errno.h>
#include <linux/rwsem.h>
#include <linux/spinlock.h>

void HookupSyms::resolve()
{
#define ZS_HS(fn) fn = ZS_SYM(fn);
	ZS_HOOKUP_SYMS(ZS_HS)
#undef ZS_HS
}

void HookupTest::load_hookups(const std::vector<std::string> &args)
{
	ASSERT_NO_FATAL_FAILURE(load_ok(args));
	m.resolve();
	hookups_lock = ZS_SYM(qxs_all_hookups_lock);
	hookups = ZS_SYM(qxs_all_hookups);
	cmd_error = ZS_SYM(cmd_error);
	top = *ZS_SYM(qxsw_top);
	bot = *ZS_SYM(qxsw_bot);
	trc = *ZS_SYM(qxsw_trc);
}

void HookupTest::unhook_all()
{
	if (!loaded() || !hookups_lock)
		return;
	drain();
	// newest first, as a shut-down would
	while (!hooked_.empty())
		remove(hooked_.back());
	drain();
}

void HookupTest::TearDown()
{
	// Trackers borrow bitmap_, so they must be unhooked before it is closed.
	unhook_all();
	if (loaded() && hookups_lock && bitmap_)
		m.qxs_close(bitmap_, 1);
	bitmap_ = nullptr;
	ZelsnapTest::TearDown();
}

static hookup_device *new_hookup(HookupSyms &m, size_t size, hk_type type, const char *name)
{
	hookup_device *hk = (hookup_device *)m.ei_kmalloc(size, GFP_NOIO);
	if (!hk)
		return nullptr;
	// Zeroed so that a handle not yet opened reads as null.
	memset(hk, 0, size);
	hk->type = type;
	hk->ops = type == HK_SNAPSHOT ? ZS_SYM(snapshot_hookup_ops) : ZS_SYM(tracker_hookup_ops);
	snprintf(hk->name, sizeof(hk->name), "%s", name);
	atomic_set(&hk->ref_count, 0);
	rwlock_init(&hk->bo_lock);
	INIT_LIST_HEAD(&hk->list);
	m.hookup_get(hk); // the registration's reference
	return hk;
}

// Opens path into *slot; on failure leaves *slot null and returns the error.
static int open_into(HookupSyms &m, qxs_io_handle **slot, const char *path, int mode)
{
	*slot = m.qxs_open((char *)path, mode, 1);
	if (!IS_ERR(*slot))
		return 0;
	int r = (int)PTR_ERR(*slot);
	*slot = nullptr;
	return r;
}

// Takes over the caller's reference: on failure it is dropped here, *out stays untouched and hk
// must not be used again.
int HookupTest::publish(hookup_device *hk, hookup_device **out)
{
	down_write(hookups_lock);
	int r = m.__hook_make_request_fn(hk->orig->pos.bdev, hk);
	up_write(hookups_lock);
	if (r) {
		m.hookup_put(hk);
		return r;
	}
	hooked_.push_back(hk);
	if (out)
		*out = hk;
	return 0;
}

int HookupTest::add_snapshot(const char *name, const char *orig, const char *cow,
			     hookup_device **out)
{
	hookup_device *hk = new_hookup(m, sizeof(snapshot_struct), HK_SNAPSHOT, name);
	if (!hk)
		return -ENOMEM;
	if (int r = open_into(m, &hk->orig, orig, 1)) {
		m.hookup_put(hk);
		return r;
	}
	if (int r = open_into(m, &hk->cow, cow, 3)) {
		m.hookup_put(hk);
		return r;
	}
	// The bitmap area starts at the capacity rounded up to 8 sectors: 8001 gives 8008, while 8000
	// stays.
	hk->bm_offset = (m.get_bdev_capacity(hk->orig->pos.bdev) + 7) & ~7ULL;
	// devices of a disk reach nothing below them
	snapshot_struct *ss = (snapshot_struct *)hk;
	ss->orig_reach.nr = 1;
	ss->orig_reach.bdev[0] = hk->orig->pos.bdev;
	ss->cow_reach.nr = 1;
	ss->cow_reach.bdev[0] = hk->cow->pos.bdev;
	// as the constructor does: on_memory_bitmap of the moment, for the snapshot's life
	((snapshot_struct *)hk)->memory_bitmap =
	    __atomic_load_n(&vars()->on_memory_bitmap, __ATOMIC_RELAXED) != 0;
	return publish(hk, out);
}

void HookupTest::open_bitmap(const char *path)
{
	bitmap_ = m.qxs_open((char *)path, 2, 1);
	ASSERT_FALSE(IS_ERR(bitmap_)) << "cannot open the tracking-bitmap device " << path;
}

int HookupTest::add_tracker(const char *name, const char *orig, uint64_t plane_start,
			    const char *uuid, hookup_device **out)
{
	hookup_device *hk = new_hookup(m, sizeof(tracker_struct), HK_TRACKER, name);
	if (!hk)
		return -ENOMEM;
	tracker_struct *tr = (tracker_struct *)hk;
	if (int r = open_into(m, &hk->orig, orig, 1)) {
		m.hookup_put(hk);
		return r;
	}
	// Borrowed from the fixture; each tracker shares this one handle.
	hk->bitmap = bitmap_;
	hk->bm_offset = plane_start;
	if (m.uuid_parse(uuid, tr->uu_current)) {
		m.hookup_put(hk);
		return -EINVAL;
	}
	memset(tr->uu_saved, 0, sizeof(uuid_t));
	return publish(hk, out);
}

bool HookupTest::remove(hookup_device *hk)
{
	down_write(hookups_lock);
	bool ok = m.__restore_hook(hk->orig->pos.bdev, hk);
	up_write(hookups_lock);
	// Taken off the record even when the unhook fails, which also lets the loop in unhook_all()
	// end. The reference is dropped only on success.
	hooked_.erase(std::remove(hooked_.begin(), hooked_.end(), hk), hooked_.end());
	if (ok)
		m.hookup_put(hk);
	return ok;
}

void HookupTest::switch_plane(hookup_device *hk, uint64_t plane_start, const char *uuid)
{
	tracker_struct *tr = (tracker_struct *)hk;
	uuid_t uu;
	// Parsed before the locks are taken, so a bad uuid changes nothing.
	ASSERT_EQ(m.uuid_parse(uuid, uu), 0);
	down_write(hookups_lock);
	write_lock(&hk->bo_lock);
	// The current uuid is saved before it is overwritten. Both uuids and the offset change under
	// one hold of bo_lock, so that another holder cannot see the new uuid with the old plane's
	// offset.
	memcpy(tr->uu_saved, tr->uu_current, sizeof(uuid_t));
	memcpy(tr->uu_current, uu, sizeof(uuid_t));
	hk->bm_offset = plane_start;
	write_unlock(&hk->bo_lock);
	up_write(hookups_lock);
}

ioh_bitmap HookupTest::plane_handle(uint64_t offset, const char *uuid)
{
	// Filled in without a hookup, so a test can address a plane that is not the current one.
	ioh_bitmap bm{};
	bm.ioh = bitmap_;
	bm.type = HK_TRACKER;
	bm.ops = ZS_SYM(tracker_hookup_ops);
	bm.offset = offset;
	EXPECT_EQ(m.uuid_parse(uuid, bm.uuid), 0);
	return bm;
}

bool HookupTest::marked(hookup_device *hk, pagechunk_t chunk)
{
	ioh_bitmap bm;
	// The handle is made afresh from hk on each call, so after switch_plane() the answer is for
	// the new plane.
	m.init_bitmap_io_handle(hk, &bm);
	return m.__is_tracked(chunk, &bm) != 0;
}

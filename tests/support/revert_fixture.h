// Test fixture for bitmap reverts: one tracker hookup with a table slot of its own
// (two planes on the tracking-bitmap device), plane switches as the tracker makes
// them, chunk writes, and the bits of a plane read straight from the device.
#ifndef ZS_REVERT_FIXTURE_H
#define ZS_REVERT_FIXTURE_H

#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "hookup_fixture.h"

#include <ksim/boot.h>
#include <ksim/disk.h>
#include <ksim/faults.h>
#include <linux/errno.h>
#include <linux/spinlock.h>

#include "core/ondisk.h"
#include "tracker/tracker.h"

static const char *const U1 = "11111111-2222-3333-4444-555555555555";
static const char *const U2 = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
static const char *const U3 = "12345678-9abc-def0-1234-56789abcdef0";
static const char *const ZERO = "00000000-0000-0000-0000-000000000000";

struct RevertSyms {
	decltype(&::qxs_revert_bitmap) qxs_revert_bitmap = nullptr;
	decltype(&::invalidate_caches) invalidate_caches = nullptr;
};

class RevertTest : public HookupTest
{
      protected:
	void load_revert()
	{
		ASSERT_NO_FATAL_FAILURE(load_hookups());
		r.qxs_revert_bitmap = ZS_SYM(qxs_revert_bitmap);
		r.invalidate_caches = ZS_SYM(invalidate_caches);
	}

	// A tracker of orig whose slot has both planes from start on, plane 0 current.
	void add_slot_tracker(const char *name, const char *orig, uint64_t start, const char *uuid)
	{
		memset(&ent_, 0, sizeof(ent_));
		snprintf(ent_.name, sizeof(ent_.name), "%s", name);
		ASSERT_EQ(add_tracker(name, orig, start, uuid, &hk_), 0);
		tr_ = (tracker_struct *)hk_;
		uint64_t n = bitmap_area_sectors(m.get_bdev_capacity(hk_->orig->pos.bdev));
		tr_set_plane(&ent_, 0, {start, n});
		tr_set_plane(&ent_, 1, {start + n, n});
		memcpy(ent_.uuid, tr_->uu_current, 16);
		write_lock(&hk_->bo_lock);
		tr_->tr_ent = &ent_;
		ent_.tracker = tr_;
		write_unlock(&hk_->bo_lock);
	}

	// The plane switch: the other plane becomes current under uuid.
	void switch_to(const char *uuid)
	{
		uuid_t uu;
		ASSERT_EQ(m.uuid_parse(uuid, uu), 0);
		down_write(hookups_lock);
		write_lock(&hk_->bo_lock);
		ent_.cur_plane = (ent_.cur_plane & ~0xffu) | ((ent_.cur_plane & 0xff) ? 0 : 1);
		memcpy(tr_->uu_saved, ent_.uuid, 16);
		memcpy(ent_.uuid, uu, 16);
		memcpy(tr_->uu_current, uu, 16);
		hk_->bm_offset = tr_plane(&ent_, tr_plane_index(&ent_)).start_sect;
		tr_->switches++; // as the module's switch counts them
		write_unlock(&hk_->bo_lock);
		up_write(hookups_lock);
	}

	// One sector written at the start of each chunk, then every bit set applied.
	void write_chunks(const char *dev, const std::set<uint64_t> &chunks)
	{
		for (uint64_t k : chunks)
			dev_write(dev, k * 8, zs_pattern(512, (uint8_t)k));
		drain();
	}

	uint64_t plane_page(int plane, uint64_t p) const
	{
		return ((tr_plane(&ent_, plane).start_sect + 7) & ~7ULL) + 8 * p;
	}

	void poke_page(uint64_t sector, const char *uuid, const std::set<uint64_t> &bits)
	{
		std::vector<uint8_t> page(4096, 0);
		ASSERT_EQ(m.uuid_parse(uuid, &page[0]), 0);
		for (uint64_t b : bits)
			page[16 + b / 8] |= (uint8_t)(1u << (b % 8));
		poke("sdc", sector, page);
	}

	// Drops what the cache holds of the tracking-bitmap device: the next page access reads it.
	void uncache()
	{
		drain();
		r.invalidate_caches(bitmap_);
	}

	std::string page_stamp(uint64_t sector)
	{
		std::vector<uint8_t> page = peek("sdc", sector, 512);
		return zs_uuid_text(page.data());
	}

	// The chunks marked in a plane's pages on the device that bear uuid.
	std::set<uint64_t> plane_bits(int plane, const char *uuid)
	{
		drain();
		std::set<uint64_t> bits;
		uint64_t pages = (tr_plane(&ent_, plane).nr_sects + 7) / 8;
		for (uint64_t p = 0; p < pages; p++) {
			std::vector<uint8_t> page = peek("sdc", plane_page(plane, p), 4096);
			if (zs_uuid_text(page.data()) != uuid)
				continue;
			for (uint64_t i = 0; i < 4080 * 8; i++)
				if (page[16 + i / 8] & (1u << (i % 8)))
					bits.insert(p * 32640 + i);
		}
		return bits;
	}

	int revert_threads()
	{
		return __atomic_load_n(&vars()->revert_in_progress, __ATOMIC_ACQUIRE);
	}

	// Waits (host time) until every revert thread has ended.
	void wait_reverts()
	{
		auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
		while (revert_threads() || ksim_kthread_count(("qxsrbm_" + name_()).c_str())) {
			ASSERT_LT(std::chrono::steady_clock::now(), deadline)
			    << "revert still runs";
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
	}

	void revert_and_wait(const char *name)
	{
		r.qxs_revert_bitmap(name);
		ASSERT_NO_FATAL_FAILURE(wait_reverts());
	}

	// The tracker is gone (unhooked by the module): nothing left for TearDown.
	void forget_tracker()
	{
		hooked_.erase(std::remove(hooked_.begin(), hooked_.end(), hk_), hooked_.end());
		hk_ = nullptr;
		tr_ = nullptr;
	}

	std::string name_() const
	{
		return ent_.name;
	}

	RevertSyms r;
	tr_entry ent_{};
	hookup_device *hk_ = nullptr;
	tracker_struct *tr_ = nullptr;
};

#endif

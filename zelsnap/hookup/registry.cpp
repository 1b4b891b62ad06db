/*
 * zelsnap: the registry of hooked devices, their references, lookups and
 * the listing of their names.
 */
#include <linux/kernel.h>
#include <linux/list.h>
#include <linux/rwsem.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/wait.h>

#include "core/debug.h"
#include "hookup/hookup_int.h"

extern "C" {

// Keeps hookups on two lists under one lock and frees each record when its last reference goes. An
// unhooked hookup can move from the registered to the retired list, and leaves that through
// hookup_put_retired, which demands that every other reference is gone, the state hookup_wait_sole
// sleeps for. Lookups walk from the list head, so the newest match wins; the sector conflict check
// goes on to the retired list.
LIST_HEAD(qxs_all_hookups);
LIST_HEAD(qxs_retired_hookups);
/* initialised by the module start before anything can hook */
struct rw_semaphore qxs_all_hookups_lock;

void hookup_get(struct hookup_device *hk)
{
	if (hk)
		atomic_inc(&hk->ref_count);
}

/* woken by every drop that leaves a reference: hookup_wait_sole sleeps here */
static DECLARE_WAIT_QUEUE_HEAD(hookup_drop_wait);

void hookup_put(struct hookup_device *hk)
{
	if (!hk)
		return;
	if (!atomic_dec_and_test(&hk->ref_count)) {
		/* touches no record: the owner may free it as soon as it wakes */
		wake_up_all(&hookup_drop_wait);
		return;
	}

	if (hk->orig) {
		qxs_info("closing original device %s\n", hk->orig->path);
		qxs_close(hk->orig, 1);
	}
	// May run with qxs_all_hookups_lock held for writing, as hookup_put_retired calls in that way,
	// so release must not take that lock.
	if (hk->ops->release)
		hk->ops->release(hk);
	// hk is the first member of the snapshot or tracker record, so this frees the whole record.
	kfree(hk);
}

void hookup_wait_sole(struct hookup_device *hk)
{
	// The queue serves all hookups, so a wake may concern another one; the count is simply tested
	// again.
	wait_event(hookup_drop_wait, atomic_read(&hk->ref_count) <= 1);
}

void __hookup_retire(struct hookup_device *hk)
{
	lockdep_assert_held_write(&qxs_all_hookups_lock);
	// Both lists use the same link, so hk must already be unlinked from the registered list.
	list_add(&hk->list, &qxs_retired_hookups);
}

void hookup_put_retired(struct hookup_device *hk)
{
	down_write(&qxs_all_hookups_lock);
	list_del_init(&hk->list);
	// With another reference left, the put below would not close the devices, yet hk would be on
	// neither list and so hidden from the conflict check.
	BUG_ON(atomic_read(&hk->ref_count) != 1);
	hookup_put(hk);
	up_write(&qxs_all_hookups_lock);
}

static inline BOOL type_matches(hk_type want, struct hookup_device *hk)
{
	return want == HK_ANY || want == hk->type;
}

struct hookup_device *__find_hookup_by_bdev(hk_type type, struct block_device *bdev)
{
	struct hookup_device *hk;

	lockdep_assert_held(&qxs_all_hookups_lock);
	list_for_each_entry(hk, &qxs_all_hookups, list)
	{
		if (type_matches(type, hk) && hk->orig && hk->orig->pos.bdev == bdev)
			return hk;
	}
	return NULL;
}

struct hookup_device *find_hookup_by_bdev(hk_type type, struct block_device *bdev)
{
	struct hookup_device *hk;

	down_read(&qxs_all_hookups_lock);
	hk = __find_hookup_by_bdev(type, bdev);
	// From here on only the caller's own arrangements keep the result from being freed.
	up_read(&qxs_all_hookups_lock);
	return hk;
}

struct hookup_device *__find_hookup_by_name(hk_type type, const char *name)
{
	struct hookup_device *hk;

	lockdep_assert_held(&qxs_all_hookups_lock);
	list_for_each_entry(hk, &qxs_all_hookups, list)
	{
		if (type_matches(type, hk) && !strnicmp(hk->name, name, HOOKUP_NAME_SIZE))
			return hk;
	}
	return NULL;
}

struct hookup_device *find_hookup_by_name(hk_type type, const char *name)
{
	struct hookup_device *hk;

	down_read(&qxs_all_hookups_lock);
	hk = __find_hookup_by_name(type, name);
	up_read(&qxs_all_hookups_lock);
	return hk;
}

struct hookup_device *__find_hookup_using(struct block_device *bdev)
{
	struct hookup_device *hk;

	lockdep_assert_held(&qxs_all_hookups_lock);
	list_for_each_entry(hk, &qxs_all_hookups, list)
	{
		if (hk->ops->uses_sectors(hk, bdev))
			return hk;
	}
	list_for_each_entry(hk, &qxs_retired_hookups, list)
	{
		if (hk->ops->uses_sectors(hk, bdev))
			return hk;
	}
	return NULL;
}

void qxs_enum_hookups(hk_type type)
{
	struct hookup_device *hk;
	size_t len;
	BOOL found = FALSE;

	strcpy(cmd_error, "0\n");
	len = 2;

	down_read(&qxs_all_hookups_lock);
	list_for_each_entry(hk, &qxs_all_hookups, list)
	{
		size_t nlen;

		if (!type_matches(type, hk))
			continue;
		found = TRUE;
		nlen = strlen(hk->name);
		/* the listing ends before the first name that does not fit */
		if (len + nlen + 1 > QXS_CMD_TEXT_SIZE - 1)
			break;
		memcpy(cmd_error + len, hk->name, nlen);
		cmd_error[len + nlen] = '\n';
		// len stays the index of the terminating null: with len 2, a four-letter name fills 2 to
		// 5, the newline goes to 6 and len becomes 7.
		len += nlen + 1;
		cmd_error[len] = '\0';
	}
	up_read(&qxs_all_hookups_lock);

	// A match that did not fit still counts as found, so the reply keeps its 0.
	if (!found)
		cmd_error[0] = '2';
}

} /* extern "C" */

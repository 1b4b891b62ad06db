/*
 * zelsnap: the 64 request-function trampolines, hooking a disk's queue and
 * unhooking it.
 *
 * A slot stands for one original request function, not for a disk: every
 * queue that runs the same function shares its slot and trampoline. A
 * slot's orig is stored before its trampoline is installed anywhere and is
 * never cleared, so a trampoline always finds its function. Slots are
 * written only under qxs_all_hookups_lock held for writing and read
 * without a lock.
 */
#include <linux/bitops.h>
#include <linux/blkdev.h>
#include <linux/delay.h>
#include <linux/errno.h>
#include <linux/kernel.h>
#include <linux/list.h>
#include <linux/module.h>

#include "core/debug.h"
#include "hookup/hookup_int.h"

extern "C" {

static inline MAKE_REQUEST_FN slot_orig(int n)
{
	return qxs_load_acquire(hook_table[n].orig);
}

#define QXS_HOOK(n)                                                                                \
	int hook##n(struct request_queue *q, struct bio *bio)                                      \
	{                                                                                          \
		return qxs_make_request(q, bio, slot_orig(n));                                     \
	}

/* hook0 .. hook63: one per slot, differing only in the slot they read */
#define QXS_HOOK_TEN(t)                                                                            \
	QXS_HOOK(t##0)                                                                             \
	QXS_HOOK(t##1)                                                                             \
	QXS_HOOK(t##2)                                                                             \
	QXS_HOOK(t##3)                                                                             \
	QXS_HOOK(t##4)                                                                             \
	QXS_HOOK(t##5)                                                                             \
	QXS_HOOK(t##6)                                                                             \
	QXS_HOOK(t##7)                                                                             \
	QXS_HOOK(t##8)                                                                             \
	QXS_HOOK(t##9)

QXS_HOOK(0)
QXS_HOOK(1)
QXS_HOOK(2)
QXS_HOOK(3)
QXS_HOOK(4)
QXS_HOOK(5)
QXS_HOOK(6)
QXS_HOOK(7)
QXS_HOOK(8)
QXS_HOOK(9)
QXS_HOOK_TEN(1)
QXS_HOOK_TEN(2)
QXS_HOOK_TEN(3)
QXS_HOOK_TEN(4)
QXS_HOOK_TEN(5)
QXS_HOOK(60)
QXS_HOOK(61)
QXS_HOOK(62)
QXS_HOOK(63)

#define QXS_SLOT(n)                                                                                \
	{                                                                                          \
		hook##n, NULL                                                                      \
	}
#define QXS_SLOT_TEN(t)                                                                            \
	QXS_SLOT(t##0), QXS_SLOT(t##1), QXS_SLOT(t##2), QXS_SLOT(t##3), QXS_SLOT(t##4),            \
	    QXS_SLOT(t##5), QXS_SLOT(t##6), QXS_SLOT(t##7), QXS_SLOT(t##8), QXS_SLOT(t##9)

struct _hook_entry hook_table[QXS_NR_HOOKS] = {
    QXS_SLOT(0),     QXS_SLOT(1),     QXS_SLOT(2),     QXS_SLOT(3),	QXS_SLOT(4),
    QXS_SLOT(5),     QXS_SLOT(6),     QXS_SLOT(7),     QXS_SLOT(8),	QXS_SLOT(9),
    QXS_SLOT_TEN(1), QXS_SLOT_TEN(2), QXS_SLOT_TEN(3), QXS_SLOT_TEN(4), QXS_SLOT_TEN(5),
    QXS_SLOT(60),    QXS_SLOT(61),    QXS_SLOT(62),    QXS_SLOT(63),
};

int find_by_orig(MAKE_REQUEST_FN orig)
{
	int i;

	if (!orig)
		return -1;
	for (i = 0; i < QXS_NR_HOOKS; i++) {
		if (slot_orig(i) == orig)
			return i;
	}
	return -1;
}

int add_hook(MAKE_REQUEST_FN orig)
{
	int i = find_by_orig(orig);

	if (i >= 0)
		return i;
	for (i = 0; i < QXS_NR_HOOKS; i++) {
		if (!slot_orig(i)) {
			qxs_store_release(hook_table[i].orig, orig);
			return i;
		}
	}
	return -1;
}

int __hook_make_request_fn(struct block_device *bdev, struct hookup_device *hk)
{
	struct hookup_device *h;
	struct request_queue *q;
	MAKE_REQUEST_FN fn = NULL;
	BOOL disk_hooked = FALSE;
	int slot;

	lockdep_assert_held_write(&qxs_all_hookups_lock);
	hk->pinned = 0;
	hk->o_master = bdev->bd_contains;
	hk->o_sc.start_sect = get_bdev_start_sect(bdev);
	hk->o_sc.nr_sects = get_bdev_capacity(bdev);
	hk->o_make_request_fn = NULL;

	/*
	 * The whole list is checked for a hookup of the same table on this very
	 * device; the newest hookup on the same disk gives the saved function.
	 */
	list_for_each_entry(h, &qxs_all_hookups, list)
	{
		if (h->ops == hk->ops && h->orig && h->orig->pos.bdev == bdev)
			return -EEXIST;
		if (!disk_hooked && h->o_master == hk->o_master) {
			fn = h->o_make_request_fn;
			disk_hooked = TRUE;
		}
	}

	if (disk_hooked) {
		hk->o_make_request_fn = fn;
		list_add(&hk->list, &qxs_all_hookups);
		return 0;
	}

	q = bdev_get_queue(bdev);
	fn = queue_request_fn(q);
	slot = add_hook(fn);
	if (slot < 0)
		return -ENOSPC;

	hk->o_make_request_fn = fn;
	list_add(&hk->list, &qxs_all_hookups);
	set_queue_request_fn(q, hook_table[slot].hook);
	qxs_info("using hook idx=%d\n", slot);
	return 0;
}

#define HOOKUP_PINNED 0

/* takes a module reference for hk unless it holds one; none once the unload began */
static void hookup_pin(struct hookup_device *hk)
{
	if (test_and_set_bit(HOOKUP_PINNED, &hk->pinned))
		return;
	if (!try_module_get(THIS_MODULE))
		clear_bit(HOOKUP_PINNED, &hk->pinned);
}

/*
 * An unhooked hookup gives back its module reference, or hands it to heir,
 * a hookup that stays on the same disk and so in the other driver's way.
 */
static BOOL hookup_unpinned(struct hookup_device *hk, struct hookup_device *heir)
{
	if (!test_and_clear_bit(HOOKUP_PINNED, &hk->pinned))
		return TRUE;
	if (heir && !test_and_set_bit(HOOKUP_PINNED, &heir->pinned))
		return TRUE;
	module_put(THIS_MODULE);
	return TRUE;
}

/* the newest other hookup on hk's disk, or null */
static struct hookup_device *__disk_neighbour(struct hookup_device *hk)
{
	struct hookup_device *h;

	list_for_each_entry(h, &qxs_all_hookups, list)
	{
		if (h != hk && h->o_master == hk->o_master)
			return h;
	}
	return NULL;
}

/* the trampoline that hk's disk queue runs while this module has it hooked */
static MAKE_REQUEST_FN own_trampoline(struct hookup_device *hk)
{
	int slot = find_by_orig(hk->o_make_request_fn);

	return slot >= 0 ? hook_table[slot].hook : NULL;
}

static BOOL is_trampoline(MAKE_REQUEST_FN fn)
{
	int i;

	for (i = 0; i < QXS_NR_HOOKS; i++) {
		if (hook_table[i].hook == fn)
			return TRUE;
	}
	return FALSE;
}

/* hk, registered, can be unhooked now: a neighbour keeps the disk, or its queue runs ours */
static BOOL __unhook_possible(struct block_device *bdev, struct hookup_device *hk)
{
	MAKE_REQUEST_FN expected = own_trampoline(hk);

	return __disk_neighbour(hk) ||
	       (expected && queue_request_fn(bdev_get_queue(bdev)) == expected);
}

BOOL __restore_hook(struct block_device *bdev, struct hookup_device *hk)
{
	struct hookup_device *heir;
	struct request_queue *q;
	MAKE_REQUEST_FN expected;

	lockdep_assert_held_write(&qxs_all_hookups_lock);
	list_del_init(&hk->list);

	heir = __disk_neighbour(hk);
	if (heir)
		return hookup_unpinned(hk, heir);

	expected = own_trampoline(hk);
	q = bdev_get_queue(bdev);
	if (expected && queue_request_fn(q) == expected) {
		set_queue_request_fn(q, hk->o_make_request_fn);
		qxs_debug("make request function restored\n");
		return hookup_unpinned(hk, NULL);
	}

	qxs_crit("OOPS! someone steal the request function.  give up to restore the make request "
		 "function.  you should review drivers recently installed\n");
	list_add(&hk->list, &qxs_all_hookups);
	/*
	 * The other driver calls the trampoline it saved: the module must stay
	 * for as long as the hookup is registered.
	 */
	hookup_pin(hk);
	return FALSE;
}

void hookup_pin_stolen_disk(struct block_device *disk)
{
	struct hookup_device *hk;

	if (is_trampoline(queue_request_fn(bdev_get_queue(disk))))
		return;
	down_read(&qxs_all_hookups_lock);
	list_for_each_entry(hk, &qxs_all_hookups, list)
	{
		if (hk->o_master == disk) {
			hookup_pin(hk);
			break;
		}
	}
	up_read(&qxs_all_hookups_lock);
}

void hookup_unhook_all_at_unload(void)
{
	struct hookup_device *hk;
	BOOL noted = FALSE, unhooked;

	for (;;) {
		down_write(&qxs_all_hookups_lock);
		if (list_empty(&qxs_all_hookups)) {
			up_write(&qxs_all_hookups_lock);
			return;
		}
		hk = list_first_entry(&qxs_all_hookups, struct hookup_device, list);
		unhooked = __unhook_possible(hk->orig->pos.bdev, hk) &&
			   __restore_hook(hk->orig->pos.bdev, hk);
		up_write(&qxs_all_hookups_lock);
		if (unhooked) {
			hookup_put(hk);
			noted = FALSE;
			continue;
		}
		if (!noted) {
			char name[BDEVNAME_SIZE];

			qxs_warn("waiting for the make request function of %s to be given back.  "
				 "unload the driver that replaced it\n",
				 bdevname(hk->o_master, name));
			noted = TRUE;
		}
		msleep(100);
	}
}

} /* extern "C" */

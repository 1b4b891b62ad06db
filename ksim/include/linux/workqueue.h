/*
 * Defines the work item record and its initialisers in the two layouts kernel code expects, chosen
 * by the simulated version. The boundary, KERNEL_VERSION(2, 6, 20), is 131072 + 1536 + 20 =
 * 132628. From there on a handler receives the work item itself; below it, a separate data pointer
 * stored in the item. Code built for both series must therefore use the matching handler signature
 * and macro arguments.
 */
#ifndef _LINUX_WORKQUEUE_H
#define _LINUX_WORKQUEUE_H

#include <asm/atomic.h>
#include <linux/kernel.h>
#include <linux/list.h>
#include <linux/types.h>

/*
 * Work items. ksim runs no kernel work queues: the record exists for code
 * that queues items on queues of its own.
 */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 20)
struct work_struct;
typedef void (*work_func_t)(struct work_struct *work);

/* Meant to be embedded in a larger object: the handler gets only this pointer and reaches its
   object with container_of(). */
struct work_struct {
	atomic_long_t data;
	struct list_head entry;
	work_func_t func;
};

/* The values are positional and must follow the field order of struct work_struct. The entry links
   to itself, so it reads as not queued. */
#define __WORK_INITIALIZER(n, f)                                                                   \
	{                                                                                          \
		ATOMIC_LONG_INIT(0), LIST_HEAD_INIT((n).entry), (f)                                \
	}
#define DECLARE_WORK(n, f) struct work_struct n = __WORK_INITIALIZER(n, f)
/* Not for an item that is still queued: resetting entry would leave its neighbours pointing at an
   item that no longer points back. */
#define INIT_WORK(_work, _func)                                                                    \
	do {                                                                                       \
		atomic_long_set(&(_work)->data, 0);                                                \
		INIT_LIST_HEAD(&(_work)->entry);                                                   \
		(_work)->func = (_func);                                                           \
	} while (0)
/* Swaps the handler only, leaving data and entry alone, so the item's place in a list is kept. */
#define PREPARE_WORK(_work, _func) ((_work)->func = (_func))
#else
/* Here the handler's argument travels in data, so the item need not be embedded in the object it
   serves. */
struct work_struct {
	unsigned long pending;
	struct list_head entry;
	void (*func)(void *data);
	void *data;
	void *wq_data;
};

#define __WORK_INITIALIZER(n, f, d)                                                                \
	{                                                                                          \
		0, LIST_HEAD_INIT((n).entry), (f), (d), NULL                                       \
	}
#define DECLARE_WORK(n, f, d) struct work_struct n = __WORK_INITIALIZER(n, f, d)
/* Sets every field, so the item may start as uninitialised memory, but must not be on a list. */
#define INIT_WORK(_work, _func, _data)                                                             \
	do {                                                                                       \
		(_work)->pending = 0;                                                              \
		INIT_LIST_HEAD(&(_work)->entry);                                                   \
		(_work)->func = (_func);                                                           \
		(_work)->data = (_data);                                                           \
		(_work)->wq_data = NULL;                                                           \
	} while (0)
/* Changes handler and argument together and leaves pending and entry as they are. The two stores
   are not atomic: nothing may run the item meanwhile. */
#define PREPARE_WORK(_work, _func, _data)                                                          \
	do {                                                                                       \
		(_work)->func = (_func);                                                           \
		(_work)->data = (_data);                                                           \
	} while (0)
#endif

#endif

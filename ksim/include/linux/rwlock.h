/*
 * Maps the kernel's read-write lock names onto the ksim_ functions and builds the irq and bh
 * variants from them. Each variant is a pair of steps: interrupts or bottom halves go off before
 * the lock is taken and come back after it is released, so the lock is not held with them on. The
 * header and linux/spinlock.h include each other; the include guards break the cycle, so either
 * may be included first and both sets of names end up defined.
 */
#ifndef _LINUX_RWLOCK_H
#define _LINUX_RWLOCK_H

#include <linux/spinlock.h>

/*
 * Read-write spin locks: readers share, a writer is alone. As in the kernel,
 * readers are preferred, so a task may take the read side again while a
 * writer waits (interrupt-context readers rely on it).
 */
#define rwlock_init(lock) ksim_rwlock_init(lock)
/* A task that holds the read side must not ask for the write side: the writer waits for all
   readers to leave, and this one never would. */
#define read_lock(lock) ksim_read_lock(lock)
#define read_unlock(lock) ksim_read_unlock(lock)
/* The lock records its write holder and no readers, so the debug checks can name a writer but not
   the tasks that share the read side. */
#define write_lock(lock) ksim_write_lock(lock)
#define write_unlock(lock) ksim_write_unlock(lock)
/* The result has to be tested, because a failed try leaves nothing to unlock. */
#define read_trylock(lock) ksim_read_trylock(lock)
#define write_trylock(lock) ksim_write_trylock(lock)

/* flags is written by the macro itself, so callers pass the variable and not its address. It has
   to stay untouched until the matching read_unlock_irqrestore. */
#define read_lock_irqsave(lock, flags)                                                             \
	do {                                                                                       \
		local_irq_save(flags);                                                             \
		read_lock(lock);                                                                   \
	} while (0)
/* Releases first, then puts back the saved state. Restoring first could turn interrupts on while
   the lock is still held. */
#define read_unlock_irqrestore(lock, flags)                                                        \
	do {                                                                                       \
		read_unlock(lock);                                                                 \
		local_irq_restore(flags);                                                          \
	} while (0)
/* Saving the state lets this nest: if interrupts were off already, the matching restore leaves
   them off. */
#define write_lock_irqsave(lock, flags)                                                            \
	do {                                                                                       \
		local_irq_save(flags);                                                             \
		write_lock(lock);                                                                  \
	} while (0)
#define write_unlock_irqrestore(lock, flags)                                                       \
	do {                                                                                       \
		write_unlock(lock);                                                                \
		local_irq_restore(flags);                                                          \
	} while (0)
#define read_lock_irq(lock)                                                                        \
	do {                                                                                       \
		local_irq_disable();                                                               \
		read_lock(lock);                                                                   \
	} while (0)
/* Turns interrupts on whatever they were before, as nothing was saved. Inside a region that
   already had them off this would end that region early; the irqsave pair fits there. */
#define read_unlock_irq(lock)                                                                      \
	do {                                                                                       \
		read_unlock(lock);                                                                 \
		local_irq_enable();                                                                \
	} while (0)
#define write_lock_irq(lock)                                                                       \
	do {                                                                                       \
		local_irq_disable();                                                               \
		write_lock(lock);                                                                  \
	} while (0)
#define write_unlock_irq(lock)                                                                     \
	do {                                                                                       \
		write_unlock(lock);                                                                \
		local_irq_enable();                                                                \
	} while (0)
#define read_lock_bh(lock)                                                                         \
	do {                                                                                       \
		local_bh_disable();                                                                \
		read_lock(lock);                                                                   \
	} while (0)
/* In the kernel, enabling bottom halves can run pending ones on the spot, so the lock is dropped
   first; otherwise one that writes under the same lock would wait for its own CPU. */
#define read_unlock_bh(lock)                                                                       \
	do {                                                                                       \
		read_unlock(lock);                                                                 \
		local_bh_enable();                                                                 \
	} while (0)
#define write_lock_bh(lock)                                                                        \
	do {                                                                                       \
		local_bh_disable();                                                                \
		write_lock(lock);                                                                  \
	} while (0)
#define write_unlock_bh(lock)                                                                      \
	do {                                                                                       \
		write_unlock(lock);                                                                \
		local_bh_enable();                                                                 \
	} while (0)

#endif

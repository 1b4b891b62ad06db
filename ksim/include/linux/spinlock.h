/*
 * Declares the spin lock and read-write lock functions and lays the kernel's names over them. The
 * plain names forward straight to one function, while the irq and bh forms add a step that shuts
 * out interrupts or bottom halves for as long as the lock is held. A lock has to be released by
 * the form that matches the one that took it, or that state is left wrong. linux/rwlock.h comes
 * last because its macros stand on the declarations made here.
 */
#ifndef _LINUX_SPINLOCK_H
#define _LINUX_SPINLOCK_H

#include <asm/barrier.h>
#include <asm/processor.h>
#include <linux/interrupt.h>
#include <linux/irqflags.h>
#include <linux/kernel.h>
#include <linux/preempt.h>
#include <linux/spinlock_types.h>

/*
 * Spin locks: a host mutex each. Holding one raises the task's preempt
 * count, so sleeping under it is a BUG() in debug builds; taking one twice in
 * one task, or releasing one that another task holds, is a BUG() too. Only
 * the task that took a spin lock may release it, as in the kernel.
 */
#ifdef __cplusplus
extern "C" {
#endif

void ksim_spin_lock_init(spinlock_t *lock);
void ksim_spin_lock(spinlock_t *lock);
void ksim_spin_unlock(spinlock_t *lock);
int ksim_spin_trylock(spinlock_t *lock);
int ksim_spin_is_locked(spinlock_t *lock);
/* Hands the earlier interrupt state back as its result; the macro below stores it in the caller's
   variable. */
unsigned long ksim_spin_lock_irqsave(spinlock_t *lock);
void ksim_spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags);

void ksim_rwlock_init(rwlock_t *lock);
void ksim_read_lock(rwlock_t *lock);
void ksim_read_unlock(rwlock_t *lock);
void ksim_write_lock(rwlock_t *lock);
void ksim_write_unlock(rwlock_t *lock);
int ksim_read_trylock(rwlock_t *lock);
int ksim_write_trylock(rwlock_t *lock);

#ifdef __cplusplus
}
#endif

#define spin_lock_init(lock) ksim_spin_lock_init(lock)
#define spin_lock(lock) ksim_spin_lock(lock)
/* The subclass is dropped unevaluated, so nesting annotations have no effect here. */
#define spin_lock_nested(lock, subclass) ksim_spin_lock(lock)
#define spin_unlock(lock) ksim_spin_unlock(lock)
#define spin_trylock(lock) ksim_spin_trylock(lock)
#define spin_is_locked(lock) ksim_spin_is_locked(lock)
#define assert_spin_locked(lock) BUG_ON(!spin_is_locked(lock))

/* typecheck makes the compiler complain when flags is not an unsigned long, which would otherwise
   be converted silently and could lose bits of the state. */
#define spin_lock_irqsave(lock, flags)                                                             \
	do {                                                                                       \
		typecheck(unsigned long, flags);                                                   \
		flags = ksim_spin_lock_irqsave(lock);                                              \
	} while (0)
#define spin_lock_irqsave_nested(lock, flags, subclass) spin_lock_irqsave(lock, flags)
/* flags must come from the matching save. With two locks nested, the inner save records "off" and
   its restore keeps interrupts off; the outer restore then brings back the state from before both. */
#define spin_unlock_irqrestore(lock, flags)                                                        \
	do {                                                                                       \
		typecheck(unsigned long, flags);                                                   \
		ksim_spin_unlock_irqrestore(lock, flags);                                          \
	} while (0)

/* Saves nothing, so it suits callers that know interrupts are on; spin_unlock_irq turns them on
   regardless. */
#define spin_lock_irq(lock)                                                                        \
	do {                                                                                       \
		local_irq_disable();                                                               \
		spin_lock(lock);                                                                   \
	} while (0)
#define spin_unlock_irq(lock)                                                                      \
	do {                                                                                       \
		spin_unlock(lock);                                                                 \
		local_irq_enable();                                                                \
	} while (0)
#define spin_lock_bh(lock)                                                                         \
	do {                                                                                       \
		local_bh_disable();                                                                \
		spin_lock(lock);                                                                   \
	} while (0)
#define spin_unlock_bh(lock)                                                                       \
	do {                                                                                       \
		spin_unlock(lock);                                                                 \
		local_bh_enable();                                                                 \
	} while (0)
/* Yields 1 with the lock held and interrupts off, or 0 with the interrupt state already put back.
   After a 0 the caller must not call spin_unlock_irqrestore, as there is no lock to release. */
#define spin_trylock_irqsave(lock, flags)                                                          \
	({                                                                                         \
		local_irq_save(flags);                                                             \
		spin_trylock(lock) ? 1 : ({                                                        \
			local_irq_restore(flags);                                                  \
			0;                                                                         \
		});                                                                                \
	})

#include <linux/rwlock.h>

#endif

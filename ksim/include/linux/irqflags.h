/*
 * Maps the kernel's interrupt-flag macros onto ksim functions that track the state. The macros
 * that fill in flags assign to the caller's own variable, so it must be an unsigned long lvalue
 * and not a pointer to one. A restore takes the value that the matching save produced.
 */
#ifndef _LINUX_IRQFLAGS_H
#define _LINUX_IRQFLAGS_H

#include <linux/kernel.h>

/*
 * Local interrupt state of the running task. Nothing is masked in ksim; the
 * state exists so that sleeping with interrupts off is caught like in a
 * kernel with atomic-sleep debugging.
 */
#ifdef __cplusplus
extern "C" {
#endif

unsigned long ksim_local_irq_save(void);
void ksim_local_irq_restore(unsigned long flags);
void ksim_local_irq_disable(void);
void ksim_local_irq_enable(void);
int ksim_irqs_disabled(void);

#ifdef __cplusplus
}
#endif

/* A macro because it writes flags by name; typecheck() makes the compiler object to a variable of
   another type, such as int. */
#define local_irq_save(flags)                                                                      \
	do {                                                                                       \
		typecheck(unsigned long, flags);                                                   \
		flags = ksim_local_irq_save();                                                     \
	} while (0)
#define local_irq_restore(flags)                                                                   \
	do {                                                                                       \
		typecheck(unsigned long, flags);                                                   \
		ksim_local_irq_restore(flags);                                                     \
	} while (0)
#define local_irq_disable() ksim_local_irq_disable()
#define local_irq_enable() ksim_local_irq_enable()
#define irqs_disabled() ksim_irqs_disabled()
/* Non-zero means interrupts were off, in line with local_save_flags(), which stores the result of
   ksim_irqs_disabled(). */
#define irqs_disabled_flags(flags) ((flags) != 0)
/* Only reads the state: unlike local_irq_save(), it doesn't call the function that saves and
   disables. */
#define local_save_flags(flags)                                                                    \
	do {                                                                                       \
		typecheck(unsigned long, flags);                                                   \
		flags = (unsigned long)ksim_irqs_disabled();                                       \
	} while (0)

#endif

#ifndef KSIM_IRQ_H
#define KSIM_IRQ_H

/*
 * Host side of atomic context: ksim's completion threads bracket every bio
 * completion with these, so that in_interrupt() is true inside it and a
 * might_sleep() there is a BUG() in debug builds.
 */

#ifdef __cplusplus
extern "C" {
#endif
void ksim_irq_enter(void);
void ksim_irq_exit(void);

#ifdef __cplusplus
}
#endif

#endif

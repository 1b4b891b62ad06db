#ifndef _LINUX_PREEMPT_H
#define _LINUX_PREEMPT_H

/*
 * Per-task atomic-context accounting. The count is the kernel's layout:
 * preemption depth in bits 0-7, softirq depth from bit 8, hardirq depth from
 * bit 16. Spin locks and kmap_atomic raise it; ksim's completion threads
 * raise the hardirq part around every bio completion.
 */
#define PREEMPT_SHIFT 0
#define SOFTIRQ_SHIFT 8
#define HARDIRQ_SHIFT 16
#define PREEMPT_MASK (0xffUL << PREEMPT_SHIFT)
#define SOFTIRQ_MASK (0xffUL << SOFTIRQ_SHIFT)
#define HARDIRQ_MASK (0x3ffUL << HARDIRQ_SHIFT)
#define PREEMPT_OFFSET (1UL << PREEMPT_SHIFT)
#define SOFTIRQ_OFFSET (1UL << SOFTIRQ_SHIFT)
#define HARDIRQ_OFFSET (1UL << HARDIRQ_SHIFT)

#ifdef __cplusplus
extern "C" {
#endif

int ksim_preempt_count(void);
void ksim_preempt_count_add(int val);
void ksim_preempt_count_sub(int val);

#ifdef __cplusplus
}
#endif

#define preempt_count() ksim_preempt_count()
#define add_preempt_count(val) ksim_preempt_count_add(val)
#define sub_preempt_count(val) ksim_preempt_count_sub(val)
#define inc_preempt_count() add_preempt_count(1)
#define dec_preempt_count() sub_preempt_count(1)
#define preempt_disable() inc_preempt_count()
#define preempt_enable() dec_preempt_count()
#define preempt_enable_no_resched() dec_preempt_count()
#define preempt_check_resched()                                                                    \
	do {                                                                                       \
	} while (0)

#define pagefault_disable() preempt_disable()
#define pagefault_enable() preempt_enable()

#endif

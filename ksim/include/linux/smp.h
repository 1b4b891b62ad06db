#ifndef _LINUX_SMP_H
#define _LINUX_SMP_H

#include <asm/barrier.h>
#include <linux/kernel.h>
#include <linux/preempt.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The host CPU the task runs on (the bound one for a bound kernel thread). */
int ksim_smp_processor_id(void);
/* The host CPUs that are online. */
unsigned int ksim_num_online_cpus(void);

#ifdef __cplusplus
}
#endif

#define smp_processor_id() ksim_smp_processor_id()
#define raw_smp_processor_id() ksim_smp_processor_id()
#define get_cpu()                                                                                  \
	({                                                                                         \
		preempt_disable();                                                                 \
		smp_processor_id();                                                                \
	})
#define put_cpu() preempt_enable()
#define num_online_cpus() ksim_num_online_cpus()
#define num_possible_cpus() ksim_num_online_cpus()

#endif

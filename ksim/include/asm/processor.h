/*
 * Spin-wait hint: pause on x86, elsewhere just a compiler barrier forcing rereads.
 */
#ifndef _ASM_PROCESSOR_H
#define _ASM_PROCESSOR_H

#if defined(__i386__) || defined(__x86_64__)
#define cpu_relax() __asm__ __volatile__("rep; nop" : : : "memory")
#else
#define cpu_relax() __asm__ __volatile__("" : : : "memory")
#endif

#endif

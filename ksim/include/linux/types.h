#ifndef _LINUX_TYPES_H
#define _LINUX_TYPES_H

/*
 * Kernel types. The POSIX names (dev_t, pid_t, ssize_t, off_t, loff_t,
 * mode_t, time_t) are the host's, so that ksim's own sources and the tests
 * can include host headers beside these without conflicting definitions.
 */
#include <linux/compiler.h>
#include <stddef.h>
#include <sys/types.h>

typedef unsigned char u8;
typedef signed char s8;
typedef unsigned short u16;
typedef signed short s16;
typedef unsigned int u32;
typedef signed int s32;
typedef unsigned long long u64;
typedef signed long long s64;

typedef u8 __u8;
typedef s8 __s8;
typedef u16 __u16;
typedef s16 __s16;
typedef u32 __u32;
typedef s32 __s32;
typedef u64 __u64;
typedef s64 __s64;

typedef u16 __le16;
typedef u16 __be16;
typedef u32 __le32;
typedef u32 __be32;
typedef u64 __le64;
typedef u64 __be64;

/* Sector numbers are 64 bits on every build (large block devices). */
typedef u64 sector_t;

typedef unsigned int gfp_t;
typedef unsigned int fmode_t;
typedef unsigned short umode_t;
typedef unsigned long uintptr_kernel_t;

typedef struct {
	volatile int counter;
} atomic_t;

typedef struct {
	volatile long long counter;
} atomic64_t;

typedef struct {
	volatile long counter;
} atomic_long_t;

struct list_head {
	struct list_head *next, *prev;
};

struct hlist_head {
	struct hlist_node *first;
};

struct hlist_node {
	struct hlist_node *next, **pprev;
};

#endif

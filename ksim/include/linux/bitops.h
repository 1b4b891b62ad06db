/*
 * Bit operations, bit searches and population counts on single words and on bitmaps held as arrays
 * of unsigned long. Each bitmap operation splits its bit number with BIT_WORD (which word) and
 * BIT_MASK (which bit in it), and does no range check, so the caller's array must cover the bit.
 * The atomic forms go through the compiler's __atomic builtins, the others through plain loads and
 * stores. Searches skip empty words and return size when nothing is found, which is also what ends
 * for_each_set_bit.
 */
#ifndef _LINUX_BITOPS_H
#define _LINUX_BITOPS_H

#include <asm/barrier.h>
#include <linux/compiler.h>
#include <linux/types.h>
#include <strings.h>

/*
 * Bit operations on arrays of unsigned long words: bit nr is bit
 * nr % BITS_PER_LONG of word nr / BITS_PER_LONG (little-endian words, so the
 * byte layout is the same on 32- and 64-bit builds). set/clear/change and the
 * test_and_ forms are atomic; the __ forms are not.
 */
#define BITS_PER_LONG (8 * (int)sizeof(unsigned long))
#define BITS_PER_LONG_LONG 64
#define BIT(nr) (1UL << (nr))
/* The modulo keeps the shift below the word width: with 64-bit longs, bit 70 is mask 1UL << 6 in
   word 1. */
#define BIT_MASK(nr) (1UL << ((nr) % BITS_PER_LONG))
#define BIT_WORD(nr) ((nr) / BITS_PER_LONG)
#define BITS_PER_BYTE 8
/* Rounds up, so a partly used last word still gets storage: with 64-bit longs, 64 bits need 1 word
   and 65 need 2. */
#define BITS_TO_LONGS(nr) (((nr) + BITS_PER_LONG - 1) / BITS_PER_LONG)
#define DECLARE_BITMAP(name, bits) unsigned long name[BITS_TO_LONGS(bits)]

static inline void set_bit(long nr, volatile unsigned long *addr)
{
	__atomic_fetch_or(addr + BIT_WORD(nr), BIT_MASK(nr), __ATOMIC_SEQ_CST);
}

static inline void clear_bit(long nr, volatile unsigned long *addr)
{
	__atomic_fetch_and(addr + BIT_WORD(nr), ~BIT_MASK(nr), __ATOMIC_SEQ_CST);
}

static inline void change_bit(long nr, volatile unsigned long *addr)
{
	__atomic_fetch_xor(addr + BIT_WORD(nr), BIT_MASK(nr), __ATOMIC_SEQ_CST);
}

/* Returns the bit's old value from the same atomic step that sets it, so of several callers racing
   for a clear bit exactly one sees 0. */
static inline int test_and_set_bit(long nr, volatile unsigned long *addr)
{
	unsigned long mask = BIT_MASK(nr);
	return (__atomic_fetch_or(addr + BIT_WORD(nr), mask, __ATOMIC_SEQ_CST) & mask) != 0;
}

static inline int test_and_clear_bit(long nr, volatile unsigned long *addr)
{
	unsigned long mask = BIT_MASK(nr);
	return (__atomic_fetch_and(addr + BIT_WORD(nr), ~mask, __ATOMIC_SEQ_CST) & mask) != 0;
}

static inline int test_and_change_bit(long nr, volatile unsigned long *addr)
{
	unsigned long mask = BIT_MASK(nr);
	return (__atomic_fetch_xor(addr + BIT_WORD(nr), mask, __ATOMIC_SEQ_CST) & mask) != 0;
}

static inline int test_bit(long nr, const volatile unsigned long *addr)
{
	/* A relaxed load: it orders no other memory access, so seeing the bit set does not by itself
	   make data written before it visible. */
	return (__atomic_load_n(addr + BIT_WORD(nr), __ATOMIC_RELAXED) >> (nr % BITS_PER_LONG)) &
	       1UL;
}

static inline void __set_bit(long nr, volatile unsigned long *addr)
{
	addr[BIT_WORD(nr)] |= BIT_MASK(nr);
}

static inline void __clear_bit(long nr, volatile unsigned long *addr)
{
	addr[BIT_WORD(nr)] &= ~BIT_MASK(nr);
}

static inline void __change_bit(long nr, volatile unsigned long *addr)
{
	addr[BIT_WORD(nr)] ^= BIT_MASK(nr);
}

/* The load and the store are separate steps, so a concurrent change to any bit of the same word
   can be lost; callers must keep other writers off the whole word. */
static inline int __test_and_set_bit(long nr, volatile unsigned long *addr)
{
	unsigned long mask = BIT_MASK(nr);
	unsigned long old = addr[BIT_WORD(nr)];
	addr[BIT_WORD(nr)] = old | mask;
	return (old & mask) != 0;
}

static inline int __test_and_clear_bit(long nr, volatile unsigned long *addr)
{
	unsigned long mask = BIT_MASK(nr);
	unsigned long old = addr[BIT_WORD(nr)];
	addr[BIT_WORD(nr)] = old & ~mask;
	return (old & mask) != 0;
}

/* Bit searches; the word must not be 0 for __ffs and ffz's argument not ~0. */
static inline unsigned long __ffs(unsigned long word)
{
	return (unsigned long)__builtin_ctzl(word);
}

static inline unsigned long ffz(unsigned long word)
{
	return __ffs(~word);
}

static inline unsigned long __fls(unsigned long word)
{
	return (unsigned long)(BITS_PER_LONG - 1 - __builtin_clzl(word));
}

/* ffs() is the host's (<strings.h>): 1-based, 0 for no bit set. */
static inline int fls(int x)
{
	/* 1-based, so 1 gives 1 and 0x10 gives 5; a negative x gives 32. Zero is tested first because
	   __builtin_clz is undefined for it. */
	return x ? 32 - __builtin_clz((unsigned int)x) : 0;
}

static inline int fls64(u64 x)
{
	return x ? 64 - __builtin_clzll(x) : 0;
}

static inline unsigned int hweight32(unsigned int w)
{
	return (unsigned int)__builtin_popcount(w);
}

static inline unsigned int hweight64(u64 w)
{
	return (unsigned int)__builtin_popcountll(w);
}

static inline unsigned long hweight_long(unsigned long w)
{
	return (unsigned long)__builtin_popcountl(w);
}

static inline unsigned long min_bits_result(unsigned long found, unsigned long size)
{
	return found < size ? found : size;
}

static inline unsigned long find_next_bit(const unsigned long *addr, unsigned long size,
					  unsigned long offset)
{
	while (offset < size) {
		/* Shifting drops the bits below offset, so __ffs then counts from offset, not from the
		   start of the word. */
		unsigned long word = addr[BIT_WORD(offset)] >> (offset % BITS_PER_LONG);
		/* The last word may hold set bits past the end; with size 70 and only bit 75 set, the
		   clamp returns 70, meaning none found. */
		if (word)
			return min_bits_result(offset + __ffs(word), size);
		/* Moves to the first bit of the next word: with 64-bit longs, 70 becomes 128. */
		offset = (BIT_WORD(offset) + 1) * BITS_PER_LONG;
	}
	return size;
}

static inline unsigned long find_next_zero_bit(const unsigned long *addr, unsigned long size,
					       unsigned long offset)
{
	while (offset < size) {
		/* Inverts before shifting: the zeros shifted in at the top would otherwise turn into ones
		   and be reported as clear bits. */
		unsigned long word = ~addr[BIT_WORD(offset)] >> (offset % BITS_PER_LONG);
		if (word)
			return min_bits_result(offset + __ffs(word), size);
		offset = (BIT_WORD(offset) + 1) * BITS_PER_LONG;
	}
	return size;
}

#define find_first_bit(addr, size) find_next_bit((addr), (size), 0)
#define find_first_zero_bit(addr, size) find_next_zero_bit((addr), (size), 0)

/* The map is read again at each step from bit + 1 on, so the body may clear the current bit. */
#define for_each_set_bit(bit, addr, size)                                                          \
	for ((bit) = find_first_bit((addr), (size)); (bit) < (size);                               \
	     (bit) = find_next_bit((addr), (size), (bit) + 1))

#endif

// Atomic context: sleeping where the kernel may not sleep is a BUG() in debug
// builds (the process ends with the report), and in_interrupt() tells where we are.
#include <gtest/gtest.h>

#include <thread>

#include <ksim/irq.h>

#include <linux/completion.h>
#include <linux/delay.h>
#include <linux/hardirq.h>
#include <linux/highmem.h>
#include <linux/mutex.h>
#include <linux/rwsem.h>
#include <linux/semaphore.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/wait.h>

namespace
{

TEST(AtomicContextTest, InterruptContextIsVisible)
{
	EXPECT_FALSE(in_interrupt());
	EXPECT_FALSE(in_atomic());
	ksim_irq_enter();
	EXPECT_TRUE(in_interrupt());
	EXPECT_TRUE(in_irq());
	EXPECT_TRUE(irqs_disabled());
	// What completion context may do: spin locks with interrupts saved, atomic allocations.
	static DEFINE_SPINLOCK(lock);
	unsigned long flags;
	spin_lock_irqsave(&lock, flags);
	spin_unlock_irqrestore(&lock, flags);
	void *p = kmalloc(32, GFP_ATOMIC);
	EXPECT_NE(nullptr, p);
	kfree(p);
	// Completed inside the interrupt section but waited for after it, as the wait may sleep. It
	// returns at once because complete() has already been counted.
	struct completion c;
	init_completion(&c);
	complete(&c);
	ksim_irq_exit();
	EXPECT_FALSE(in_interrupt());
	EXPECT_FALSE(irqs_disabled());
	wait_for_completion(&c);
}

#ifdef KSIM_DEBUG
const char *const kSleepBug = "BUG: sleeping function called from invalid context";

// The completion is already done, so the wait wouldn't block. The report must come from the
// context alone, not from an actual sleep.
TEST(AtomicContextDeathTest, WaitingForACompletionInInterruptContext)
{
	EXPECT_DEATH(
	    {
		    struct completion c;
		    init_completion(&c);
		    complete(&c);
		    ksim_irq_enter();
		    wait_for_completion(&c);
	    },
	    kSleepBug);
}

TEST(AtomicContextDeathTest, SleepingUnderASpinLock)
{
	// Here too nothing would really have to wait: the semaphore and the mutex are free and the
	// wait_event condition is true. A new case needs just a name and a call that may sleep.
	struct Case {
		const char *name;
		void (*sleep)(void);
	} cases[] = {
		{"down",
		 [] {
			 static struct semaphore s;
			 sema_init(&s, 1);
			 down(&s);
		 }},
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 16)
		{"mutex_lock",
		 [] {
			 static DEFINE_MUTEX(m);
			 mutex_lock(&m);
		 }},
#endif
		{"msleep", [] { msleep(1); }},
		{"kmalloc(GFP_KERNEL)", [] { (void)kmalloc(8, GFP_KERNEL); }},
		{"GFP_NOIO page", [] { (void)alloc_page(GFP_NOIO); }},
		{"wait_event",
		 [] {
			 DECLARE_WAIT_QUEUE_HEAD(wq);
			 wait_event(wq, true);
		 }},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Runs in the child process of EXPECT_DEATH, so the lock left held there stays free in the
		// parent for the next case.
		auto under_lock = [&c] {
			static DEFINE_SPINLOCK(lock);
			spin_lock(&lock);
			c.sleep();
		};
		EXPECT_DEATH(under_lock(), kSleepBug);
	}
}

TEST(AtomicContextDeathTest, SleepingInsideKmapAtomic)
{
	// No spin lock is involved: the atomic mapping by itself forbids sleeping until
	// kunmap_atomic(), which the child doesn't reach.
	EXPECT_DEATH(
	    {
		    struct page *pg = alloc_page(GFP_KERNEL);
		    void *addr = kmap_atomic(pg, KM_USER0);
		    msleep(1);
		    kunmap_atomic(addr, KM_USER0);
	    },
	    kSleepBug);
}

TEST(AtomicContextDeathTest, LockMisuseIsCaught)
{
	// The second spin_lock() by the same thread must end in a report instead of spinning forever.
	auto recursion = [] {
		static DEFINE_SPINLOCK(lock);
		spin_lock(&lock);
		spin_lock(&lock);
	};
	EXPECT_DEATH(recursion(), "spinlock recursion");
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 16)
	auto foreign_unlock = [] {
		static DEFINE_MUTEX(m);
		mutex_lock(&m);
		// The unlock comes from another thread while the first still owns the mutex, so ownership
		// is checked and not just whether it is locked.
		std::thread([] { mutex_unlock(&m); }).join();
	};
	EXPECT_DEATH(foreign_unlock(), "mutex_unlock by a task that does not hold the mutex");
#endif
	auto unheld = [] {
		struct rw_semaphore s;
		init_rwsem(&s);
		up_read(&s);
	};
	EXPECT_DEATH(unheld(), "up_read of an rw_semaphore not held for reading");
}
#endif

// Stands outside the KSIM_DEBUG block, so BUG() and BUG_ON() must end the process in other builds
// as well.
TEST(AtomicContextDeathTest, BugReportsWhere)
{
	// The pattern contains this source file's name, so renaming the file means changing it here
	// too.
	EXPECT_DEATH(BUG(), "kernel BUG at .*core_atomic_context_test.cpp:[0-9]+!");
	EXPECT_DEATH(BUG_ON(1 + 1 == 2), "kernel BUG at");
}

} // namespace

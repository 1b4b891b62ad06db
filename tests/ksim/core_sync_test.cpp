// Locks, semaphores, completions and wait queues under contention, including
// releases by another task than the one that acquired.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <ksim/boot.h>
#include <ksim/clock.h>

#include <linux/atomic.h>
#include <linux/bitops.h>
#include <linux/completion.h>
#include <linux/hardirq.h>
#include <linux/mutex.h>
#include <linux/rwsem.h>
#include <linux/sched.h>
#include <linux/semaphore.h>
#include <linux/spinlock.h>
#include <linux/wait.h>

#include "core_test_util.h"

namespace
{

constexpr int kThreads = 8;
constexpr int kRounds = 2000;

// Starts n threads that each get their index, and returns only after all have ended. Callers may
// therefore capture locals by reference and read plain variables afterwards.
template <typename F> void run_threads(int n, F f)
{
	std::vector<std::thread> ts;
	for (int i = 0; i < n; i++)
		ts.emplace_back(f, i);
	for (auto &t : ts)
		t.join();
}

static DEFINE_SPINLOCK(static_lock);
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 16)
static DEFINE_MUTEX(static_mutex);
#define lock_static_sleeping() mutex_lock(&static_mutex)
#define unlock_static_sleeping() mutex_unlock(&static_mutex)
#else
// Kernels before 2.6.16 have no mutex, so a semaphore with a count of one stands in behind the
// same two macros.
static struct semaphore static_sem = __SEMAPHORE_INITIALIZER(static_sem, 1);
#define lock_static_sleeping() down(&static_sem)
#define unlock_static_sleeping() up(&static_sem)
#endif
static DECLARE_RWSEM(static_rwsem);
static DEFINE_RWLOCK(static_rwlock);

TEST(SyncTest, StaticallyInitialisedLocksSerialise)
{
	long counter = 0;
	run_threads(kThreads, [&](int i) {
		for (int r = 0; r < kRounds; r++) {
			// Adding the thread index makes the threads use different branches at the same time.
			// Each branch takes static_lock around the increment, and that shared lock is what
			// protects counter. The outer locks differ per branch and could not do it alone.
			switch ((i + r) % 4) {
			case 0: {
				unsigned long flags;
				spin_lock_irqsave(&static_lock, flags);
				EXPECT_TRUE(irqs_disabled());
				EXPECT_TRUE(in_atomic());
				counter++;
				spin_unlock_irqrestore(&static_lock, flags);
				break;
			}
			case 1:
				lock_static_sleeping();
				// The lock that may sleep is taken first, because a task must not sleep while it
				// holds a spinlock.
				spin_lock(&static_lock);
				counter++;
				spin_unlock(&static_lock);
				unlock_static_sleeping();
				break;
			case 2:
				down_write(&static_rwsem);
				spin_lock(&static_lock);
				counter++;
				spin_unlock(&static_lock);
				up_write(&static_rwsem);
				break;
			case 3:
				write_lock(&static_rwlock);
				spin_lock_bh(&static_lock);
				counter++;
				spin_unlock_bh(&static_lock);
				write_unlock(&static_rwlock);
				break;
			}
		}
		// Every branch must have undone its own nesting, or the thread would still count as atomic
		// after the loop.
		EXPECT_FALSE(in_atomic());
		EXPECT_FALSE(irqs_disabled());
	});
	// 8 * 2000 = 16000. A lost increment would leave the counter lower.
	EXPECT_EQ((long)kThreads * kRounds, counter);
}

TEST(SyncTest, SemaphoreReleasedByAnotherTask)
{
	struct semaphore sem;
	sema_init(&sem, 1);
	down(&sem);
	// down_trylock returns 0 when it takes the count and 1 when it fails, the reverse of
	// mutex_trylock.
	EXPECT_EQ(1, down_trylock(&sem));
	std::atomic<bool> got{false};
	std::atomic<struct task_struct *> waiter{nullptr};
	std::thread t([&] {
		waiter = get_current();
		EXPECT_EQ(0, down_interruptible(&sem));
		got = true;
	});
	ASSERT_TRUE(wait_until_asleep(waiter));
	EXPECT_FALSE(got.load());
	// The count taken here is given back by yet another thread.
	std::thread([&] { up(&sem); }).join();
	t.join();
	EXPECT_TRUE(got.load());
	// The waiter ended without releasing the count it took, so it is given back here. The two
	// tries below then find exactly one.
	up(&sem);
	EXPECT_EQ(0, down_trylock(&sem));
	EXPECT_EQ(1, down_trylock(&sem));
}

TEST(SyncTest, CountingSemaphoreUnderContention)
{
	struct semaphore sem;
	sema_init(&sem, 3);
	std::atomic<int> inside{0}, most{0};
	run_threads(kThreads, [&](int) {
		for (int r = 0; r < 500; r++) {
			down(&sem);
			int now = ++inside;
			int m = most.load();
			// Raises the maximum without a lock. A failed exchange reloads m, and the loop ends
			// once another thread has recorded a value at least as large.
			while (now > m && !most.compare_exchange_weak(m, now)) {
			}
			// Leaving must be noted before up(). Otherwise the next task could enter first and
			// make four appear inside.
			--inside;
			up(&sem);
		}
	});
	EXPECT_LE(most.load(), 3);
	EXPECT_EQ(0, down_trylock(&sem));
	EXPECT_EQ(0, down_trylock(&sem));
	EXPECT_EQ(0, down_trylock(&sem));
	// Three tries succeed and the fourth fails, which shows that all counts came back and none was
	// added.
	EXPECT_EQ(1, down_trylock(&sem));
}

TEST(SyncTest, RwSemaphoreReadersShareAndAWaitingWriterHoldsNewReaders)
{
	struct rw_semaphore sem;
	init_rwsem(&sem);
	down_read(&sem);
	EXPECT_EQ(1, down_read_trylock(&sem)); // readers share
	up_read(&sem);

	std::atomic<struct task_struct *> writer{nullptr};
	std::atomic<bool> wrote{false};
	std::thread w([&] {
		writer = get_current();
		down_write(&sem);
		wrote = true;
		up_write(&sem);
	});
	ASSERT_TRUE(wait_until_asleep(writer));
	// Only a reader holds the semaphore, yet a new reader is refused because a writer waits.
	// Without this, a stream of readers could keep the writer out for good.
	EXPECT_EQ(0, down_read_trylock(&sem)); // queued behind the writer
	EXPECT_EQ(0, down_write_trylock(&sem));
	EXPECT_FALSE(wrote.load());
	// The read side taken by this task is released by another one.
	std::thread([&] { up_read(&sem); }).join();
	w.join();
	EXPECT_TRUE(wrote.load());
	EXPECT_EQ(1, down_write_trylock(&sem));
	// The write hold becomes a read hold without a gap in between. With the extra reader below
	// there are two holds, hence two calls of up_read.
	downgrade_write(&sem);
	EXPECT_EQ(1, down_read_trylock(&sem));
	up_read(&sem);
	up_read(&sem);
	EXPECT_FALSE(rwsem_is_locked(&sem));
}

TEST(SyncTest, RwSemaphoreWriterExcludesReaders)
{
	struct rw_semaphore sem;
	init_rwsem(&sem);
	std::atomic<int> readers{0}, writers{0};
	std::atomic<bool> bad{false};
	run_threads(kThreads, [&](int i) {
		for (int r = 0; r < 1000; r++) {
			if ((i + r) % 3 == 0) {
				down_write(&sem);
				// fetch_add returns the value before the addition, so anything but 0 means that
				// another writer is inside.
				if (writers.fetch_add(1) != 0 || readers.load() != 0)
					bad = true;
				writers.fetch_sub(1);
				up_write(&sem);
			} else {
				down_read(&sem);
				readers.fetch_add(1);
				if (writers.load() != 0)
					bad = true;
				// The counter drops while the read hold lasts. After up_read a writer could enter
				// and still see this reader.
				readers.fetch_sub(1);
				up_read(&sem);
			}
		}
	});
	EXPECT_FALSE(bad.load());
}

TEST(SyncTest, CompletionsWakeOneOrAll)
{
	struct completion c;
	init_completion(&c);
	complete(&c);
	EXPECT_TRUE(completion_done(&c));
	// The wait uses up the single completion, so the try that follows finds none.
	wait_for_completion(&c); // completed before the wait: no sleep
	EXPECT_FALSE(try_wait_for_completion(&c));

	std::atomic<int> woken{0};
	std::vector<std::thread> ts;
	std::atomic<struct task_struct *> tasks[3] = {};
	for (int i = 0; i < 3; i++)
		ts.emplace_back([&, i] {
			tasks[i] = get_current();
			wait_for_completion(&c);
			woken++;
		});
	// All three must be asleep before complete() is called, so that one call has three waiters to
	// choose from and may release just one.
	for (auto &t : tasks)
		ASSERT_TRUE(wait_until_asleep(t));
	complete(&c);
	while (woken.load() < 1)
		sched_yield();
	EXPECT_EQ(1, woken.load());
	// Unlike complete(), this releases the two remaining waiters together and leaves the
	// completion done for later waits.
	complete_all(&c);
	for (auto &t : ts)
		t.join();
	EXPECT_EQ(3, woken.load());
	wait_for_completion(&c); // stays completed after complete_all
}

TEST(SyncTest, CompletionOnTheWaitersStack)
{
	// The waiter returns (and its frame goes) as soon as complete() has let
	// it go. The frame is reused at once: whatever complete() still wrote
	// into the completion after that would show in the pattern. Reads of
	// the gone frame are for the sanitizer builds to catch.
	for (int i = 0; i < 200; i++) {
		// Passes the address to the waker only after init_completion has run. Until then the waker
		// reads null and yields.
		std::atomic<struct completion *> shared{nullptr};
		std::thread waker([&] {
			struct completion *c;
			while (!(c = shared.load()))
				sched_yield();
			complete(c);
		});
		// Raw bytes with the right alignment let the test overwrite the completion and look at
		// each byte later.
		alignas(struct completion) unsigned char frame[sizeof(struct completion)];
		{
			struct completion *done = reinterpret_cast<struct completion *>(frame);
			init_completion(done);
			shared = done;
			wait_for_completion(done);
			// complete() may still be running in the waker at this point, and that overlap is what
			// the test is after.
			memset(frame, 0xa5, sizeof(frame));
		}
		// The scan has to wait for the join, since a late write could otherwise land after its
		// byte was checked.
		waker.join();
		size_t touched = 0;
		for (unsigned char b : frame)
			touched += b != 0xa5;
		ASSERT_EQ(touched, 0u)
		    << "complete() wrote into the completion after the waiter left";
	}
}

TEST(SyncTest, WaitQueueWakesOnCondition)
{
	DECLARE_WAIT_QUEUE_HEAD(wq);
	atomic_t ready = ATOMIC_INIT(0);
	std::atomic<struct task_struct *> waiter{nullptr};
	std::thread t([&] {
		waiter = get_current();
		wait_event(wq, atomic_read(&ready) == 2);
	});
	ASSERT_TRUE(wait_until_asleep(waiter));
	atomic_set(&ready, 1);
	wake_up(&wq); // condition still false: it sleeps again
	ASSERT_TRUE(wait_until_asleep(waiter));
	atomic_set(&ready, 2);
	wake_up_all(&wq);
	t.join();
	EXPECT_FALSE(waitqueue_active(&wq));
	// A condition that holds gives at least 1 even with no time left, so 0 can only mean that the
	// time ran out with the condition false.
	EXPECT_EQ(1, wait_event_timeout(wq, atomic_read(&ready) == 2, 0));
	EXPECT_EQ(0, wait_event_timeout(wq, atomic_read(&ready) == 3, 0));
}

TEST(SyncTest, AtomicBitsAreClaimedOnce)
{
	unsigned long bits[4] = {};
	const int nbits = 4 * BITS_PER_LONG;
	std::atomic<int> claims{0};
	atomic_t count = ATOMIC_INIT(0);
	run_threads(kThreads, [&](int) {
		// Every thread tries every bit, but only the one that finds a bit clear counts it. The
		// total is nbits and not eight times that.
		for (int b = 0; b < nbits; b++)
			if (!test_and_set_bit(b, bits))
				claims++;
		for (int r = 0; r < 1000; r++)
			atomic_inc(&count);
	});
	EXPECT_EQ(nbits, claims.load());
	EXPECT_EQ(kThreads * 1000, atomic_read(&count));
	// With no zero bit left, the search returns the size it was given.
	EXPECT_EQ((unsigned long)nbits, find_first_zero_bit(bits, nbits));
	// Bit 70 lies beyond the first word on 32- and 64-bit builds, so the search must carry on
	// across words.
	clear_bit(70, bits);
	EXPECT_FALSE(test_bit(70, bits));
	EXPECT_EQ(70UL, find_first_zero_bit(bits, nbits));
	EXPECT_TRUE(test_and_clear_bit(3, bits));
	EXPECT_FALSE(test_and_clear_bit(3, bits));
	// Bit 33 lives in the fifth byte on 32- and 64-bit builds alike.
	unsigned long w[2] = {};
	set_bit(33, w);
	// 33 = 4 * 8 + 1, so it is bit 1 of byte 4, value 0x02, in little-endian order.
	EXPECT_EQ(0x02, reinterpret_cast<unsigned char *>(w)[4]);
	EXPECT_EQ(kThreads * 1000, atomic_cmpxchg(&count, 0, 1)); // old value differs: no store
	// The old value matches this time, so 1 is stored, and the decrement below reaches zero and
	// reports true.
	EXPECT_EQ(kThreads * 1000, atomic_cmpxchg(&count, kThreads * 1000, 1));
	EXPECT_TRUE(atomic_dec_and_test(&count));
}

#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 16)
TEST(SyncTest, MutexTrylockAndOwner)
{
	struct mutex m;
	mutex_init(&m);
	EXPECT_EQ(1, mutex_trylock(&m));
	EXPECT_TRUE(mutex_is_locked(&m));
	// The try runs in another thread so that it comes from a task that does not own the mutex.
	// Here 0 means that the lock was not taken.
	std::thread([&] { EXPECT_EQ(0, mutex_trylock(&m)); }).join();
	mutex_unlock(&m);
	EXPECT_FALSE(mutex_is_locked(&m));
}
#endif

} // namespace

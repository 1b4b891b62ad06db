// The lock assertions: held by the calling task, in the mode asked for, for
// every lock type the module asserts.
#include <gtest/gtest.h>

#include <thread>

#include <linux/lockdep.h>
#include <linux/mutex.h>
#include <linux/rwsem.h>
#include <linux/spinlock.h>
#include <linux/version.h>

namespace
{

#ifdef KSIM_DEBUG
const char *const kNotHeld = "BUG: lockdep_assert_held";

TEST(LockdepTest, HeldByTheCallerInItsMode)
{
	DEFINE_SPINLOCK(spin);
	DEFINE_RWLOCK(rw);
	DECLARE_RWSEM(sem);

	spin_lock(&spin);
	lockdep_assert_held(&spin);
	EXPECT_TRUE(lockdep_is_held(&spin));
	spin_unlock(&spin);
	EXPECT_FALSE(lockdep_is_held(&spin));

	read_lock(&rw);
	lockdep_assert_held(&rw);
	lockdep_assert_held_read(&rw);
	read_unlock(&rw);
	write_lock(&rw);
	lockdep_assert_held_write(&rw);
	write_unlock(&rw);
	EXPECT_FALSE(lockdep_is_held(&rw));

#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 16)
	DEFINE_MUTEX(mtx);
	mutex_lock(&mtx);
	lockdep_assert_held(&mtx);
	mutex_unlock(&mtx);
	EXPECT_FALSE(lockdep_is_held(&mtx));
#endif

	down_read(&sem);
	lockdep_assert_held(&sem);
	lockdep_assert_held_read(&sem);
	up_read(&sem);
	down_write(&sem);
	lockdep_assert_held_write(&sem);
	downgrade_write(&sem);
	lockdep_assert_held_read(&sem);
	up_read(&sem);
	EXPECT_FALSE(lockdep_is_held(&sem));
}

TEST(LockdepTest, ReadersAreCountedPerTask)
{
	DECLARE_RWSEM(sem);
	std::atomic<int> step{0};

	// another task's read hold is not the caller's
	std::thread reader([&] {
		down_read(&sem);
		step = 1;
		while (step != 2)
			std::this_thread::yield();
		up_read(&sem);
	});
	while (step != 1)
		std::this_thread::yield();
	EXPECT_FALSE(lockdep_is_held(&sem));
	down_read(&sem);
	EXPECT_TRUE(lockdep_is_held(&sem));
	up_read(&sem);
	EXPECT_FALSE(lockdep_is_held(&sem));
	step = 2;
	reader.join();
}

// A read hold released by another task is no longer its taker's, whether the
// taker is still running or has gone; the releaser's own hold stays its own.
TEST(LockdepTest, AReadHoldReleasedByAnotherTaskEndsForItsTaker)
{
	DECLARE_RWSEM(sem);
	DECLARE_RWSEM(other);

	down_read(&sem);
	std::thread([&] {
		down_read(&other);
		up_read(&sem);
		EXPECT_TRUE(lockdep_is_held(&other));
		EXPECT_FALSE(lockdep_is_held(&sem));
	}).join();
	EXPECT_FALSE(lockdep_is_held(&sem));
	EXPECT_FALSE(lockdep_is_held(&other));
	EXPECT_EQ(1, rwsem_is_locked(&other));

	// the hold of a task that has gone is released by another
	up_read(&other);
	EXPECT_EQ(0, rwsem_is_locked(&other));
	down_read(&other);
	EXPECT_TRUE(lockdep_is_held(&other));
	up_read(&other);
	EXPECT_FALSE(lockdep_is_held(&other));
}

TEST(LockdepDeathTest, AssertionsFailWhenTheCallerDoesNotHold)
{
	DEFINE_SPINLOCK(spin);
	DECLARE_RWSEM(sem);

	EXPECT_DEATH(lockdep_assert_held(&spin), kNotHeld);
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 16)
	DEFINE_MUTEX(mtx);
	EXPECT_DEATH(lockdep_assert_held(&mtx), kNotHeld);
#endif
	EXPECT_DEATH(lockdep_assert_held(&sem), kNotHeld);
	EXPECT_DEATH(
	    {
		    down_read(&sem);
		    lockdep_assert_held_write(&sem);
	    },
	    "BUG: lockdep_assert_held_write");
	EXPECT_DEATH(
	    {
		    down_write(&sem);
		    lockdep_assert_held_read(&sem);
	    },
	    "BUG: lockdep_assert_held_read");
	// held, but by another task
	EXPECT_DEATH(
	    {
		    std::thread t([&] { spin_lock(&spin); });
		    t.join();
		    lockdep_assert_held(&spin);
	    },
	    kNotHeld);
}
#endif

} // namespace

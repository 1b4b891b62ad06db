// Kernel threads: start on the first wake-up, bind to a CPU, stop and exit.
#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <string>

#include <ksim/boot.h>
#include <ksim/faults.h>
#include <ksim/sched.h>

#include <linux/completion.h>
#include <linux/semaphore.h>

#include <linux/kthread.h>
#include <linux/sched.h>
#include <linux/smp.h>

#include "core_test_util.h"

namespace
{

struct ThreadData {
	std::atomic<int> runs{0};
	std::atomic<int> cpu{-1};
	std::atomic<int> host_cpu{-1};
	std::atomic<pid_t> pid{0};
	char comm[TASK_COMM_LEN] = {};
};

int until_stopped(void *arg)
{
	auto *d = static_cast<ThreadData *>(arg);
	d->pid = current->pid;
	memcpy(d->comm, current->comm, sizeof(d->comm));
	d->cpu = smp_processor_id();
	d->host_cpu = sched_getcpu();
	d->runs++; // last: the test reads the rest once it sees the run
	while (!kthread_should_stop())
		schedule_timeout_interruptible(HZ / 10);
	return 17;
}

int returns_at_once(void *arg)
{
	static_cast<ThreadData *>(arg)->runs++;
	return 0;
}

/* Two bound threads that pass a turn back and forth through two semaphores. */
struct PingPong {
	struct semaphore turn[2];
	struct completion done;
	int rounds = 200;
	int side_of(struct task_struct *k)
	{
		return k == threads[1];
	}
	struct task_struct *threads[2] = {};
};

int ping_pong(void *arg)
{
	auto *p = static_cast<PingPong *>(arg);
	int me = p->side_of(current);
	for (int i = 0; i < p->rounds; i++) {
		down(&p->turn[me]);
		up(&p->turn[!me]);
	}
	complete(&p->done);
	while (!kthread_should_stop())
		schedule_timeout_interruptible(HZ / 10);
	return 0;
}

/*
 * Hand-offs between threads bound to one CPU stay on that host CPU: every
 * wake-up of the two but the first and the last is counted on one CPU.
 */
TEST(KthreadTest, BoundThreadsHandOffOnTheirCpu)
{
	PingPong p;
	sema_init(&p.turn[0], 0);
	sema_init(&p.turn[1], 0);
	init_completion(&p.done);
	int cpu = sched_getcpu();
	for (int i = 0; i < 2; i++) {
		p.threads[i] = kthread_create(ping_pong, &p, "ktest_pp%d", i);
		ASSERT_FALSE(IS_ERR(p.threads[i]));
		kthread_bind(p.threads[i], (unsigned int)cpu);
	}
	struct ksim_handoffs h0, h1;
	for (int i = 0; i < 2; i++)
		wake_up_process(p.threads[i]);
	ksim_handoffs_read(&h0);
	up(&p.turn[0]);
	wait_for_completion(&p.done);
	wait_for_completion(&p.done);
	ksim_handoffs_read(&h1);
	// about one wake-up per pass of the turn (fewer when the other side had not slept yet)
	EXPECT_LE(h1.cross_cpu - h0.cross_cpu, 6u);
	EXPECT_GE(h1.same_cpu - h0.same_cpu, (uint64_t)p.rounds);
	for (int i = 0; i < 2; i++)
		EXPECT_EQ(0, kthread_stop(p.threads[i]));
}

TEST(KthreadTest, RunsAfterWakeUpAndStopsWithItsResult)
{
	ThreadData d;
	struct task_struct *k = kthread_create(until_stopped, &d, "ktest_%d", 7);
	ASSERT_FALSE(IS_ERR(k));
	EXPECT_STREQ("ktest_7", k->comm);
	EXPECT_EQ(1, ksim_kthread_count("ktest_7"));
	EXPECT_EQ(0, d.runs.load()); // not before the first wake-up
	int cpu = sched_getcpu();
	kthread_bind(k, (unsigned int)cpu);
	EXPECT_EQ(cpu, ksim_kthread_cpu("ktest_7"));
	wake_up_process(k);
	while (d.runs.load() == 0)
		sched_yield();
	EXPECT_EQ(cpu, d.cpu.load());
	EXPECT_EQ(cpu, d.host_cpu.load());
	EXPECT_NE(current->pid, d.pid.load());
	EXPECT_STREQ("ktest_7", d.comm);
	EXPECT_EQ(17, kthread_stop(k));
	EXPECT_EQ(0, ksim_kthread_count("ktest_7"));
	EXPECT_EQ(1, d.runs.load());
}

TEST(KthreadTest, StopBeforeTheFirstWakeUpSkipsTheFunction)
{
	ThreadData d;
	struct task_struct *k = kthread_create(until_stopped, &d, "ktest_never");
	ASSERT_FALSE(IS_ERR(k));
	EXPECT_EQ(-EINTR, kthread_stop(k));
	EXPECT_EQ(0, d.runs.load());
	EXPECT_EQ(0, ksim_kthread_count("ktest_never"));
}

TEST(KthreadTest, AThreadThatReturnsEndsByItself)
{
	ThreadData d;
	struct task_struct *k = kthread_run(returns_at_once, &d, "ktest_once");
	ASSERT_FALSE(IS_ERR(k));
	while (ksim_kthread_count("ktest_once") != 0)
		sched_yield();
	EXPECT_EQ(1, d.runs.load());
}

TEST(KthreadTest, CreationFailsOnRequest)
{
	ThreadData d;
	ksim_fault_inject(KSIM_FAULT_KTHREAD_CREATE, 1, 1, 0);
	struct task_struct *first = kthread_create(until_stopped, &d, "ktest_a");
	struct task_struct *second = kthread_create(until_stopped, &d, "ktest_b");
	struct task_struct *third = kthread_create(until_stopped, &d, "ktest_c");
	ASSERT_FALSE(IS_ERR(first));
	ASSERT_TRUE(IS_ERR(second));
	EXPECT_EQ(-ENOMEM, PTR_ERR(second));
	ASSERT_FALSE(IS_ERR(third));
	EXPECT_EQ(-EINTR, kthread_stop(first));
	EXPECT_EQ(-EINTR, kthread_stop(third));
	EXPECT_EQ(1UL, ksim_fault_hits(KSIM_FAULT_KTHREAD_CREATE));
}

TEST(KthreadTest, HostThreadsAreTasksToo)
{
	struct task_struct *me = current;
	EXPECT_EQ(me, get_current());
	EXPECT_GT(me->pid, 0);
	pid_t other = 0;
	std::thread([&] {
		ksim_set_task_comm("helper");
		EXPECT_STREQ("helper", current->comm);
		other = current->pid;
	}).join();
	EXPECT_NE(other, me->pid);
	EXPECT_EQ(0, kthread_should_stop());
	EXPECT_GE(num_online_cpus(), 1u);
}

} // namespace

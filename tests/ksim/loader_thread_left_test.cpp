// A module that unloads while its kernel thread still runs: its code must stay
// mapped (the thread would run unmapped code otherwise), and that is reported.
#include <gtest/gtest.h>

#include <sched.h>

#include <ksim/boot.h>
#include <ksim/dmesg.h>
#include <ksim/module.h>

#include <linux/sched.h>

#include "module_sym.h"

TEST(LoaderThreadLeftTest, CodeStaysMappedWhileItsThreadRuns)
{
	ASSERT_EQ(0, ksim_insmod(KSIM_TEST_MODULE_KO, 0, nullptr));
	auto start = module_sym<struct task_struct *()>("ksim_test_module", "ktm_start_thread");
	auto stop = module_sym<int(struct task_struct *)>("ksim_test_module", "ktm_stop_thread");
	struct task_struct *t = start();
	ASSERT_EQ(1, ksim_kthread_count("ktm_thread"));
	// Running its loop (a stop before its first run would skip the function).
	while (!(ksim_task_sleeping(t) && ksim_task_state(t) == TASK_INTERRUPTIBLE))
		sched_yield();
	unsigned long long mark = ksim_dmesg_seq();
	ASSERT_EQ(0, ksim_rmmod("ksim_test_module"));
	EXPECT_TRUE(ksim_dmesg_has_line_since(mark,
					      "<3>ksim: module ksim_test_module left 1 kernel "
					      "thread(s) running; its code stays mapped"));
	// The thread still runs the module's code, which is still there.
	EXPECT_EQ(0, stop(t));
	EXPECT_EQ(0, ksim_kthread_count("ktm_thread"));
}

// A thread that ends with complete_and_exit() runs no module code once its
// completion has fired: an unload right after waiting for it finds no thread.
TEST(LoaderThreadLeftTest, CompleteAndExitLeavesTheModuleBeforeItCompletes)
{
	ASSERT_EQ(0, ksim_insmod(KSIM_TEST_MODULE_KO, 0, nullptr));
	auto start = module_sym<void()>("ksim_test_module", "ktm_start_exiting_thread");
	auto wait = module_sym<void()>("ksim_test_module", "ktm_wait_exited");
	for (int i = 0; i < 20; i++) {
		start();
		wait();
	}
	unsigned long long mark = ksim_dmesg_seq();
	ASSERT_EQ(0, ksim_rmmod("ksim_test_module"));
	EXPECT_FALSE(ksim_dmesg_has_line_since(mark,
					       "<3>ksim: module ksim_test_module left 1 kernel "
					       "thread(s) running; its code stays mapped"));
	EXPECT_EQ(0, ksim_module_loaded("ksim_test_module"));
}

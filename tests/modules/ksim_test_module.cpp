/*
 * A small module for the loader's tests and the shell's scenarios: one
 * parameter of each kernel type, an init entry whose result is a parameter,
 * and a few entry points that tests call through ksim_module_symbol().
 */
#include <linux/completion.h>
#include <linux/delay.h>
#include <linux/gfp.h>
#include <linux/kernel.h>
#include <linux/kthread.h>
#include <linux/mm.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/sched.h>
#include <linux/slab.h>

static int int_param = 7;
static unsigned int uint_param = 8;
static unsigned long ulong_param = 9;
static char *charp_param = (char *)"hello";
static char str_param[16] = "abc";
static bool bool_param;
/* Read-only: settable at load only. */
static int ro_param = 42;
/* What the init entry returns (a negative errno makes the load fail). */
static int init_result;
/* Bytes that the exit entry leaves allocated (0: none). */
static int leak_bytes;
/* Counts loads of this copy of the module's statics: 1 after every fresh load. */
static int load_count;

module_param(int_param, int, 0644);
module_param(uint_param, uint, 0644);
module_param(ulong_param, ulong, 0644);
module_param(charp_param, charp, 0644);
module_param_string(str_param, str_param, sizeof(str_param), 0644);
module_param(bool_param, bool, 0644);
module_param(ro_param, int, 0444);
module_param(init_result, int, 0444);
module_param(leak_bytes, int, 0644);
module_param_named(loads, load_count, int, 0444);

/* Lives from init to exit, so a clean unload shows that it was freed. */
static void *scratch;

static int __init ksim_test_module_init(void)
{
	load_count++;
	scratch = kmalloc(128, GFP_KERNEL);
	if (!scratch)
		return -ENOMEM;
	printk(KERN_INFO "ksim_test_module: loaded int_param=%d uint_param=%u ulong_param=%lu "
			 "charp_param=%s str_param=%s bool_param=%d ro_param=%d\n",
	       int_param, uint_param, ulong_param, charp_param, str_param, bool_param, ro_param);
	if (init_result) {
		kfree(scratch);
		scratch = NULL;
		printk(KERN_INFO "ksim_test_module: init fails with %d\n", init_result);
		return init_result;
	}
	return 0;
}

static void __exit ksim_test_module_exit(void)
{
	kfree(scratch);
	if (leak_bytes > 0)
		(void)kmalloc((size_t)leak_bytes, GFP_KERNEL);
	printk(KERN_INFO "ksim_test_module: unloaded\n");
}

module_init(ksim_test_module_init);
module_exit(ksim_test_module_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("ksim loader test module");

/* Entry points for tests: allocations made from module code, and module references. */
extern "C" {

struct module *ktm_this_module(void)
{
	return THIS_MODULE;
}

int ktm_hold(void)
{
	return try_module_get(THIS_MODULE);
}

void ktm_release(void)
{
	module_put(THIS_MODULE);
}

void *ktm_kmalloc(size_t size, gfp_t flags)
{
	return kmalloc(size, flags);
}

struct page *ktm_alloc_page(gfp_t flags)
{
	return alloc_page(flags);
}

static int ktm_thread_fn(void *data)
{
	(void)data;
	while (!kthread_should_stop())
		schedule_timeout_interruptible(HZ / 10);
	return 0;
}

/* A kernel thread running module code until stopped. */
struct task_struct *ktm_start_thread(void)
{
	return kthread_run(ktm_thread_fn, NULL, "ktm_thread");
}

int ktm_stop_thread(struct task_struct *t)
{
	return kthread_stop(t);
}

static DECLARE_COMPLETION(ktm_exited);

static int ktm_exiting_fn(void *data)
{
	(void)data;
	complete_and_exit(&ktm_exited, 0);
}

/* A kernel thread that ends at once with complete_and_exit(). */
void ktm_start_exiting_thread(void)
{
	kthread_run(ktm_exiting_fn, NULL, "ktm_exiting");
}

/* Returns once that thread has completed its exit. */
void ktm_wait_exited(void)
{
	wait_for_completion(&ktm_exited);
}

} // extern "C"

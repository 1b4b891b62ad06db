/*
 * BUG(), WARN(), dump_stack() and panic(): reports go to the kernel log and,
 * for the fatal ones, to stderr as well, since the process ends with them.
 */
#include <dlfcn.h>
#include <execinfo.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>

#include <ksim/dmesg.h>
#include <linux/kernel.h>
#include <linux/sched.h>

#include "core.h"

#undef snprintf
#undef vsnprintf

namespace ksim
{

// Gives the most exact form dladdr() allows: an address 0x40 bytes into a known symbol becomes
// "symbol+0x40 [object]". Without a symbol, the offset counts from the object's load base instead.
std::string describe_address(const void *addr)
{
	Dl_info info;
	char buf[512];
	if (addr && dladdr(addr, &info) && info.dli_fname) {
		const char *obj = strrchr(info.dli_fname, '/');
		obj = obj ? obj + 1 : info.dli_fname;
		if (info.dli_sname)
			snprintf(buf, sizeof(buf), "%s+0x%lx [%s]", info.dli_sname,
				 (unsigned long)((const char *)addr - (const char *)info.dli_saddr),
				 obj);
		else
			snprintf(
			    buf, sizeof(buf), "%p [%s+0x%lx]", addr, obj,
			    (unsigned long)((const char *)addr - (const char *)info.dli_fbase));
	} else {
		// Null, or an address in no loaded object: the bare pointer is all there is.
		snprintf(buf, sizeof(buf), "%p", addr);
	}
	return buf;
}

// skip drops the innermost frames: frame 0 is this function and frame 1 its caller. ksim_bug()
// passes 2 so that the trace starts at the code that reported; dump_stack() passes 1 and stays in
// it. Traces end after 48 frames.
void log_stack(const char *level, int skip)
{
	void *frames[48];
	int n = backtrace(frames, (int)ARRAY_SIZE(frames));
	struct task_struct *ts = get_current();
	printk("%sPid: %d, comm: %s\n", level, ts->pid, ts->comm);
	printk("%sCall Trace:\n", level);
	for (int i = skip; i < n; i++)
		printk("%s [<%p>] %s\n", level, frames[i], describe_address(frames[i]).c_str());
}

void fatal_begin(void)
{
	ksim_dmesg_set_echo(1);
}

[[noreturn]] void die(void)
{
	// abort() need not flush stdio buffers, so pending output could be lost without this.
	fflush(stdout);
	fflush(stderr);
	abort();
}

} // namespace ksim

using namespace ksim;

extern "C" {

void ksim_bug(const char *file, int line, const char *func)
{
	// Must precede the first printk(), or the start of the report would be missing from stderr.
	fatal_begin();
	printk(KERN_EMERG "------------[ cut here ]------------\n");
	printk(KERN_EMERG "kernel BUG at %s:%d! (%s)\n", file, line, func);
	log_stack(KERN_EMERG, 2);
	die();
}

// Unlike ksim_bug(), returns to the caller and leaves the echo setting alone.
void ksim_warn(const char *file, int line, const char *func)
{
	printk(KERN_WARNING "------------[ cut here ]------------\n");
	printk(KERN_WARNING "WARNING: at %s:%d %s()\n", file, line, func);
	log_stack(KERN_WARNING, 2);
	printk(KERN_WARNING "---[ end trace ]---\n");
}

void ksim_warn_fmt(const char *file, int line, const char *func, const char *fmt, ...)
{
	printk(KERN_WARNING "------------[ cut here ]------------\n");
	printk(KERN_WARNING "WARNING: at %s:%d %s()\n", file, line, func);
	va_list args;
	va_start(args, fmt);
	vprintk(fmt, args);
	va_end(args);
	log_stack(KERN_WARNING, 2);
	printk(KERN_WARNING "---[ end trace ]---\n");
}

void dump_stack(void)
{
	log_stack(KERN_WARNING, 1);
}

void panic(const char *fmt, ...)
{
	fatal_begin();
	// The message is formatted first so that it can follow the prefix in a single printk(); the
	// buffer bounds its length.
	char buf[1024];
	va_list args;
	va_start(args, fmt);
	ksim_vsnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	printk(KERN_EMERG "Kernel panic - not syncing: %s\n", buf);
	log_stack(KERN_EMERG, 1);
	die();
}

} // extern "C"

/* The shell's view of ksim's kernel: boot, shut-down, the log and the clock. */
#include <ksim/boot.h>
#include <ksim/clock.h>
#include <ksim/dmesg.h>

#include "sys.h"

int sh_sys_boot(void)
{
	ksim_boot();
	return 0;
}

int sh_sys_shutdown(std::string &msg)
{
	ksim_shutdown();
	return 0;
}

int sh_sys_dmesg(std::string &out)
{
	out = ksim_dmesg_text();
	return 0;
}

int sh_sys_dmesg_clear(void)
{
	ksim_dmesg_clear();
	return 0;
}

void sh_sys_clock_advance_ns(unsigned long long ns)
{
	ksim_clock_advance_ns(ns);
}

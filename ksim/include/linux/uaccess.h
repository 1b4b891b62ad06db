#ifndef _LINUX_UACCESS_H
#define _LINUX_UACCESS_H

#include <linux/compiler.h>
#include <linux/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Copies between kernel memory and a user buffer (in ksim: the caller's host
 * memory). Both return the number of bytes NOT copied: 0 on success. A copy
 * stops at the first byte of an address the host made fault
 * (ksim_uaccess_poison(), ksim_uaccess_fail_next()) or of the first page.
 * copy_from_user() zeroes the part of the destination it could not fill.
 */
unsigned long copy_from_user(void *to, const void __user *from, unsigned long n);
unsigned long copy_to_user(void __user *to, const void *from, unsigned long n);
/* Copies a NUL-terminated string of at most count bytes; its length or -EFAULT. */
long strncpy_from_user(char *dst, const char __user *src, long count);

#define VERIFY_READ 0
#define VERIFY_WRITE 1
int ksim_access_ok(const void __user *addr, unsigned long size);
#define access_ok(type, addr, size) ksim_access_ok((addr), (size))

#ifdef __cplusplus
}
#endif

#endif

#ifndef _LINUX_STRING_H
#define _LINUX_STRING_H

/* memcpy, strlen and the rest are the host's; these are the kernel's additions. */
#include <linux/types.h>
#include <string.h>
#include <strings.h>

struct module;

#ifdef __cplusplus
extern "C" {
#endif

/* Cuts trailing white space off s and returns s past its leading white space. */
char *strim(char *s);
char *strstrip(char *s);
char *skip_spaces(const char *str);
int strnicmp(const char *s1, const char *s2, size_t len);
char *ksim_kstrndup(const char *s, size_t max, gfp_t gfp, struct module *owner);
void *ksim_kmemdup(const void *src, size_t len, gfp_t gfp, struct module *owner);
size_t ksim_strlcpy(char *dest, const char *src, size_t size);
size_t ksim_strlcat(char *dest, const char *src, size_t count);

#ifdef __cplusplus
}
#endif

#include <linux/module.h>

static inline char *kstrdup(const char *s, gfp_t gfp)
{
	return ksim_kstrndup(s, (size_t)-1, gfp, THIS_MODULE);
}

static inline char *kstrndup(const char *s, size_t max, gfp_t gfp)
{
	return ksim_kstrndup(s, max, gfp, THIS_MODULE);
}

static inline void *kmemdup(const void *src, size_t len, gfp_t gfp)
{
	return ksim_kmemdup(src, len, gfp, THIS_MODULE);
}

#if !defined(__GLIBC__) || (__GLIBC__ == 2 && __GLIBC_MINOR__ < 38)
#define strlcpy ksim_strlcpy
#define strlcat ksim_strlcat
#endif

#endif

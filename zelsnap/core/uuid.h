/*
 * zelsnap: uuids of tracker planes and bitmap pages. The driver never makes
 * one up: it parses what commands and tables give, compares and prints.
 */
#ifndef QXS_UUID_H
#define QXS_UUID_H

#include "core/qxsnap.h"

extern "C" {

/* 36 characters: 8-4-4-4-12 hexadecimal digits */
#define UUID_TEXT_LEN 36

/* sixteen zero bytes: no plane, no stamp */
extern const uuid_t INVALID_UUID;

/* 0 with the bytes in uu, or -1 for a text that is no uuid (uu untouched) */
int uuid_parse(const char *in, u8 *uu);
/* lower-case text into out (37 bytes), or into one shared static buffer if out is null */
char *uuid_unparse(const u8 *uu, char *out);
/* 0 when equal, else -1/+1 by the first differing byte as a signed value */
int uuid_compare(const u8 *u1, const u8 *u2);

} /* extern "C" */

#endif /* QXS_UUID_H */

/*
 * Shared pieces of the libFuzzer targets: the simulated machine with its
 * disks, zelsnap.ko loaded and unloaded (on the tests' machine layer,
 * machine/zs_machine.h), and the checks that turn a broken
 * invariant into a crash the fuzzer records. Every target is one
 * NAME_fuzz.cpp with LLVMFuzzerTestOneInput(); its seed corpus is
 * corpus/NAME/.
 */
#ifndef ZS_FUZZ_ENV_H
#define ZS_FUZZ_ENV_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "machine/zs_machine.h"

namespace fuzzenv
{

/* The plain module (for targets that load and unload it) and the one with coverage. */
extern const char *const kModule;
extern const char *const kCoverageModule;

/*
 * Boots the machine once: sda (16 MiB; sda1 of 4 MiB at sector 2048, sda2
 * of 4 MiB behind it, both filled with a known pattern), sdb and sdc of
 * 20 MiB for COW and bitmap devices, sdd of 64 sectors (too small for most).
 */
void boot();

/* Prints the message (with the kernel log's tail) and aborts: the fuzzer's crash. */
[[noreturn]] void fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* The input as a text: up to the first NUL, at most max bytes. */
std::string text(const uint8_t *data, size_t size, size_t max = 4096);
/* The text split at newlines (empty lines kept out), at most max lines. */
std::vector<std::string> lines(const std::string &text, size_t max);

/* insmod of path with "name=value" arguments; its result. */
int load(const char *path, const std::vector<std::string> &args = {});
/* rmmod that must succeed. */
void unload();

/* Fails unless the module is gone and left nothing against base (zs_baseline()):
 * memory, threads, bios, opens. */
void check_clean(const ZsBaseline &base, const char *what);
/* Fails while any disk is open or a bio is still in flight. */
void check_nothing_open(const char *what);

/* Parameter text without the trailing newline, or "" when it cannot be read. */
std::string param(const char *name);

/* sdc as a tracking-bitmap device that the tool set up: a clean header, no tracker. */
void write_empty_tracker_table();

/* The known contents of sector s of sda1 or sda2 (byte i of the sector). */
uint8_t pattern(int part, uint64_t sector, size_t i);

/*
 * A short snapshot workload on sda1 with sdb as COW device, run while the
 * module is loaded with whatever settings the target made: create, one write
 * to the original, reads of the snapshot, remove. Fails on what must never
 * happen (a snapshot read with other data than the creation image and
 * success, a write to the original that does not land, a removal refused
 * once idle); errors are allowed.
 */
void snapshot_workload();

} // namespace fuzzenv

#endif

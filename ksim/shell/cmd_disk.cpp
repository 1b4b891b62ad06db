/* disk and part: the machine's disks (RAM or image file) and their partitions. */
#include <errno.h>

#include "commands.h"

// Reports its own errors, so callers return the result as it is. 1048576 bytes give 2048 sectors,
// while 1000 is refused because 488 bytes are left over. A size of 0 passes as 0 sectors.
static int size_in_sectors(struct sh_ctx *ctx, const std::string &s, uint64_t *sectors)
{
	uint64_t bytes;

	if (sh_parse_size(s, &bytes))
		return sh_usage(ctx);
	if (bytes % 512)
		return sh_fail(ctx, -EINVAL, "%s is not a whole number of 512-byte sectors",
			       s.c_str());
	*sectors = bytes / 512;
	return 0;
}

int cmd_disk(struct sh_ctx *ctx)
{
	const std::vector<std::string> &a = ctx->argv;
	uint64_t sectors;
	bool file = false;
	std::string msg;
	int err;

	if (a.size() == 4 && a[3] == "--file")
		file = true;
	else if (a.size() != 3)
		return sh_usage(ctx);
	err = size_in_sectors(ctx, a[2], &sectors);
	if (err)
		return err;
	// On failure msg carries the reason, and sh_fail passes it through "%s" so that a percent sign
	// in it is not taken as a format.
	err = sh_disk_create(ctx->sh, a[1], sectors, file, msg);
	if (err)
		return sh_fail(ctx, err, "%s", msg.c_str());
	return 0;
}

int cmd_part(struct sh_ctx *ctx)
{
	const std::vector<std::string> &a = ctx->argv;
	uint64_t start, sectors;
	std::string name, msg;
	int err;

	// The start is a plain number passed on unscaled, while the size is given in bytes and
	// converted to sectors.
	if (a.size() != 4 || sh_parse_u64(a[2], &start))
		return sh_usage(ctx);
	err = size_in_sectors(ctx, a[3], &sectors);
	if (err)
		return err;
	err = sh_part_create(ctx->sh, a[1], start, sectors, name, msg);
	if (err)
		return sh_fail(ctx, err, "%s", msg.c_str());
	return 0;
}

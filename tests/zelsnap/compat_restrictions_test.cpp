// The kernel series whose device-mapper neither iterates a target's devices nor
// asks it about merges: a snapshot takes the queue limits of its original's disk.
#include "snap_fixture.h"

#include <linux/version.h>

#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 19)

#include <ksim/dm.h>
#include <linux/blkdev.h>
#include <linux/device-mapper.h>
#include <linux/errno.h>

#include "compat/compat.h"

namespace
{

// Accepts each segment at its full length. The tests care about its presence in the queue, not
// about what it answers.
int any_merge(struct request_queue *, struct bvec_merge_data *, struct bio_vec *bv)
{
	return (int)bv->bv_len;
}

// The limits as one comparable record (no_cluster only where the series has it).
struct Limits {
	unsigned int max_sectors, max_phys_segments, max_hw_segments, hardsect_size,
	    max_segment_size;
	unsigned long seg_boundary_mask;
	unsigned int no_cluster;
	// Compares no_cluster on every series; before 2.6.18 of_rs leaves it 0, so the expected
	// records there need a 0 as well.
	bool operator==(const Limits &o) const
	{
		return max_sectors == o.max_sectors && max_phys_segments == o.max_phys_segments &&
		       max_hw_segments == o.max_hw_segments && hardsect_size == o.hardsect_size &&
		       max_segment_size == o.max_segment_size &&
		       seg_boundary_mask == o.seg_boundary_mask && no_cluster == o.no_cluster;
	}
};

std::ostream &operator<<(std::ostream &os, const Limits &l)
{
	// Test failures print the record through this operator. The mask is shown in hex, and std::dec
	// puts the stream back for the number after it.
	return os << "{" << l.max_sectors << ", " << l.max_phys_segments << ", "
		  << l.max_hw_segments << ", " << l.hardsect_size << ", " << l.max_segment_size
		  << ", 0x" << std::hex << l.seg_boundary_mask << std::dec << ", " << l.no_cluster
		  << "}";
}

struct io_restrictions to_rs(const Limits &l)
{
	struct io_restrictions rs;
	// Members without a counterpart in Limits start at zero, as in a target that has no limits
	// yet.
	memset(&rs, 0, sizeof(rs));
	rs.max_sectors = (__typeof__(rs.max_sectors))l.max_sectors;
	rs.max_phys_segments = (unsigned short)l.max_phys_segments;
	rs.max_hw_segments = (unsigned short)l.max_hw_segments;
	rs.hardsect_size = (unsigned short)l.hardsect_size;
	rs.max_segment_size = l.max_segment_size;
	rs.seg_boundary_mask = l.seg_boundary_mask;
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 18)
	rs.no_cluster = (unsigned char)l.no_cluster;
#endif
	return rs;
}

Limits of_rs(const struct io_restrictions &rs)
{
	Limits l{rs.max_sectors,
		 rs.max_phys_segments,
		 rs.max_hw_segments,
		 rs.hardsect_size,
		 rs.max_segment_size,
		 rs.seg_boundary_mask,
		 0};
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 18)
	l.no_cluster = rs.no_cluster;
#endif
	return l;
}

// A queue's own limits; cluster: whether it merges adjacent segments.
void set_queue(struct request_queue *q, const Limits &l, bool cluster)
{
	q->max_sectors = (__typeof__(q->max_sectors))l.max_sectors;
	q->max_phys_segments = (unsigned short)l.max_phys_segments;
	q->max_hw_segments = (unsigned short)l.max_hw_segments;
	q->hardsect_size = (unsigned short)l.hardsect_size;
	q->max_segment_size = l.max_segment_size;
	q->seg_boundary_mask = l.seg_boundary_mask;
	// The queue has no no_cluster field; the flag says the opposite. That is why l.no_cluster is
	// not looked at here and the caller passes cluster separately.
	if (cluster)
		q->queue_flags |= 1UL << QUEUE_FLAG_CLUSTER;
	else
		q->queue_flags &= ~(1UL << QUEUE_FLAG_CLUSTER);
}

class CompatRestrictionsTest : public SnapshotTest
{
      protected:
	struct request_queue *sda_queue()
	{
		return bdev_get_queue(ksim_disk_bdev("sda"));
	}

	// Goes from the mapped device's name to its kernel device name, then to the block device and
	// its queue.
	struct request_queue *mapped_queue(const char *dm)
	{
		char name[32];
		EXPECT_GT(ksim_dm_devname(dm, name, sizeof(name)), 0);
		return bdev_get_queue(ksim_disk_bdev(name));
	}
};

TEST_F(CompatRestrictionsTest, EachLimitIsCombinedWithTheOriginalsDiskQueue)
{
	auto inherit = ZS_SYM(inherit_restrictions);
	const Limits q0{255, 128, 64, 512, 65536, 0xffffUL, 0};
	// Zero means "no limit", so it never wins as the smaller value. Otherwise the smaller limit is
	// kept, except for the block size, where the larger one is. In the third case 64 against 255
	// gives 64, 200 against 128 gives 128, and block sizes 4096 and 512 give 4096. A merge
	// function caps max_sectors at 8, one page of 4096 bytes in sectors of 512; a target already
	// at 4 stays at 4.
	struct Case {
		const char *what;
		Limits target, queue;
		bool cluster, merge;
		Limits want;
	} cases[] = {
		{"a new target takes every limit", {}, q0, true, false, q0},
		{"no limit in the queue keeps the target's",
		 {100, 16, 8, 1024, 4096, 0xfffUL, 0},
		 {},
		 true,
		 false,
		 {100, 16, 8, 1024, 4096, 0xfffUL, 0}},
		{"the smaller of two limits, the larger block size",
		 {64, 200, 32, 4096, 131072, 0xffffffUL, 0},
		 {255, 128, 64, 512, 65536, 0xffffUL, 0},
		 true,
		 false,
		 {64, 128, 32, 4096, 65536, 0xffffUL, 0}},
		{"a block size of 512 against the queue's 4096",
		 {0, 0, 0, 512, 0, 0, 0},
		 {255, 128, 64, 4096, 65536, 0xffffUL, 0},
		 true,
		 false,
		 {255, 128, 64, 4096, 65536, 0xffffUL, 0}},
		{"a merge function allows one page",
		 {},
		 q0,
		 true,
		 true,
		 {8, 128, 64, 512, 65536, 0xffffUL, 0}},
		{"a merge function leaves a smaller limit",
		 {4, 0, 0, 0, 0, 0, 0},
		 q0,
		 true,
		 true,
		 {4, 128, 64, 512, 65536, 0xffffUL, 0}},
		{"a merge function under a queue without a sector limit",
		 {},
		 {0, 128, 64, 512, 65536, 0xffffUL, 0},
		 true,
		 true,
		 {8, 128, 64, 512, 65536, 0xffffUL, 0}},
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 18)
		{"a queue that does not cluster forbids clustering",
		 {},
		 q0,
		 false,
		 false,
		 {255, 128, 64, 512, 65536, 0xffffUL, 1}},
		{"a clustering queue never allows it again",
		 {0, 0, 0, 0, 0, 0, 1},
		 q0,
		 true,
		 false,
		 {255, 128, 64, 512, 65536, 0xffffUL, 1}},
#endif
	};
	struct request_queue *q = sda_queue();
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// All cases share the queue of sda, so each one rewrites every limit, the cluster flag and
		// the merge function before it looks at the result.
		set_queue(q, c.queue, c.cluster);
		blk_queue_merge_bvec(q, c.merge ? any_merge : NULL);
		// a partition is limited by its whole disk's queue
		for (const char *dev : {"sda", "sda1"}) {
			// Built anew for each device: inherit combines into rs, so the result for sda would
			// otherwise be the input for sda1.
			struct io_restrictions rs = to_rs(c.target);
			inherit(&rs, ksim_disk_bdev(dev));
			EXPECT_EQ(of_rs(rs), c.want) << dev;
		}
	}
	// The last cases may leave either setting behind; the queue is left without a merge function.
	blk_queue_merge_bvec(q, NULL);
}

TEST_F(CompatRestrictionsTest, TheSnapshotDeviceCarriesTheOriginalsLimits)
{
	struct request_queue *q = sda_queue();
	// Set before the snapshot is created, because that is when the limits are taken. The values
	// differ from each other so that a mix-up of fields is noticed.
	set_queue(q, {64, 32, 16, 512, 32768, 0xffffUL, 0}, true);
	ASSERT_EQ(create_snap("snap", "s1", "/dev/sda1", "/dev/sdb"), 0);
	struct request_queue *mq = mapped_queue("snap");
	EXPECT_EQ(mq->max_sectors, 64u);
	EXPECT_EQ(mq->max_phys_segments, 32u);
	EXPECT_EQ(mq->max_hw_segments, 16u);
	EXPECT_EQ(mq->max_segment_size, 32768u);
	EXPECT_EQ(mq->seg_boundary_mask, 0xffffUL);

	// one page per bio over a queue with a merge function, and reads still work
	blk_queue_merge_bvec(q, any_merge);
	ASSERT_EQ(create_snap("snap2", "s2", "/dev/sda2", "/dev/sdc"), 0);
	// The queue still allows 64 sectors; the 8 comes from the merge function, one page of 4096
	// bytes.
	EXPECT_EQ(mapped_queue("snap2")->max_sectors, 8u);
	blk_queue_merge_bvec(q, NULL);
	char name[32];
	ASSERT_GT(ksim_dm_devname("snap2", name, sizeof(name)), 0);
	// 65536 bytes are 128 sectors, so at 8 sectors per bio the read needs 16 of them. The data
	// must still be the original content of sda2.
	EXPECT_EQ(dev_read(std::string("/dev/") + name, 0, 65536),
		  std::vector<uint8_t>(pre2_.begin(), pre2_.begin() + 65536));
}

// The limits are taken once the devices have passed their checks; release 1.0.2
// announces it with a debug line.
TEST_F(CompatRestrictionsTest, LimitsAreTakenOnlyAfterTheCowSizeCheck)
{
	// Older releases take the limits without saying so, therefore the expected number of lines
	// depends on the release.
	const int announced = ZELSNAP_RELEASE_CODE >= KERNEL_VERSION(1, 0, 2) ? 1 : 0;
	ASSERT_EQ(set_param("debug_flags", "1"), 0);
	ASSERT_EQ(ksim_disk_create("sde", 64), 0);
	mark();
	// sde has 64 sectors, of which the message counts 40, against the 2008 needed for sda1. The
	// creation ends at this check.
	EXPECT_EQ(create_snap("small", "s1", "/dev/sda1", "/dev/sde"), -EINVAL);
	EXPECT_TRUE(has_line("<3>zelsnap: cow backing device is too small.  2008 sectors "
			     "requried, but cow has 40 sectors"))
	    << log();
	// Together with the count after the successful creation below, this shows the order of the
	// steps. It tells something only on releases that print the line at all.
	EXPECT_EQ(count("inheriting restrictions"), 0) << log();

	mark();
	ASSERT_EQ(create_snap("snap", "s1", "/dev/sda1", "/dev/sdb"), 0);
	EXPECT_EQ(count("inheriting restrictions"), announced) << log();
	const std::string tail = "): inheriting restrictions";
	// count() above matches the text anywhere in a line. This loop also requires the line to start
	// in qxsnap_ctr and to end right after the text; the size check comes before the subtraction,
	// which would wrap for a shorter line.
	int found = 0;
	for (const std::string &l : log_lines())
		if (l.rfind("<7>zelsnap!qxsnap_ctr(", 0) == 0 && l.size() > tail.size() &&
		    l.compare(l.size() - tail.size(), tail.size(), tail) == 0)
			found++;
	EXPECT_EQ(found, announced) << log();
}

} // namespace

#endif

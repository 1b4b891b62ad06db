/*
 * Bios and bio sets: the reserve of a set when memory is short, destructors,
 * segment building against a queue's limits and merge function, and the
 * helpers that touch a bio's data.
 */
#include "dev_test_util.h"

#include <ksim/dmesg.h>
#include <ksim/faults.h>

#include <string.h>

#include <thread>

namespace
{

// A bio's destructor receives just the bio, so the set it returns to is kept in a global that
// SetUp() replaces for each test.
struct bio_set *the_set;
std::atomic<int> destroyed;

void set_destructor(struct bio *bio)
{
	destroyed++;
	bio_free(bio, the_set);
}

// Gives a test a fresh set of four reserved bios and checks for leaks: the live count taken before
// the set is made must be back once it is freed, so tests have to put every bio they get.
class BioSet : public DevTest
{
      protected:
	void SetUp() override
	{
		live0 = ksim_bio_live();
		destroyed = 0;
		the_set = bioset_create(4, 64);
		ASSERT_NE(nullptr, the_set);
	}
	void TearDown() override
	{
		bioset_free(the_set);
		EXPECT_EQ(live0, ksim_bio_live());
		DevTest::TearDown();
	}
	struct bio *get(gfp_t gfp)
	{
		struct bio *b = bio_alloc_bioset(gfp, 1, the_set);
		if (b)
			b->bi_destructor = set_destructor;
		return b;
	}
	long live0;
};

TEST_F(BioSet, ReserveServesWhenMemoryIsShortAndAtomicAllocationsFailPastIt)
{
	// With memory short the four reserved bios are the whole supply, so the fifth atomic request
	// must return NULL instead of sleeping.
	ksim_bio_memory_short(1);
	std::vector<struct bio *> held;
	for (int i = 0; i < 4; i++) {
		struct bio *b = get(GFP_ATOMIC);
		ASSERT_NE(nullptr, b) << i;
		EXPECT_EQ(1, atomic_read(&b->bi_cnt));
		EXPECT_TRUE(bio_flagged(b, BIO_UPTODATE));
		EXPECT_EQ(1u, b->bi_max_vecs);
		held.push_back(b);
	}
	EXPECT_EQ(nullptr, get(GFP_ATOMIC));

	/* A sleeping allocation waits for the next bio given back. */
	struct bio *waited = nullptr;
	// The thread may ask before or after the put below; it either waits for the bio or finds it
	// already back, so both orders pass.
	std::thread t([&] { waited = get(GFP_NOIO); });
	bio_put(held.back());
	held.pop_back();
	t.join();
	ASSERT_NE(nullptr, waited);
	held.push_back(waited);

	ksim_bio_memory_short(0);
	struct bio *extra = get(GFP_ATOMIC);
	ASSERT_NE(nullptr, extra);
	held.push_back(extra);
	for (struct bio *b : held)
		bio_put(b);
	// One put before the join, then five at the end: the four held after the wait plus the extra
	// one.
	EXPECT_EQ(6, destroyed.load());
}

TEST_F(BioSet, LastPutCallsTheDestructorOnce)
{
	struct bio *b = get(GFP_NOIO);
	bio_get(b);
	bio_put(b);
	EXPECT_EQ(0, destroyed.load());
	bio_put(b);
	EXPECT_EQ(1, destroyed.load());
}

TEST_F(BioSet, CreationFailsOnRequest)
{
	ksim_fault_inject(KSIM_FAULT_BIOSET_CREATE, 0, 1, 0);
	EXPECT_EQ(nullptr, bioset_create(16, 0));
	struct bio_set *bs = bioset_create(16, 0);
	EXPECT_NE(nullptr, bs);
	bioset_free(bs);
}

TEST_F(BioSet, SetFreedUnderItsBiosGoesWithTheLastOne)
{
	struct bio_set *bs = bioset_create(2, 0);
	// This bio gets no destructor, so the test gives it back with bio_free() itself.
	struct bio *b = bio_alloc_bioset(GFP_NOIO, 2, bs);
	ASSERT_NE(nullptr, b);
	ksim_dmesg_clear();
	bioset_free(bs);
	EXPECT_EQ(1, ksim_dmesg_count("bioset_free: 1 bios of the set are still in use"));
	bio_free(b, bs); /* the set goes here; ASan would see a use after free */
}

/* A queue whose merge function takes at most 6144 bytes per bio. */
int small_merge(struct request_queue *q, struct bvec_merge_data *bvm, struct bio_vec *bv)
{
	// Offers the bytes left up to 6144: 2048 once the bio holds 4096. The clamp keeps a bio
	// already past the limit from yielding a negative count.
	int room = 6144 - (int)bvm->bi_size;
	return room < 0 ? 0 : room;
}

TEST_F(DevTest, AddPageFollowsTheQueueLimitsAndMergeFunction)
{
	ASSERT_EQ(0, ksim_disk_create("sda", 4096));
	struct block_device *bdev = ksim_disk_bdev("sda");
	struct request_queue *q = bdev_get_queue(bdev);
	struct page *pg[4];
	for (auto &p : pg)
		p = alloc_page(GFP_KERNEL);

	struct bio *b = bio_alloc(GFP_NOIO, 4);
	b->bi_bdev = bdev;
	EXPECT_EQ(4096, bio_add_page(b, pg[0], 4096, 0));
	EXPECT_EQ(2048, bio_add_page(b, pg[1], 2048, 0));
	/* The same page, continuing: the segment grows. */
	EXPECT_EQ(1024, bio_add_page(b, pg[1], 1024, 2048));
	EXPECT_EQ(2, b->bi_vcnt);
	EXPECT_EQ(3072u, b->bi_io_vec[1].bv_len);
	EXPECT_EQ(7168u, b->bi_size);
	bio_put(b);

	blk_queue_merge_bvec(q, small_merge);
	b = bio_alloc(GFP_NOIO, 4);
	b->bi_bdev = bdev;
	EXPECT_EQ(4096, bio_add_page(b, pg[0], 4096, 0));
	// With 4096 bytes in the bio, 2048 are left, so a 4096-byte page is refused whole, not cut;
	// the 2048-byte add then fills the bio to 6144.
	EXPECT_EQ(0, bio_add_page(b, pg[1], 4096, 0));
	EXPECT_EQ(2048, bio_add_page(b, pg[1], 2048, 0));
	EXPECT_EQ(0, bio_add_page(b, pg[1], 512, 2048)); /* growing a segment is asked too */
	EXPECT_EQ(2, b->bi_vcnt);
	EXPECT_EQ(6144u, b->bi_size);
	bio_put(b);
	blk_queue_merge_bvec(q, NULL);

	/* A bio full of segments takes no more. */
	b = bio_alloc(GFP_NOIO, 1);
	b->bi_bdev = bdev;
	EXPECT_EQ(512, bio_add_page(b, pg[2], 512, 0));
	EXPECT_EQ(0, bio_add_page(b, pg[3], 512, 0));
	bio_put(b);
	for (auto &p : pg)
		__free_page(p);
}

TEST_F(DevTest, EndioWithoutUptodateReportsEioAndZeroFillStartsAtTheIndex)
{
	struct page *pg[2] = {alloc_page(GFP_KERNEL), alloc_page(GFP_KERNEL)};
	memset(page_address(pg[0]), 0xab, PAGE_SIZE);
	memset(page_address(pg[1]), 0xab, PAGE_SIZE);
	struct bio *b = bio_alloc(GFP_NOIO, 2);
	for (int i = 0; i < 2; i++) {
		b->bi_io_vec[i].bv_page = pg[i];
		b->bi_io_vec[i].bv_offset = 512;
		b->bi_io_vec[i].bv_len = 1024;
	}
	b->bi_vcnt = 2;
	// Index 1 marks segment 0 as already done, so zeroing must touch bytes 512 to 1535 of the
	// second page alone.
	b->bi_idx = 1;
	zero_fill_bio(b);
	unsigned char *p0 = (unsigned char *)page_address(pg[0]);
	unsigned char *p1 = (unsigned char *)page_address(pg[1]);
	EXPECT_EQ(0xab, p0[512]);
	EXPECT_EQ(0xab, p1[511]);
	EXPECT_EQ(0, p1[512]);
	EXPECT_EQ(0, p1[1535]);
	EXPECT_EQ(0xab, p1[1536]);

	/* A clone shares the pages. */
	struct bio *c = bio_clone(b, GFP_NOIO);
	EXPECT_EQ(pg[1], c->bi_io_vec[1].bv_page);
	EXPECT_EQ(1, c->bi_idx);
	EXPECT_TRUE(bio_flagged(c, BIO_CLONED));
	bio_put(c);

	// Static, because a lambda used as a plain function pointer cannot capture a local.
	static std::atomic<int> got;
	got = 1;
	b->bi_end_io = [](struct bio *, int err) { got = err; };
	b->bi_flags &= ~(1UL << BIO_UPTODATE);
	bio_endio(b, 0);
	EXPECT_EQ(-EIO, got.load());
	// Set again so that the last check shows bio_endio() clearing the flag itself on an error.
	b->bi_flags |= 1UL << BIO_UPTODATE;
	bio_endio(b, -ENOSPC);
	EXPECT_EQ(-ENOSPC, got.load());
	EXPECT_FALSE(bio_flagged(b, BIO_UPTODATE));
	bio_put(b);
	__free_page(pg[0]);
	__free_page(pg[1]);
}

} // namespace

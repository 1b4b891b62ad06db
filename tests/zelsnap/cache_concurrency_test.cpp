// The chunk cache and I/O contexts under concurrency: tasks and the worker threads get,
// read, write and put the same and different chunks of two disks (one with delayed
// completions, one whose completions are held and released in batches) while the cache
// recycles, grows and shrinks. Every chunk read must show its data (or zeros and -EIO
// where the disk fails), every write must reach the disk, and at the end every reference,
// bio and allocation is given back.
#include <atomic>
#include <random>
#include <thread>

#include "zs_iomod.h"

#include <linux/slab.h>

namespace
{

constexpr unsigned kReadChunksA = 48; // sda chunks 0..47: read by everyone
constexpr unsigned kWriters = 4;      // each owns 6 chunks of sda from chunk 64 on
constexpr unsigned kOwned = 6;
constexpr unsigned kReadChunksB = 32; // sdb chunks 0..31, of which 28..31 fail reads
constexpr unsigned kFailingB = 28;

struct Chain;
struct Shared {
	ZsIoApi *io;
	qxs_io_handle *a, *b;
	std::atomic<long> reads{0}, writes{0}, bad{0}, chains_done{0};
};
Shared *g;

// A chunk's expected data: the disk pattern of its sectors.
bool chunk_ok(qxs_cache *c, unsigned tag)
{
	unsigned char want[512];
	for (unsigned k = 0; k < 8; k++) {
		uint64_t s = c->pos.sector + k;
		for (unsigned i = 0; i < 512; i++)
			want[i] = (unsigned char)(tag * 31 + s * 7 + i / 8);
		if (memcmp(c->buffer + 512 * k, want, 512))
			return false;
	}
	return true;
}

// A failing chunk is read again by every reader, each read zeroing the buffer anew
// while others may look at it: only its outcome is checked here (the zeros are
// checked where one task is alone with the entry).
bool verify_read(qxs_cache *c, unsigned tag, bool failing)
{
	int err = zs_cache_error(c);
	if (failing)
		return err == -EIO && (zs_cache_flags(c) & CACHE_ERROR);
	return err == 0 && chunk_ok(c, tag);
}

// A two-stage chain as the copy-on-write work runs it: stage 1 on a worker queue gets
// chunks and starts their reads in a context whose item is stage 2, on another queue
// (or, for the last queue choice, run inside the completion: it must not sleep there).
struct Chain {
	work_struct w; // stage 1 runs with this item
	qxs_io_context ctx;
	qxs_cache *c[3];
	bool failing[3];
	unsigned tag[3];
	qxs_workqueue_struct *stage2_q;
	bool in_completion;
	unsigned seed;
};

extern "C" void chain_stage2(work_struct *w)
{
	auto *item = reinterpret_cast<qxs_work_on_endio_struct *>(w);
	Chain *ch = container_of(item->context, Chain, ctx);
	bool any_failed = false; // of the reads that were started
	for (int i = 0; i < 3; i++) {
		if (!ch->c[i])
			continue;
		if (!verify_read(ch->c[i], ch->tag[i], ch->failing[i]))
			g->bad++;
		any_failed |= ch->failing[i];
		// completion context may only drop the reference, not run the shrink check
		if (ch->in_completion)
			g->io->unref(ch->c[i]);
		else
			g->io->put(ch->c[i]);
	}
	if (any_failed != (item->err == -EIO))
		g->bad++;
	kfree(item);
	delete ch;
	g->chains_done++;
}

extern "C" void chain_stage1(work_struct *w)
{
	Chain *ch = container_of(w, Chain, w);
	std::mt19937 rnd(ch->seed);
	g->io->start(&ch->ctx);
	if (g->io->setup_woe(nullptr, &ch->ctx, nullptr, chain_stage2, ch->stage2_q)) {
		g->bad++;
		delete ch;
		g->chains_done++;
		return;
	}
	for (int i = 0; i < 3; i++) {
		bool on_b = rnd() % 2;
		unsigned n = on_b ? rnd() % kReadChunksB : rnd() % kReadChunksA;
		io_pos pos;
		g->io->setpos(on_b ? g->b : g->a, 8ull * n, &pos);
		ch->c[i] = g->io->get(&pos);
		ch->failing[i] = on_b && n >= kFailingB;
		ch->tag[i] = on_b ? 2 : 1;
		if (!ch->c[i]) {
			g->bad++;
			continue;
		}
		g->io->aread(ch->c[i], &ch->ctx);
		g->reads++;
	}
	g->io->end(&ch->ctx); // stage 2 frees the chain
}

class CacheConcurrencyTest : public ZsIoTest
{
};

TEST_F(CacheConcurrencyTest, TasksWorkersAndCompletionsShareTheCache)
{
	ASSERT_NO_FATAL_FAILURE(make_disk("sda", 8 * (64 + kWriters * kOwned), 1));
	ASSERT_NO_FATAL_FAILURE(make_disk("sdb", 8 * kReadChunksB, 2));
	ASSERT_NO_FATAL_FAILURE(load_io({"cache_size_limit=16", "cache_extend_size=8",
					 "max_cache_limit=0", "cache_size_underlimit=12"}));
	ASSERT_EQ(ksim_disk_fail("sdb", 8 * kFailingB, 8 * (kReadChunksB - kFailingB), KSIM_IO_READ,
				 -EIO),
		  0);
	ASSERT_EQ(ksim_disk_set_delay("sda", 30), 0);
	ASSERT_EQ(ksim_disk_hold("sdb", 1), 0);

	Shared sh;
	sh.io = &io;
	sh.a = open_dev("/dev/sda", 3);
	sh.b = open_dev("/dev/sdb", 1);
	ASSERT_TRUE(sh.a && sh.b);
	g = &sh;

	// sdb's completions come back in batches, in their order of arrival
	std::atomic<bool> stop{false};
	std::thread releaser([&] {
		std::mt19937 rnd(7);
		while (!stop) {
			ksim_disk_wait_held("sdb", 1 + rnd() % 4, 2);
			ksim_disk_release("sdb", (int)(1 + rnd() % 3));
		}
		ksim_disk_hold("sdb", 0);
	});

	const int iterations = 400;
	std::vector<std::thread> tasks;
	// readers: several chunks per context, shared with everyone else
	for (unsigned t = 0; t < 4; t++) {
		tasks.emplace_back([&, t] {
			std::mt19937 rnd(100 + t);
			for (int it = 0; it < iterations; it++) {
				qxs_cache *c[4];
				bool failing[4];
				unsigned tag[4];
				qxs_io_context ctx{};
				io.start(&ctx);
				io.setup_woe(nullptr, &ctx, nullptr, nullptr, nullptr);
				for (int i = 0; i < 4; i++) {
					bool on_b = rnd() % 3 == 0;
					unsigned n =
					    on_b ? rnd() % kReadChunksB : rnd() % kReadChunksA;
					io_pos pos;
					io.setpos(on_b ? sh.b : sh.a, 8ull * n, &pos);
					c[i] = io.get(&pos);
					failing[i] = on_b && n >= kFailingB;
					tag[i] = on_b ? 2 : 1;
					if (!c[i]) {
						sh.bad++;
						continue;
					}
					io.aread(c[i], &ctx);
					sh.reads++;
				}
				io.end_wait(&ctx);
				for (int i = 0; i < 4; i++) {
					if (!c[i])
						continue;
					if (!verify_read(c[i], tag[i], failing[i]))
						sh.bad++;
					io.put(c[i]);
				}
			}
		});
	}
	// writers: their own chunks, written and read back through the cache
	std::vector<std::vector<unsigned char>> last(kWriters * kOwned);
	for (unsigned t = 0; t < kWriters; t++) {
		tasks.emplace_back([&, t] {
			std::mt19937 rnd(200 + t);
			std::vector<int> version(kOwned, -1);
			for (int it = 0; it < iterations; it++) {
				unsigned k = rnd() % kOwned;
				uint64_t sector = 8ull * (64 + t * kOwned + k);
				io_pos pos;
				io.setpos(sh.a, sector, &pos);
				qxs_cache *c = io.get(&pos);
				if (!c) {
					sh.bad++;
					continue;
				}
				qxs_io_context ctx{};
				io.start(&ctx);
				io.setup_woe(nullptr, &ctx, nullptr, nullptr, nullptr);
				if (rnd() % 2 || version[k] < 0) {
					version[k] = it;
					memset(c->buffer, (int)(t * 50 + it) & 0xff, 4096);
					c->buffer[0] = (char)k;
					io.awrite(c, &ctx);
					sh.writes++;
				} else {
					io.aread(c, &ctx);
					sh.reads++;
				}
				io.end_wait(&ctx);
				unsigned char want = (unsigned char)((t * 50 + version[k]) & 0xff);
				if (zs_cache_error(c) || (unsigned char)c->buffer[0] != k ||
				    (unsigned char)c->buffer[4095] != want)
					sh.bad++;
				last[t * kOwned + k].assign(c->buffer, c->buffer + 4096);
				io.put(c);
			}
		});
	}
	// chains on the worker threads, stage 2 on a worker queue or in the completion
	tasks.emplace_back([&] {
		std::mt19937 rnd(300);
		qxs_workqueue_struct *qs[] = {io.top, io.bot, io.trc};
		for (int it = 0; it < 2 * iterations; it++) {
			Chain *ch = new Chain{};
			QXS_INIT_WORK(&ch->w, chain_stage1);
			unsigned q2 = rnd() % 4;
			ch->stage2_q = q2 < 3 ? qs[q2] : nullptr;
			ch->in_completion = q2 == 3;
			ch->seed = rnd();
			io.queue(qs[rnd() % 3], &ch->w);
			while (it - sh.chains_done > 24)
				std::this_thread::yield();
		}
	});
	for (std::thread &t : tasks)
		t.join();
	while (sh.chains_done < 2 * iterations)
		std::this_thread::yield();
	stop = true;
	releaser.join();
	io.flush(io.top);
	io.flush(io.bot);
	io.flush(io.trc);
	ASSERT_EQ(ksim_wait_io_idle(20000), 0);

	EXPECT_EQ(sh.bad, 0);
	EXPECT_EQ(stat(&qxs_vars_struct::ct_read), sh.reads.load());
	EXPECT_EQ(stat(&qxs_vars_struct::ct_write), sh.writes.load());
	EXPECT_EQ(ivar(&qxs_vars_struct::num_active_caches), 0);
	int entries = 0, dirty_or_failed = 0;
	std::vector<qxs_cache *> candidates, reuse;
	spin_lock(io.all_caches_lock);
	for (list_head *p = io.all_caches->next; p != io.all_caches; p = p->next, entries++) {
		qxs_cache *c = list_entry(p, qxs_cache, ac_list);
		EXPECT_EQ(zs_cache_refs(c), 0) << "entry of sector " << c->pos.sector;
		EXPECT_TRUE(list_empty(&c->contexts));
		if (zs_cache_flags(c) & (CACHE_DIRTY | CACHE_ERROR))
			dirty_or_failed++;
		else
			EXPECT_FALSE(c->parked)
			    << "a clean entry is parked: it would never be reused";
		if (!c->parked)
			candidates.push_back(c);
	}
	for (list_head *p = io.reuse_caches->next; p != io.reuse_caches; p = p->next)
		reuse.push_back(list_entry(p, qxs_cache, reuse_list));
	spin_unlock(io.all_caches_lock);
	EXPECT_EQ(entries, ivar(&qxs_vars_struct::current_cache_size));
	EXPECT_EQ(dirty_or_failed, *io.dirty_or_failed) << "the running count of the shrink check";
	EXPECT_EQ(reuse, candidates) << "the reuse walk sees every unparked entry in list order";
	EXPECT_GT(count("<4>zelsnap: extend cache size by 8"), 0) << "the cache had to grow";
	EXPECT_EQ(ksim_bio_live(), base_.bios);

	// every owned chunk holds its last version on the disk
	std::vector<unsigned char> disk(4096);
	for (unsigned i = 0; i < kWriters * kOwned; i++) {
		if (last[i].empty())
			continue;
		ASSERT_EQ(ksim_disk_peek("sda", 8ull * (64 + i), disk.data(), disk.size()), 0);
		EXPECT_EQ(disk, last[i]) << "owned chunk " << i;
	}
	io.close(sh.a, 1);
	io.close(sh.b, 1);
	g = nullptr;
}

} // namespace

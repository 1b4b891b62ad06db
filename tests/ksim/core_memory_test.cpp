// kmalloc and pages: counters, poisoning, alignment, platform faults, bad frees.
#include <gtest/gtest.h>

#include <string.h>

#include <ksim/faults.h>
#include <ksim/memory.h>
#include <ksim/module.h>

#include <linux/gfp.h>
#include <linux/highmem.h>
#include <linux/mm.h>
#include <linux/slab.h>
#include <linux/string.h>

#include "module_sym.h"

namespace
{

// Returns a snapshot by value. The tests compare two snapshots and not absolute numbers, since
// other objects may be live already.
struct ksim_mem_counts counts()
{
	struct ksim_mem_counts c;
	ksim_mem_counts(&c);
	return c;
}

TEST(MemoryTest, KmallocIsCountedUntilFreed)
{
	auto before = counts();
	char *p = (char *)kmalloc(100, GFP_KERNEL);
	char *z = (char *)kzalloc(50, GFP_NOIO);
	ASSERT_NE(nullptr, p);
	ASSERT_NE(nullptr, z);
	auto during = counts();
	EXPECT_EQ(before.objects + 2, during.objects);
	// The sizes asked for are summed without rounding: 100 + 50.
	EXPECT_EQ(before.bytes + 150, during.bytes);
	EXPECT_EQ((unsigned char)0x5a, (unsigned char)p[99]); // uninitialised memory shows
	for (int i = 0; i < 50; i++)
		ASSERT_EQ(0, z[i]);
	EXPECT_EQ(100u, ksize(p));
	EXPECT_EQ(0u, (uintptr_t)p % 8);
	kfree(p);
	kfree(z);
	kfree(nullptr);
	// A request for zero bytes gives a special non-null pointer that must not be dereferenced but
	// may be passed to kfree.
	void *empty = kmalloc(0, GFP_KERNEL);
	EXPECT_EQ(ZERO_SIZE_PTR, empty);
	kfree(empty);
	EXPECT_EQ(nullptr, kmalloc(KMALLOC_MAX_SIZE + 1, GFP_KERNEL));
	// The product of count and size does not fit in size_t, so the call has to fail and not
	// allocate a wrapped size.
	EXPECT_EQ(nullptr, kcalloc((size_t)-1 / 2, 4, GFP_KERNEL));
	auto after = counts();
	EXPECT_EQ(before.objects, after.objects);
	EXPECT_EQ(before.bytes, after.bytes);

	char *dup = kstrdup("copy", GFP_KERNEL);
	EXPECT_STREQ("copy", dup);
	kfree(dup);
	EXPECT_EQ(before.objects, counts().objects);
}

TEST(MemoryTest, PagesAreAlignedConsecutiveAndCounted)
{
	long before = counts().pages;
	struct page *one = alloc_page(GFP_KERNEL | __GFP_ZERO);
	// The second argument is an order, not a count: order 2 is 1 << 2 = 4 pages, which with the
	// single page above makes 5.
	struct page *four = alloc_pages(GFP_NOIO, 2);
	ASSERT_NE(nullptr, one);
	ASSERT_NE(nullptr, four);
	EXPECT_EQ(before + 5, counts().pages);
	unsigned char *a = (unsigned char *)page_address(one);
	EXPECT_EQ(0u, (uintptr_t)a % PAGE_SIZE);
	EXPECT_EQ(0, a[0]);
	EXPECT_EQ(0, a[PAGE_SIZE - 1]);
	// Neighbouring page structs must describe neighbouring memory, so that page i of the block
	// starts i * PAGE_SIZE after the first.
	for (int i = 1; i < 4; i++)
		EXPECT_EQ((char *)page_address(four) + i * PAGE_SIZE, page_address(four + i));
	EXPECT_EQ(a, kmap(one));
	kunmap(one);
	// This adds a second reference, so the put_page that follows only drops the count back to one
	// and does not free the page.
	get_page(one);
	put_page(one);
	EXPECT_EQ(before + 5, counts().pages); // still referenced once
	__free_page(one);
	__free_pages(four, 2);
	EXPECT_EQ(before, counts().pages);
}

// Loads the test module around each test and looks up its allocation functions, so that a test can
// allocate from module code as well as from its own.
class ModuleMemoryTest : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		ASSERT_EQ(0, ksim_insmod(KSIM_TEST_MODULE_KO, 0, nullptr));
		module_kmalloc =
		    module_sym<void *(size_t, gfp_t)>("ksim_test_module", "ktm_kmalloc");
		module_alloc_page =
		    module_sym<struct page *(gfp_t)>("ksim_test_module", "ktm_alloc_page");
	}
	void TearDown() override
	{
		// Faults still armed here would otherwise carry over into later tests, also when a test
		// ended early on a failed assertion.
		ksim_fault_clear_all();
		ASSERT_EQ(0, ksim_rmmod("ksim_test_module"));
	}
	// Both pointers lead into the loaded module, so they are usable only between SetUp and
	// TearDown.
	void *(*module_kmalloc)(size_t, gfp_t) = nullptr;
	struct page *(*module_alloc_page)(gfp_t) = nullptr;
};

TEST_F(ModuleMemoryTest, FaultsHitTheModulesCallsOnly)
{
	// Lets one matching call pass and fails the next two, so the module's four calls go: works,
	// fails, fails, works.
	ksim_fault_inject(KSIM_FAULT_KMALLOC, 1, 2, 0);
	void *ok = module_kmalloc(16, GFP_KERNEL); // skipped
	void *host = kmalloc(16, GFP_KERNEL);	   // not module code: never hit
	void *f1 = module_kmalloc(16, GFP_KERNEL);
	void *f2 = module_kmalloc(16, GFP_KERNEL);
	void *again = module_kmalloc(16, GFP_KERNEL); // disarmed after two
	EXPECT_NE(nullptr, ok);
	EXPECT_NE(nullptr, host);
	EXPECT_EQ(nullptr, f1);
	EXPECT_EQ(nullptr, f2);
	EXPECT_NE(nullptr, again);
	struct ksim_mem_counts m;
	ASSERT_EQ(0, ksim_module_mem_counts("ksim_test_module", &m));
	EXPECT_EQ(3, m.objects); // init's scratch buffer, ok, again
	kfree(ok);
	kfree(host);
	kfree(again);

	// With nothing to skip, the very first page request fails and the second succeeds. The hit
	// count below is therefore 1 after two calls.
	ksim_fault_inject(KSIM_FAULT_ALLOC_PAGE, 0, 1, 0);
	EXPECT_EQ(nullptr, module_alloc_page(GFP_KERNEL));
	struct page *pg = module_alloc_page(GFP_KERNEL);
	ASSERT_NE(nullptr, pg);
	ASSERT_EQ(0, ksim_module_mem_counts("ksim_test_module", &m));
	EXPECT_EQ(1, m.pages);
	__free_page(pg);
	EXPECT_EQ(1UL, ksim_fault_hits(KSIM_FAULT_ALLOC_PAGE));
	EXPECT_EQ(KSIM_FAULT_KMALLOC, ksim_fault_lookup("kmalloc"));
	EXPECT_STREQ("dm_register_target", ksim_fault_name(KSIM_FAULT_DM_REGISTER_TARGET));
}

TEST(MemoryDeathTest, BadFreesAreCaught)
{
	// EXPECT_DEATH runs its statement in a child process, so the damage done by these lambdas does
	// not reach the tests that follow.
	auto twice = [] {
		void *p = kmalloc(8, GFP_KERNEL);
		kfree(p);
		kfree(p);
	};
	EXPECT_DEATH(twice(), "kfree");
	auto stack = [] {
		long on_stack[8] = {};
		kfree(&on_stack[4]);
	};
	EXPECT_DEATH(stack(), "not an object from kmalloc");
	auto page_order = [] {
		struct page *pg = alloc_pages(GFP_KERNEL, 1);
		// The block was allocated with order 1, two pages, but is given back as a single page.
		__free_pages(pg, 0);
	};
	EXPECT_DEATH(page_order(), "Bad page state");
}

} // namespace

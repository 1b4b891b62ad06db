// printk and the log buffer, and the kernel's own formats (%p, %pU).
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <ksim/dmesg.h>

#include <linux/kernel.h>
#include <linux/printk.h>

namespace
{

TEST(PrintkTest, LinesKeepTheirLevelMarkers)
{
	// Reading from this sequence number on leaves out whatever earlier tests printed.
	unsigned long long mark = ksim_dmesg_seq();
	printk(KERN_INFO "zelsnap: module loaded\n");
	printk(KERN_ERR "no newline at the end");
	printk("no marker\n");
	printk(KERN_DEBUG "two\n" KERN_NOTICE "lines\n");
	printk(KERN_CRIT "first\nsecond without marker\n");
	// A missing newline is added, and a line without a marker gets level 4. That also holds after
	// a newline inside one call: "second without marker" does not inherit level 2 from "first". A
	// marker in mid-string sets the level of its own line.
	EXPECT_EQ("<6>zelsnap: module loaded\n"
		  "<3>no newline at the end\n"
		  "<4>no marker\n"
		  "<7>two\n"
		  "<5>lines\n"
		  "<2>first\n"
		  "<4>second without marker\n",
		  ksim_dmesg_text(mark));
	// Numbers are given per line, not per call: five calls made seven lines.
	EXPECT_EQ(mark + 7, ksim_dmesg_seq());
	EXPECT_TRUE(ksim_dmesg_has_line_since(mark, "<6>zelsnap: module loaded\n"));
	// The text must match a whole line, marker included, though the final newline may be left out.
	// A mere beginning, as in the next check, does not match.
	EXPECT_TRUE(ksim_dmesg_has_line_since(mark, "<3>no newline at the end"));
	EXPECT_FALSE(ksim_dmesg_has_line_since(mark, "<6>zelsnap: module"));
	// Counting looks for a substring, found here in "no newline at the end" and in "lines".
	EXPECT_EQ(2, ksim_dmesg_count_since(mark, "line"));
}

TEST(PrintkTest, ClearKeepsTheNumbering)
{
	printk(KERN_INFO "before clear\n");
	unsigned long long seq = ksim_dmesg_seq();
	ksim_dmesg_clear();
	// Clearing must not restart the numbers, or marks taken before it would point at the wrong
	// lines.
	EXPECT_EQ(seq, ksim_dmesg_seq());
	EXPECT_EQ(0, ksim_dmesg_count(nullptr));
	EXPECT_FALSE(ksim_dmesg_has_line("<6>before clear"));
	printk(KERN_INFO "after clear\n");
	EXPECT_EQ(1, ksim_dmesg_count(""));
	char small[8];
	// Like snprintf, the read returns the full length, 15, although only 7 characters and the
	// terminator fit into the buffer.
	size_t full = ksim_dmesg_read(small, sizeof(small));
	EXPECT_EQ(strlen("<6>after clear\n"), full);
	EXPECT_STREQ("<6>afte", small);
}

TEST(PrintkTest, WaitForALineFromAnotherThread)
{
	unsigned long long mark = ksim_dmesg_seq();
	EXPECT_EQ(0, ksim_dmesg_wait_for(mark, "late line", 10));
	std::thread t([] { printk(KERN_INFO "the late line\n"); });
	// The mark was taken before the thread started, so the line is found even if it was printed
	// before this wait began.
	EXPECT_EQ(1, ksim_dmesg_wait_for(mark, "late line", 10000));
	t.join();
}

TEST(PrintkTest, ConcurrentPrintkKeepsLinesWhole)
{
	unsigned long long mark = ksim_dmesg_seq();
	std::vector<std::thread> ts;
	for (int i = 0; i < 4; i++)
		ts.emplace_back([i] {
			for (int n = 0; n < 200; n++)
				printk(KERN_INFO "writer %d line %d\n", i, n);
		});
	for (auto &t : ts)
		t.join();
	// 4 writers times 200 lines. Lines are counted, so two messages run together in one line would
	// lower the total.
	EXPECT_EQ(800, ksim_dmesg_count_since(mark, "writer "));
	EXPECT_TRUE(ksim_dmesg_has_line_since(mark, "<6>writer 3 line 199"));
}

TEST(FormatTest, KernelConversions)
{
	const unsigned char uu[16] = {0x01, 0x23, 0xab, 0xcd, 0x89, 0xab, 0xcd, 0xef,
				      0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
	char buf[128];
	snprintf(buf, sizeof(buf), "%pU", uu);
	EXPECT_STREQ("0123abcd-89ab-cdef-0123-456789abcdef", buf);
	snprintf(buf, sizeof(buf), "%pUB|", uu);
	EXPECT_STREQ("0123ABCD-89AB-CDEF-0123-456789ABCDEF|", buf);
	// The little-endian form reverses the bytes within the first three groups, so 01 23 ab cd
	// prints as cdab2301, and leaves the last eight bytes in order.
	snprintf(buf, sizeof(buf), "%pUl", uu);
	EXPECT_STREQ("cdab2301-ab89-efcd-0123-456789abcdef", buf);

	snprintf(buf, sizeof(buf), "%p", (void *)0x1234);
	// Pointers are zero-padded to full width without 0x: twelve zeros and 1234 on a 64-bit build.
	// A null pointer is padded with spaces instead.
	EXPECT_EQ(std::string(2 * sizeof(void *) - 4, '0') + "1234", buf);
	snprintf(buf, sizeof(buf), "[%p]", (void *)nullptr);
	EXPECT_EQ("[" + std::string(2 * sizeof(void *) - 6, ' ') + "(null)]", std::string(buf));

	// volatile keeps the compiler from treating the pointer as a known null, so the formatter
	// meets it at run time.
	const char *volatile no_string = nullptr;
	snprintf(buf, sizeof(buf), "%s|%5d|%-4s|%llx|%lu|%zu|%c|%%|%.3s", no_string, 42, "ab",
		 0x1122334455ULL, (unsigned long)-1, (size_t)7, 'z', "abcdef");
	EXPECT_EQ(std::string("(null)|   42|ab  |1122334455|") + std::to_string((unsigned long)-1) +
		      "|7|z|%|abc",
		  buf);
	// std::snprintf in code that sees these headers prints the kernel's way too.
	std::snprintf(buf, sizeof(buf), "%pU", uu);
	EXPECT_STREQ("0123abcd-89ab-cdef-0123-456789abcdef", buf);
}

TEST(FormatTest, BoundedPrints)
{
	char buf[8];
	EXPECT_EQ(11, snprintf(buf, sizeof(buf), "hello %s", "world"));
	EXPECT_STREQ("hello w", buf);
	// scnprintf returns the characters really stored, 7, where snprintf returned the 11 it would
	// have needed.
	EXPECT_EQ(7, scnprintf(buf, sizeof(buf), "hello %s", "world"));
	EXPECT_EQ(0, scnprintf(buf, 0, "x"));
	EXPECT_EQ(3, sprintf(buf, "%03d", 5));
	EXPECT_STREQ("005", buf);
}

} // namespace

/*
 * The kernel log: a bounded buffer of lines, each kept with its level
 * marker. printk() cuts its text at newlines; a piece without a marker gets
 * the default level.
 */
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>

#include <ksim/dmesg.h>
#include <linux/kernel.h>
#include <linux/printk.h>

#include "core.h"

namespace
{

// Stores log text as whole lines and answers questions about them. vprintk() formats, splits and
// appends through add_line(), which drops the oldest lines once this many bytes are exceeded. Each
// line has a sequence number that stays valid when older lines go, so a caller can take
// ksim_dmesg_seq(), do something, and then read, count or wait for only the lines that followed.
// One lock guards the buffer, and appending wakes the waiters.
constexpr size_t LOG_BYTES_MAX = 4u << 20;

struct logbuf {
	std::mutex lock;
	std::condition_variable grown;
	std::deque<std::string> lines;
	unsigned long long first_seq = 0; /* sequence number of lines.front() */
	size_t bytes = 0;
	bool echo = false;
};

/* Never destroyed: printk may run while the process exits. */
logbuf &log(void)
{
	static logbuf *l = [] {
		auto *b = new logbuf;
		// Read once, at the first use of the log; unset, empty or "0" leaves the echo off.
		const char *e = getenv("KSIM_DMESG_ECHO");
		b->echo = e && *e && strcmp(e, "0") != 0;
		return b;
	}();
	return *l;
}

bool has_level(const char *s)
{
	return s[0] == '<' && s[1] >= '0' && s[1] <= '7' && s[2] == '>';
}

void add_line(logbuf &l, std::string line)
{
	if (l.echo) {
		fputs(line.c_str(), stderr);
		fputc('\n', stderr);
	}
	// The extra byte stands for the newline that read_from() puts back. It must be added before
	// the line is moved away.
	l.bytes += line.size() + 1;
	l.lines.push_back(std::move(line));
	// The newest line is kept even if it alone exceeds the limit.
	while (l.bytes > LOG_BYTES_MAX && l.lines.size() > 1) {
		l.bytes -= l.lines.front().size() + 1;
		l.lines.pop_front();
		l.first_seq++;
	}
}

/* Index in l.lines of sequence number seq (clamped to what is kept). */
size_t index_of(const logbuf &l, unsigned long long seq)
{
	if (seq <= l.first_seq)
		return 0;
	// With first_seq 100 and 20 lines kept, 105 gives index 5, 90 gives 0, and 500 gives 20, where
	// the callers' loops find nothing.
	unsigned long long idx = seq - l.first_seq;
	return idx > l.lines.size() ? l.lines.size() : (size_t)idx;
}

std::string strip_newline(const char *s)
{
	std::string t = s ? s : "";
	if (!t.empty() && t.back() == '\n')
		t.pop_back();
	return t;
}

size_t read_from(unsigned long long seq, char *buf, size_t len)
{
	logbuf &l = log();
	std::lock_guard<std::mutex> g(l.lock);
	size_t total = 0, out = 0;
	for (size_t i = index_of(l, seq); i < l.lines.size(); i++) {
		const std::string &s = l.lines[i];
		for (size_t k = 0; k <= s.size(); k++) {
			char c = k < s.size() ? s[k] : '\n';
			// Copying stops when only the terminator's byte is left, but counting goes on. Lines
			// "a" and "bc" with len 4 give "a\nb" and the result 5, so a full copy needs the
			// result plus one; a null buf just asks for the size.
			if (buf && out + 1 < len)
				buf[out++] = c;
			total++;
		}
	}
	if (buf && len)
		buf[out] = '\0';
	return total;
}

int count_from(unsigned long long seq, const char *text)
{
	logbuf &l = log();
	std::lock_guard<std::mutex> g(l.lock);
	int n = 0;
	// Counts matching lines, not occurrences; a null or empty text matches every line.
	for (size_t i = index_of(l, seq); i < l.lines.size(); i++)
		if (!text || !*text || l.lines[i].find(text) != std::string::npos)
			n++;
	return n;
}

int has_line_from(unsigned long long seq, const char *line)
{
	std::string want = strip_newline(line);
	logbuf &l = log();
	std::lock_guard<std::mutex> g(l.lock);
	// The whole line must match, level marker included; only one trailing newline of the wanted
	// text is ignored.
	for (size_t i = index_of(l, seq); i < l.lines.size(); i++)
		if (l.lines[i] == want)
			return 1;
	return 0;
}

} // namespace

extern "C" {

int vprintk(const char *fmt, va_list args)
{
	char small[512];
	va_list copy;
	// A va_list can be walked only once, and a long text needs a second pass with args.
	va_copy(copy, args);
	int n = ksim_vsnprintf(small, sizeof(small), fmt, copy);
	va_end(copy);
	std::string text;
	if (n < (int)sizeof(small)) {
		text.assign(small, (size_t)n);
	} else {
		// The extra byte takes the formatter's terminator and is cut off again below.
		text.resize((size_t)n + 1);
		ksim_vsnprintf(&text[0], text.size(), fmt, args);
		text.resize((size_t)n);
	}

	logbuf &l = log();
	std::lock_guard<std::mutex> g(l.lock);
	size_t pos = 0;
	// "a\nb\n" makes two lines, with no empty one after the last newline. Text without a final
	// newline is a finished line too: a later call does not continue it.
	while (pos < text.size()) {
		size_t nl = text.find('\n', pos);
		size_t end = nl == std::string::npos ? text.size() : nl;
		std::string piece = text.substr(pos, end - pos);
		if (!has_level(piece.c_str()))
			piece = KERN_WARNING + piece;
		add_line(l, std::move(piece));
		pos = nl == std::string::npos ? text.size() : nl + 1;
	}
	l.grown.notify_all();
	return n;
}

int printk(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int n = vprintk(fmt, args);
	va_end(args);
	return n;
}

size_t ksim_dmesg_read(char *buf, size_t len)
{
	return read_from(0, buf, len);
}

size_t ksim_dmesg_read_since(unsigned long long seq, char *buf, size_t len)
{
	return read_from(seq, buf, len);
}

unsigned long long ksim_dmesg_seq(void)
{
	logbuf &l = log();
	std::lock_guard<std::mutex> g(l.lock);
	// The number the next line will get.
	return l.first_seq + l.lines.size();
}

int ksim_dmesg_count(const char *text)
{
	return count_from(0, text);
}

int ksim_dmesg_count_since(unsigned long long seq, const char *text)
{
	return count_from(seq, text);
}

int ksim_dmesg_has_line(const char *line)
{
	return has_line_from(0, line);
}

int ksim_dmesg_has_line_since(unsigned long long seq, const char *line)
{
	return has_line_from(seq, line);
}

int ksim_dmesg_wait_for(unsigned long long seq, const char *text, unsigned int timeout_ms)
{
	logbuf &l = log();
	std::unique_lock<std::mutex> g(l.lock);
	auto found = [&] {
		for (size_t i = index_of(l, seq); i < l.lines.size(); i++)
			if (!text || !*text || l.lines[i].find(text) != std::string::npos)
				return true;
		return false;
	};
	// The condition is tested before sleeping, so a line already logged since seq returns at once.
	// The index is worked out again at each test, since lines may have been dropped meanwhile.
	return l.grown.wait_for(g, std::chrono::milliseconds(timeout_ms), found) ? 1 : 0;
}

void ksim_dmesg_clear(void)
{
	logbuf &l = log();
	std::lock_guard<std::mutex> g(l.lock);
	// Numbers are not reused: with first_seq 10 and 5 lines, the next line is 15 before and after
	// the clear.
	l.first_seq += l.lines.size();
	l.lines.clear();
	l.bytes = 0;
}

void ksim_dmesg_set_echo(int on)
{
	logbuf &l = log();
	std::lock_guard<std::mutex> g(l.lock);
	l.echo = on != 0;
}

} // extern "C"

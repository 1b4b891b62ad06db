#ifndef KSIM_DMESG_H
#define KSIM_DMESG_H

#include <stddef.h>

/*
 * Host side of the kernel log. Each line is kept as "<N>text" (its level
 * marker and text, without the newline). Lines get increasing sequence
 * numbers from 0; clearing keeps the numbering going. The buffer keeps the
 * newest 4 MiB of text.
 */

#ifdef __cplusplus
extern "C" {
#endif

/*
 * All kept lines, each followed by "\n", as one NUL-terminated text in buf
 * (cut to fit). Returns the length of the whole text.
 */
size_t ksim_dmesg_read(char *buf, size_t len);
/* The same from the line with sequence number seq on. */
size_t ksim_dmesg_read_since(unsigned long long seq, char *buf, size_t len);
/* The sequence number the next line will get (a mark for _since calls). */
unsigned long long ksim_dmesg_seq(void);

/* Number of kept lines that contain text (all lines for NULL or ""). */
int ksim_dmesg_count(const char *text);
int ksim_dmesg_count_since(unsigned long long seq, const char *text);
/* Whether some kept line is exactly line (a trailing "\n" in line is ignored). */
int ksim_dmesg_has_line(const char *line);
int ksim_dmesg_has_line_since(unsigned long long seq, const char *line);
/*
 * Waits up to timeout_ms of host time for a line that contains text to be
 * logged at or after seq; 1 if one is there, 0 on time-out.
 */
int ksim_dmesg_wait_for(unsigned long long seq, const char *text, unsigned int timeout_ms);

void ksim_dmesg_clear(void);
/* Echo every new line to stderr (also switched on by KSIM_DMESG_ECHO=1 in the environment). */
void ksim_dmesg_set_echo(int on);

#ifdef __cplusplus
}

#include <string>

/* The kept lines from seq on, as one text. */
static inline std::string ksim_dmesg_text(unsigned long long seq = 0)
{
	size_t n = ksim_dmesg_read_since(seq, nullptr, 0);
	std::string s(n + 1, '\0');
	ksim_dmesg_read_since(seq, &s[0], s.size());
	s.resize(n);
	return s;
}
#endif

#endif

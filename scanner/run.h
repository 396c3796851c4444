// Run driver: the scanner's entry point, its run-wide state and the one way a
// run ends after its work directory exists.
#pragma once

#include "common/paths.h"

#include <sys/time.h>

#include <sys/types.h>

#include <array>
#include <cstddef>

// Exit statuses, with the meaning qmail-queue's caller gives them.
constexpr int exit_refused = 31;            // permanent refusal: forbidden attachment
constexpr int exit_envelope_unreadable = 54; // envelope unreadable or empty
constexpr int exit_temporary = 71;          // our own fault: the client retries later
constexpr int exit_envelope_format = 91;    // envelope format error
constexpr int exit_queue_not_run = 111;     // qmail-queue could not be executed
constexpr int exit_pipe_failed = 255;       // no pipe to qmail-queue could be made

constexpr const char version_text[] = "1.4.6.2";

// "%ld.%ld.%ld": three longs with their signs, two dots, a NUL.
constexpr std::size_t unique_name_max = 3 * 21 + 2 + 1;
constexpr std::size_t work_dir_max = sizeof(work_root) + 1 + unique_name_max;
constexpr std::size_t spool_name_max = sizeof("addr.") + unique_name_max;

// Run-wide state: one instance per process, written by the step that owns it.
extern int debug_level;  // QUELMAR_DEBUG, atoi rules; 0 when unset
extern int keep_files;   // QUELMAR_DEBUG_FILES, atoi rules; 0 when unset
extern struct timeval start_time;
extern std::array<char, unique_name_max> unique_name;
extern std::array<char, work_dir_max> work_dir;   // absolute
extern std::array<char, spool_name_max> msg_file;  // "msg.<unique_name>", relative to work_dir
extern std::array<char, spool_name_max> addr_file; // "addr.<unique_name>", relative to work_dir

// Reads the time of day and forms unique_name, work_dir, msg_file and addr_file.
// Nothing is made on disk.
void make_work_dir_name();

// Removes the work directory unless keep_files is 1 or more, writes the
// "exit error code" line at level 1, and _exits with status. Never returns.
[[noreturn]] void exit_error(int status);

// Longest diagnostic line, its '\n' included; a longer one is cut, keeping
// the '\n'. Room for a 499-byte address and any of the fixed texts.
constexpr std::size_t diag_line_max = 1024;

// read(2), retried when a signal interrupts it before any byte moved.
ssize_t read_retry(int fd, void* buf, std::size_t len);

// Writes all len bytes, completing partial writes; 0, or -1 with errno.
int write_all(int fd, const void* buf, std::size_t len);

// waitpid(2) for one child, retried when a signal interrupts it; 0, or -1.
int wait_child(pid_t pid, int* status);

// How a byte from a name or address appears in a log line: a control byte
// would split one event into two lines or drive the terminal of whoever
// reads the log, so it shows as '?'.
inline char shown_byte(char c)
{
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f ? '?' : c;
}

// One diagnostic line on descriptor 2, written with one write(2):
// "quelmar:[<parent pid>]: " followed by the formatted text, which ends in
// "\n". Control bytes inside the line are shown as '?', so that one event
// stays one log line whatever a file name or address holds. The caller
// decides the debug level; errno is preserved.
void diag(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// As diag, without the "quelmar:[<pid>]: " prefix, for lines that carry
// their own.
void diag_bare(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The whole run, from the command line to the exit status.
int quelmar_main(int argc, char** argv);

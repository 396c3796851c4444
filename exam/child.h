// The one way the examination runs an outside program over hostile bytes
// (ripmime, the archive listers, the expander, the document programs):
// started through spawn_child in a process group of its own, with its
// limits set before it reads a byte, its output read as it comes under a
// deadline and a cap, ended with its group when it runs past either, and
// whatever it left in a session of its own ended after it. What each way of
// ending means for a message stays its caller's to say.
#pragma once

#include "common/spawn.h"

#include <cstddef>
#include <cstdint>
#include <span>

// The address space a program gets unless its caller states another. The
// listers and document programs map their libraries in 20 to 40 MiB
// (bsdtar, with ICU's data, cannot start in 32 MiB) and read ordinary
// containers and documents in a few more; a flood of objects, such as a
// 40 KB PDF naming two million embedded files, stops here instead of at
// the 1.7 GB pdfdetach would take for it.
constexpr std::uint64_t child_address_space_bytes = std::uint64_t{256} << 20;

// A child that ended badly having used at least this share of its address
// space most likely ran out of it: allocations that double a buffer fail
// with half of the space in use.
constexpr std::uint64_t child_memory_share = 2; // a half

// The reader of a program's output: feed gets each chunk as it is read,
// finish once at the end of the output. Either returns 0 to go on, or any
// other value to have the program ended there and run_child report
// stopped with that value.
struct child_output {
  void* ctx;
  int (*feed)(void* ctx, const char* bytes, std::size_t len);
  int (*finish)(void* ctx);
  std::span<char> chunk;   // where each read lands
  std::uint64_t max_bytes; // past this many the program is ended: over_output
};

struct child_job {
  const char* path;  // absolute
  char* const* argv; // argv[0] included, ending in nullptr
  char* const* envp; // its whole environment; nullptr: the caller's
  int in;            // its standard input; -1: /dev/null
  // Its standard output; nullptr: /dev/null. Its standard error is always
  // /dev/null: a program's complaints would break the one-line-per-event
  // log, and the kept work directory lets an administrator try it again.
  const child_output* out;
  // RLIMIT_AS; 0: none. A sanitized build sets none: the sanitizer's
  // shadow memory alone is larger than any of these.
  std::uint64_t address_space;
  // RLIMIT_CPU; 0: the seconds left to until, and one more. The deadline
  // ends a program that runs long; this ends one that spends its time
  // faster than the clock passes (on several cores) or outlives a wait
  // that failed.
  std::uint64_t cpu_seconds;
  deadline until;
};

enum class child_end {
  exited,      // status: its exit status, neither 126 nor 127
  crashed,     // status: a signal it raised itself (an assertion, a bad access)
  over_cpu,    // its CPU limit ended it: SIGXCPU, or SIGKILL once past the limit
  over_time,   // still running at the deadline: ended with its group
  over_output, // it printed more than out->max_bytes: ended with its group
  stopped,     // value: the reader's; ended with its group
  killed,      // status: a signal from outside (an administrator, the kernel short of memory)
  not_started, // it never ran: not found, not executable, its libraries not mapped (exit 126, 127)
  failed,      // our own fault, with errno: no process could be made, a pipe, read or wait failed
};

struct child_result {
  child_end end;
  int status;
  int value;
  // crashed, or exited other than 0, at the child_memory_share of its
  // address space: most likely its allocations failed at the limit.
  bool near_memory_limit;
};

// Runs the job to its end, reading its output into out's reader; then ends
// every child this process still has (see end_strays: only for a caller
// that has no other). Never returns before the program and its group have
// ended.
child_result run_child(const child_job& job);

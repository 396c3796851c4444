// Runs a program under test as a child process, set up exactly as a case
// asks: what its descriptors 0 to 2 are, its environment, limits, umask and
// user, and how long it may take. Both programs' end-to-end tests start
// their runs here.
//
// run_process() touches no global state beyond ignoring SIGPIPE in the test
// process: several runs may go on at once from different threads.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace harness {

constexpr uid_t unprivileged_uid = 65534;
constexpr gid_t unprivileged_gid = 65534;

// How one of the child's descriptors 0 to 2 is set up.
enum class delivery {
  file,    // a regular file holding the bytes, read-only, at offset 0
  pipe,    // a pipe the harness feeds from a thread, then closes
  closed,  // the descriptor is not open in the child
  capture, // 1 or 2: a pipe whose bytes land in process_result::out or err
};

struct input {
  std::string bytes;
  delivery how = delivery::file;
  // pipe: write the bytes in pieces of these sizes, cycled, pausing briefly
  // between pieces so the reader sees short reads. Empty: one write.
  std::vector<std::size_t> pieces;
  // pipe: when set, the bytes come from here instead, chunk by chunk, so a
  // large message is never held whole; it returns 0 at the end.
  std::function<std::size_t(char* buf, std::size_t cap)> stream;
};

// Descriptors 0, 1 and 2, in that order.
using descriptors = std::array<input, 3>;

struct process_spec {
  std::string program;
  std::string argv0;             // empty: the program's path
  std::vector<std::string> args; // argv[1...]
  // The whole environment, or with inherit_environment what is set on top
  // of the test process's own.
  std::vector<std::pair<std::string, std::string>> env;
  bool inherit_environment = false;
  std::string preload;              // LD_PRELOAD when not empty
  bool unprivileged = false;        // as root: run as unprivileged_uid/gid, no
                                    // groups; otherwise the tester is already
  int umask_bits = -1;              // the child's umask when >= 0
  long nofile_limit = -1;           // RLIMIT_NOFILE (soft and hard) when >= 0
  long fsize_limit = -1;            // RLIMIT_FSIZE when >= 0 (SIGXFSZ, like
                                    // SIGPIPE, starts at its default)
  long data_limit = -1;             // RLIMIT_DATA when >= 0
  long as_limit = -1;               // RLIMIT_AS when >= 0 (softlimit -m)
  long nproc_soft_limit = -1;       // RLIMIT_NPROC's soft limit when >= 0 (the
                                    // hard limit stays as the tester's)
  std::vector<int> extra_fds;       // also open (/dev/null, not close-on-exec) on these
  std::string scratch_dir = "/tmp"; // where file deliveries are made (and unlinked)
  // Called with the child's pid while the child waits just before its exec,
  // to lay traps named after the pid.
  std::function<void(pid_t)> prepare;
  int timeout_ms = 60000; // then the run is killed and timed_out set
};

struct process_result {
  int status = -1; // exit code, or 128 + signal
  pid_t pid = -1;
  std::string out;     // descriptor 1 with delivery::capture
  std::string err;     // descriptor 2 with delivery::capture
  long max_rss_kb = 0; // wait4's ru_maxrss (includes the forked test image)
  // wait4's user and system time: the child's and its waited-for descendants'.
  double cpu_seconds = 0;
  // With delivery::file: how far the child read each descriptor; else -1.
  std::array<off_t, 3> offsets{-1, -1, -1};
  bool timed_out = false;
};

process_result run_process(const process_spec& spec, const descriptors& fds);

// Empty when the unprivileged user can run the program and enter dir;
// otherwise why not (a checkout below a private, mode 0700 directory keeps
// it out). Tests that run unprivileged skip on a reason.
std::string unprivileged_cannot_reach(const std::string& program, const std::string& dir);

} // namespace harness

// Leftovers: the work directories of runs killed before their clean-up, a
// whole copy of a message and its envelope each, which no run would
// otherwise ever remove.
#pragma once

#include "exam/state.h"

#include <sys/time.h>
#include <sys/types.h>

// Removed by one run at most: a backlog (a soak of killed runs, a host that
// was down) drains over the next runs without holding up one message for
// long.
constexpr int sweep_removals_max = 4;

// With no directory in the work root (its link count tells, without a
// listing) no run looks; with up to this many, every run looks; above,
// only one run in sweep_fraction, so that a work root full of kept
// directories costs the ordinary message nothing.
constexpr unsigned long sweep_small_root = 256;
constexpr long sweep_fraction = 16;

// A work directory's name read back: "<seconds>.<microseconds>.<pid>", each
// part decimal digits alone. 0, or -1 when name is not such a name.
struct work_dir_name {
  long sec;
  long usec;
  pid_t pid;
};
int parse_work_dir_name(const char* name, work_dir_name* out);

// Removes up to sweep_removals_max leftovers from the work root: directories
// whose name parses, whose name and last change are both older than twice
// the unpacking time limit, whose process no longer exists (kill(pid, 0)
// gives ESRCH: a reused pid keeps it, never the other way round) and that
// are not marked kept. One level-1 line per directory removed or not
// removable (that one is marked kept, so that it is not tried again and
// again). Moves the current directory. How many it removed.
int sweep_leftovers(const settings& s, const struct timeval& now);

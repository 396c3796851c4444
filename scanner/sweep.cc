#include "scanner/sweep.h"

#include "common/diag.h"
#include "common/paths.h"
#include "common/remove.h"
#include "common/sys.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>

namespace {

// One decimal part ending at stop (the next '.' or the end): *at moves past
// it. -1 for no digits, another byte, or a value above max.
int decimal_part(const char** at, char stop, long max, long* value)
{
  const char* p = *at;
  long v = 0;
  if (*p == stop) return -1;
  for (; *p != stop; ++p) {
    if (*p < '0' || *p > '9') return -1;
    const long digit = *p - '0';
    if (v > (max - digit) / 10) return -1;
    v = v * 10 + digit;
  }
  *value = v;
  *at = p + (stop == '\0' ? 0 : 1);
  return 0;
}

constexpr long usec_max = 999999;

using leftover_path = std::array<char, work_dir_max>;

// Whether the entry name of the work root is a leftover as sweep_leftovers
// defines it; path gets its absolute name. The cheap tests come first: the
// name's own age and the process; only a candidate costs an lstat.
bool is_leftover(const char* name, const struct timeval& now, long min_age, leftover_path& path)
{
  work_dir_name parsed;
  if (parse_work_dir_name(name, &parsed) == -1) return false;
  if (now.tv_sec - parsed.sec <= min_age) return false;
  if (kill(parsed.pid, 0) == 0 || errno != ESRCH) return false;
  const int n = snprintf(path.data(), path.size(), "%s/%s", work_root, name);
  if (n < 0 || static_cast<std::size_t>(n) >= path.size()) return false;
  struct stat st;
  if (lstat(path.data(), &st) == -1 || !S_ISDIR(st.st_mode) || (st.st_mode & S_ISVTX) != 0) return false;
  return now.tv_sec - st.st_mtime > min_age;
}

// The leftovers found, at most sweep_removals_max, gathered before any is
// removed so that the listing never sees its own removals. -1 when this
// run does not look.
int find_leftovers(const struct timeval& now, long min_age, std::array<leftover_path, sweep_removals_max>& found)
{
  // A directory's link count is 2 plus its subdirectories: a work root
  // with none, the usual case between messages, needs no listing at all.
  // Below 2 is a file system that does not count them (btrfs), or more
  // than it counts: the work root may be large.
  struct stat root;
  if (stat(work_root, &root) == -1 || root.st_nlink == 2) return -1;
  const bool small = root.st_nlink > 2 && root.st_nlink - 2 <= sweep_small_root;
  if (!small && now.tv_usec % sweep_fraction != 0) return -1;
  DIR* listing = opendir(work_root);
  if (listing == nullptr) return -1;
  dir_guard guard(listing);
  int count = 0;
  while (count < sweep_removals_max) {
    const struct dirent* entry = readdir(listing);
    if (entry == nullptr) break;
    if (is_leftover(entry->d_name, now, min_age, found[static_cast<std::size_t>(count)])) ++count;
  }
  return count;
}

} // namespace

int parse_work_dir_name(const char* name, work_dir_name* out)
{
  const char* at = name;
  long sec = 0;
  long usec = 0;
  long pid = 0;
  if (decimal_part(&at, '.', LONG_MAX, &sec) == -1 || decimal_part(&at, '.', usec_max, &usec) == -1 ||
      decimal_part(&at, '\0', INT_MAX, &pid) == -1 || pid == 0)
    return -1;
  *out = {sec, usec, static_cast<pid_t>(pid)};
  return 0;
}

int sweep_leftovers(const settings& s, const struct timeval& now)
{
  std::array<leftover_path, sweep_removals_max> found;
  const int count = find_leftovers(now, 2L * s.unpack_timeout, found);
  int removed = 0;
  for (int i = 0; i < count; ++i) {
    const char* path = found[static_cast<std::size_t>(i)].data();
    if (remove_files(path) == 0) {
      ++removed;
      if (s.shows(debug_progress)) diag("removed work dir of a dead run: %s\n", path);
      continue;
    }
    if (s.shows(debug_progress)) diag("error removing work dir of a dead run %s errno: %d\n", path, errno);
    (void)chmod(path, work_dir_mode | S_ISVTX);
  }
  return removed;
}

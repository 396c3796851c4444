#include "exam/unpack.h"

#include "common/diag.h"
#include "common/paths.h"
#include "common/spawn.h"
#include "common/sys.h"
#include "exam/state.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace {

// What a child whose exec failed would have exited with.
constexpr int exec_failed_status = 255;

// ripmime reports a part it could not write only on its stderr and still
// exits 0, so on a full disk a forbidden part can be missing from the work
// directory and the message would pass. With no room left there, the
// unpacking cannot be trusted. A filesystem that keeps no inode count
// (f_files 0) is judged by its blocks alone; when statvfs fails, the exit
// status stands. Only a heuristic: another run freeing room in between
// hides the shortage, but a full disk usually stays full for a while.
bool work_dir_full(const run_state& r)
{
  struct statvfs fs {};
  if (statvfs(r.work_dir.data(), &fs) == -1) return false;
  const bool root = geteuid() == 0; // root may use the reserved room
  const auto blocks = root ? fs.f_bfree : fs.f_bavail;
  const auto files = root ? fs.f_ffree : fs.f_favail;
  return blocks == 0 || (fs.f_files != 0 && files == 0);
}

} // namespace

int run_ripmime(const settings& s, const run_state& r, const deadline& limit)
{
  return run_ripmime_on(s, r, r.msg_file.data(), limit);
}

int run_ripmime_on(const settings& s, const run_state& r, const char* input, const deadline& limit)
{
  char arg0[] = "ripmime";
  char arg1[] = "--disable-qmail-bounce";
  char arg2[] = "-i";
  char arg4[] = "-d";
  // posix_spawn takes char* const[]; ripmime only reads them.
  char* argv[] = {arg0, arg1, arg2, const_cast<char*>(input), arg4, const_cast<char*>(r.work_dir.data()), nullptr};
  // Descriptor 1 is still the envelope channel and 2 our log: ripmime's
  // chatter belongs in neither. Nor may they be closed: the files it opens
  // for parts would take their numbers, and what it prints would land in a
  // part.
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null == -1) return -1;
  fd_guard null_guard(null);
  spawn_plan plan{ripmime_path, argv, {child_keeps, null, null}};
  plan.own_group = true;

  pid_t pid = -1;
  switch (spawn_child(plan, &pid)) {
  case spawn_outcome::no_resources: return -1;
  case spawn_outcome::not_executed: return exec_failed_status;
  case spawn_outcome::started: break;
  }

  int status;
  const int waited = wait_child_until(pid, limit, &status);
  const bool timed_out = waited == -1 && errno == ETIMEDOUT;
  if (waited == -1) end_child_group(pid); // a wait that failed leaves it running too
  end_strays();
  if (waited == -1) {
    if (timed_out && s.shows(debug_progress))
      diag("unpacking time limit of %d seconds reached, ripmime stopped\n", s.unpack_timeout);
    return -1;
  }
  if (!WIFEXITED(status)) return -1;
  if (WEXITSTATUS(status) == 0 && work_dir_full(r)) return -1;
  return WEXITSTATUS(status);
}

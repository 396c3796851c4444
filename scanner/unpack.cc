#include "scanner/unpack.h"

#include "common/paths.h"
#include "scanner/run.h"

#include <spawn.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace {

// What a child whose exec failed would have exited with.
constexpr int exec_failed_status = 255;

struct spawn_setup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actions_ready = false;
  bool attr_ready = false;
  spawn_setup() = default;
  spawn_setup(const spawn_setup&) = delete;
  spawn_setup& operator=(const spawn_setup&) = delete;
  ~spawn_setup()
  {
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    if (attr_ready) posix_spawnattr_destroy(&attr);
  }
};

// ripmime reports a part it could not write only on its stderr and still
// exits 0, so on a full disk a forbidden part can be missing from the work
// directory and the message would pass. With no room left there, the
// unpacking cannot be trusted. A filesystem that keeps no inode count
// (f_files 0) is judged by its blocks alone; when statvfs fails, the exit
// status stands. Only a heuristic: another run freeing room in between
// hides the shortage, but a full disk usually stays full for a while.
bool work_dir_full()
{
  struct statvfs fs {};
  if (statvfs(work_dir.data(), &fs) == -1) return false;
  const bool root = geteuid() == 0; // root may use the reserved room
  const auto blocks = root ? fs.f_bfree : fs.f_bavail;
  const auto files = root ? fs.f_ffree : fs.f_favail;
  return blocks == 0 || (fs.f_files != 0 && files == 0);
}

} // namespace

int run_ripmime()
{
  spawn_setup setup;
  if (posix_spawn_file_actions_init(&setup.actions) != 0) return -1;
  setup.actions_ready = true;
  // Descriptor 1 is still the envelope channel and 2 our log: ripmime's
  // chatter belongs in neither.
  if (posix_spawn_file_actions_addclose(&setup.actions, 1) != 0) return -1;
  if (posix_spawn_file_actions_addclose(&setup.actions, 2) != 0) return -1;

  if (posix_spawnattr_init(&setup.attr) != 0) return -1;
  setup.attr_ready = true;
  // The scanner ignores SIGPIPE for itself; ripmime gets the usual defaults.
  sigset_t all;
  sigfillset(&all);
  if (posix_spawnattr_setsigdefault(&setup.attr, &all) != 0) return -1;
  if (posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF) != 0) return -1;

  char arg0[] = "ripmime";
  char arg1[] = "--disable-qmail-bounce";
  char arg2[] = "-i";
  char arg4[] = "-d";
  char* argv[] = {arg0, arg1, arg2, msg_file.data(), arg4, work_dir.data(), nullptr};

  pid_t pid;
  int rc = posix_spawn(&pid, ripmime_path, &setup.actions, &setup.attr, argv, environ);
  if (rc == EAGAIN) return -1; // no room for another process
  if (rc != 0) return exec_failed_status;

  int status;
  if (wait_child(pid, &status) == -1) return -1;
  if (!WIFEXITED(status)) return -1;
  if (WEXITSTATUS(status) == 0 && work_dir_full()) return -1;
  return WEXITSTATUS(status);
}

#include "common/spawn.h"

#include <spawn.h>
#include <signal.h>

#include <cerrno>

extern char** environ;

namespace {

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

int prepare(spawn_setup& s, const spawn_plan& plan)
{
  int err = posix_spawn_file_actions_init(&s.actions);
  if (err != 0) return err;
  s.actions_ready = true;
  for (int target = 0; target < 3; ++target) {
    const int from = plan.stdio[static_cast<unsigned>(target)];
    if (from == child_closed) err = posix_spawn_file_actions_addclose(&s.actions, target);
    else if (from != child_keeps) err = posix_spawn_file_actions_adddup2(&s.actions, from, target);
    if (err != 0) return err;
  }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Our own descriptors are close-on-exec already; this also drops any the
  // caller itself inherited.
  err = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  if (err != 0) return err;
#endif

  err = posix_spawnattr_init(&s.attr);
  if (err != 0) return err;
  s.attr_ready = true;
  sigset_t all;
  sigfillset(&all);
  err = posix_spawnattr_setsigdefault(&s.attr, &all);
  if (err == 0) err = posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGDEF);
  return err;
}

spawn_outcome outcome_of(int err)
{
  if (err == 0) return spawn_outcome::started;
  errno = err;
  return err == EAGAIN || err == ENOMEM ? spawn_outcome::no_resources : spawn_outcome::not_executed;
}

} // namespace

spawn_outcome spawn_child(const spawn_plan& plan, pid_t* pid)
{
  spawn_setup setup;
  int err = prepare(setup, plan);
  if (err == 0) err = posix_spawn(pid, plan.path, &setup.actions, &setup.attr, plan.argv, environ);
  return outcome_of(err);
}

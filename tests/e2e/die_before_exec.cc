// Preloaded into one scanner run: the process dies by SIGKILL at the moment
// it would exec qmail-queue, as a scanner killed at the last instant before
// its hand-off is complete: its spool files are on descriptors 0 and 1,
// its directory is gone.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

extern "C" int execve(const char* path, char* const argv[], char* const envp[]) noexcept
{
  const char* slash = std::strrchr(path, '/');
  if (slash != nullptr && std::strcmp(slash, "/qmail-queue") == 0) kill(getpid(), SIGKILL);
  return static_cast<int>(syscall(SYS_execve, path, argv, envp));
}

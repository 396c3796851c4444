// How tests look at processes from outside, by /proc.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace test_proc {

// Whether pid names a process that has not ended. SIGKILL takes effect when
// the target next runs, so a process just killed is given some time.
inline bool still_running(pid_t pid)
{
  for (int i = 0; i < 500; ++i) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return false;
    const std::size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size()) return false;
    const char state = stat[paren + 2];
    if (state == 'Z' || state == 'X') return false;
    usleep(10000);
  }
  return true;
}

} // namespace test_proc

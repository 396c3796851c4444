/*
 * Builds the run's names from one time and pid, such as "1765000000.4217.1237", then the work
 * directory under work_root and the msg. and addr. spool names; children_dir is emptied.
 */
#include "exam/state.h"

#include <cstdio>

void make_work_dir_name(run_state* r, const struct timeval& now, pid_t pid)
{
  snprintf(r->unique_name.data(), r->unique_name.size(), "%ld.%ld.%ld", static_cast<long>(now.tv_sec),
           static_cast<long>(now.tv_usec), static_cast<long>(pid));
  snprintf(r->work_dir.data(), r->work_dir.size(), "%s/%s", work_root, r->unique_name.data());
  snprintf(r->msg_file.data(), r->msg_file.size(), "msg.%s", r->unique_name.data());
  snprintf(r->addr_file.data(), r->addr_file.size(), "addr.%s", r->unique_name.data());
  r->children_dir[0] = '\0';
}

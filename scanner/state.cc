/*
 * Names a run's files from its start time and pid, and ends a run. exit_error removes or keeps the
 * work directory as keep_files decides, logs the status and calls _exit; fail logs its own
 * formatted line first and then hands over to exit_error.
 */
#include "scanner/state.h"

#include "scanner/diag.h"
#include "scanner/remove.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

void make_work_dir_name(run_state* r, const struct timeval& now, pid_t pid)
{
  // For example, 100 s, 42 us and pid 7 give "100.42.7"; parse_work_dir_name reads this form back.
  snprintf(r->unique_name.data(), r->unique_name.size(), "%ld.%ld.%ld", static_cast<long>(now.tv_sec),
           static_cast<long>(now.tv_usec), static_cast<long>(pid));
  snprintf(r->work_dir.data(), r->work_dir.size(), "%s/%s", work_root, r->unique_name.data());
  snprintf(r->msg_file.data(), r->msg_file.size(), "msg.%s", r->unique_name.data());
  snprintf(r->addr_file.data(), r->addr_file.size(), "addr.%s", r->unique_name.data());
}

// The sticky bit is the mark that makes the sweep skip the directory.
void mark_kept(const run_state& r) { (void)chmod(r.work_dir.data(), work_dir_mode | S_ISVTX); }

[[noreturn]] void exit_error(const settings& s, const run_state& r, int status)
{
  if (s.keep_files < keep_after_failure) (void)remove_files(r.work_dir.data());
  else mark_kept(r);
  if (s.shows(debug_progress)) diag("exit error code: %d\n", status);
  // _exit runs no atexit handlers and flushes no stdio buffers.
  _exit(status);
}

[[noreturn]] void fail(const settings& s, const run_state& r, int status, const char* fmt, ...)
{
  if (s.shows(debug_progress)) {
    va_list ap;
    va_start(ap, fmt);
    diag_v(fmt, ap);
    va_end(ap);
  }
  exit_error(s, r, status);
}

/*
 * Ends a run: exit_error removes the work directory, or marks it kept when keep_files reaches
 * keep_after_failure, then _exits with the status; fail first writes its line when the progress
 * level shows.
 */
#include "scanner/ending.h"

#include "common/diag.h"
#include "common/remove.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

void mark_kept(const run_state& r) { (void)chmod(r.work_dir.data(), work_dir_mode | S_ISVTX); }

[[noreturn]] void exit_error(const settings& s, const run_state& r, int status)
{
  // A failed removal is ignored: the run ends with status either way.
  if (s.keep_files < keep_after_failure) (void)remove_files(r.work_dir.data());
  else mark_kept(r);
  if (s.shows(debug_progress)) diag("exit error code: %d\n", status);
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

#include "scanner/state.h"

#include "scanner/diag.h"
#include "scanner/remove.h"

#include <unistd.h>

int debug_level;
int keep_files;
int unpack_timeout = unpack_timeout_default;
std::array<char, step_buffer_bytes> step_buffer;
bool archive_check = true;
struct timeval start_time;
std::array<char, unique_name_max> unique_name;
std::array<char, work_dir_max> work_dir;
std::array<char, spool_name_max> msg_file;
std::array<char, spool_name_max> addr_file;

[[noreturn]] void exit_error(int status)
{
  if (keep_files < keep_after_failure) (void)remove_files(work_dir.data());
  if (debug_level >= debug_progress) diag("exit error code: %d\n", status);
  _exit(status);
}

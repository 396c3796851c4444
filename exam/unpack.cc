#include "exam/unpack.h"

#include "common/diag.h"
#include "common/paths.h"
#include "common/spawn.h"
#include "exam/child.h"
#include "exam/state.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <limits>

namespace {

// What a program that could not be started would have exited with.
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
  struct stat msg {};
  if (stat(r.msg_file.data(), &msg) == -1) return -1;
  char arg0[] = "ripmime";
  char arg1[] = "--disable-qmail-bounce";
  char arg2[] = "-i";
  char arg4[] = "-d";
  // posix_spawn takes char* const[]; ripmime only reads them.
  char* argv[] = {arg0,   arg1, arg2, const_cast<char*>(r.msg_file.data()), arg4, const_cast<char*>(r.work_dir.data()),
                  nullptr};
  // Descriptor 1 is still the envelope channel and 2 our log: ripmime's
  // chatter belongs in neither, and both are /dev/null for it. Nor may they
  // be closed: the files it opens for parts would take their numbers, and
  // what it prints would land in a part.
  const child_job job{
      ripmime_path, argv, nullptr, -1, nullptr, ripmime_address_space(static_cast<std::uint64_t>(msg.st_size)), 0,
      limit};
  const child_result done = run_child(job);
  if (done.end == child_end::over_time && s.shows(debug_progress))
    diag("unpacking time limit of %d seconds reached, ripmime stopped\n", s.unpack_timeout);
  if (done.end == child_end::not_started) return exec_failed_status;
  if (done.end != child_end::exited) return -1;
  if (done.status == 0 && work_dir_full(r)) return -1;
  return done.status;
}

std::uint64_t ripmime_address_space(std::uint64_t message_bytes)
{
  const std::uint64_t most =
      (std::numeric_limits<std::uint64_t>::max() - child_address_space_bytes) / ripmime_bytes_per_message_byte;
  if (message_bytes > most) return 0;
  return child_address_space_bytes + message_bytes * ripmime_bytes_per_message_byte;
}

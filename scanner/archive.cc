#include "scanner/archive.h"

#include "common/paths.h"
#include "common/spawn.h"
#include "common/sys.h"
#include "scanner/attach.h"
#include "scanner/container.h"
#include "scanner/diag.h"
#include "scanner/gzip_name.h"
#include "scanner/iso_dir.h"
#include "scanner/tar_dir.h"
#include "scanner/zip_dir.h"
#include "scanner/judge.h"
#include "scanner/listing.h"
#include "scanner/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <span>
#include <utility>

namespace {

// One page for every read of a file or a listing: the first page of the
// buffer all steps share, already touched by the spool.
constexpr std::size_t scratch_bytes = 4096;
static_assert(scratch_bytes <= step_buffer_bytes);

// A minimal environment for the listers: bsdtar drops names it cannot
// convert to the locale's character set, so the C locale would hide every
// non-ASCII name of a zip that declares UTF-8.
// posix_spawn takes the strings as char*, but never writes them.
char* const lister_env[] = {const_cast<char*>("LC_ALL=C.UTF-8"), nullptr};

// Exit statuses of a program that never started: found but not run, and
// not found (a shared library among them).
constexpr int exit_cannot_execute = 126;
constexpr int exit_not_found = 127;

const char* lister_name(archive_lister kind)
{
  if (kind == archive_lister::tnef) return "tnef";
  return kind == archive_lister::sevenzip ? "7zz" : "bsdtar";
}

// A lister that could not do its work is our own fault, not the archive's.
int lister_failed(archive_lister kind, verdict* v)
{
  verdict_defer(v, "%s error\n", lister_name(kind));
  return -1;
}

int lister_timed_out(const examination& e, pid_t pid, archive_lister kind, verdict* v)
{
  end_child_group(pid);
  if (e.s.shows(debug_progress))
    diag("unpacking time limit of %d seconds reached, %s stopped\n", e.s.unpack_timeout, lister_name(kind));
  return lister_failed(kind, v);
}

// Reads the lister's output from out until its end, judging each name.
// 1 on a refusal, 0 at the end, -1 with the child ended when the deadline
// passed or the output could not be read.
int read_listing(const examination& e, int out, pid_t pid, const char* archive, archive_lister kind, verdict* v)
{
  static listing_reader reader;
  const std::span<char, scratch_bytes> chunk(e.r.step_buffer.data(), scratch_bytes);
  listing_start(&reader, kind);
  const candidate member{name_origin::archive_member, &reader.member, archive, nullptr};
  for (;;) {
    // A lister that writes faster than this reads keeps the pipe readable
    // for good, so waiting alone would never see the deadline pass.
    if (deadline_left_ms(e.limit) == 0) return lister_timed_out(e, pid, kind, v);
    if (await_readable(out, e.limit) == -1) {
      if (errno == ETIMEDOUT) return lister_timed_out(e, pid, kind, v);
      end_child_group(pid);
      return lister_failed(kind, v);
    }
    const ssize_t got = read_retry(out, chunk.data(), chunk.size());
    if (got == -1) {
      end_child_group(pid);
      return lister_failed(kind, v);
    }
    if (got == 0) break;
    std::size_t at = 0;
    while (at < static_cast<std::size_t>(got)) {
      at += listing_feed(&reader, chunk.data() + at, static_cast<std::size_t>(got) - at);
      if (reader.member_done && judge_name(e.s, member, v)) {
        end_child_group(pid);
        return 1;
      }
    }
  }
  if (listing_finish(&reader) && judge_name(e.s, member, v)) {
    end_child_group(pid);
    return 1;
  }
  return 0;
}

// Lists the members of the archive open on fd (named archive) with its
// lister, which reads it as its standard input: the name, coming from the
// message, is never parsed as an argument.
int list_archive(const examination& e, const char* archive, int fd, const container_kind& container, verdict* v)
{
  const archive_lister kind = container.lister;
  int out[2];
  if (pipe2(out, O_CLOEXEC) == -1) return lister_failed(kind, v);
  fd_guard out_read(out[0]);
  fd_guard out_write(out[1]);
  // Its complaints would break the one-line-per-event log; "cannot list
  // archive" says enough, and the kept work directory lets it be tried.
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null == -1) return lister_failed(kind, v);
  fd_guard null_guard(null);

  char bsdtar0[] = "bsdtar";
  char tnef0[] = "tnef";
  char list[] = "-t";
  char file[] = "-f";
  char stdin_name[] = "-";
  char* bsdtar_argv[] = {bsdtar0, list, file, stdin_name, nullptr};
  // A checksum error makes tnef list nothing, yet the names are intact and
  // clients show them: checksums are not checked.
  char ignore_checksum[] = "--ignore-checksum";
  char* tnef_argv[] = {tnef0, list, ignore_checksum, nullptr};
  // 7-Zip lists only a file it can seek in, never its standard input as
  // such; /dev/stdin opens the very file. UDF is asked for by name, since a
  // bridge disc would otherwise be listed as its ISO 9660 side.
  char sevenzip0[] = "7zz";
  char sevenzip_list[] = "l";
  char bare[] = "-ba";
  char technical[] = "-slt";
  char udf[] = "-tUDF";
  char dev_stdin[] = "/dev/stdin";
  char* sevenzip_argv[] = {sevenzip0, sevenzip_list, bare, technical, container.udf ? udf : dev_stdin,
                           container.udf ? dev_stdin : nullptr, nullptr};
  const char* path = kind == archive_lister::tnef ? tnef_path : kind == archive_lister::sevenzip ? sevenzip_path : bsdtar_path;
  char** argv = kind == archive_lister::tnef ? tnef_argv : kind == archive_lister::sevenzip ? sevenzip_argv : bsdtar_argv;
  spawn_plan plan{path, argv, {fd, out[1], null}};
  plan.own_group = true;
  plan.envp = lister_env;

  pid_t pid = -1;
  if (spawn_child(plan, &pid) != spawn_outcome::started) return lister_failed(kind, v);
  close(out_write.release()); // its end of file is the lister's end

  const int found = read_listing(e, out[0], pid, archive, kind, v);
  if (found != 0) return found;

  int status;
  if (wait_child_until(pid, e.limit, &status) == -1) {
    if (errno == ETIMEDOUT) return lister_timed_out(e, pid, kind, v);
    end_child_group(pid);
    return lister_failed(kind, v);
  }
  if (!WIFEXITED(status)) return lister_failed(kind, v);
  // 126 and 127 are the loader's and the shell's: the lister did not run
  // (its libraries did not map under an address-space limit, say) and has
  // said nothing of the archive.
  if (WEXITSTATUS(status) == exit_cannot_execute || WEXITSTATUS(status) == exit_not_found) return lister_failed(kind, v);
  if (WEXITSTATUS(status) != 0 && e.s.shows(debug_progress)) diag("cannot list archive %s\n", archive);
  return 0;
}

// Examines one directory entry: 1 on a refusal, 0, or -1 on a deferral.
int read_kind(int fd, off_t size, step_buffer_t& buffer, container_kind* kind)
{
  const ssize_t got = pread_retry(fd, buffer.data(), container_head_bytes, 0);
  if (got == -1) return -1;
  // The tail search may take the whole buffer: the head goes first.
  std::array<unsigned char, container_head_bytes> head;
  std::memcpy(head.data(), buffer.data(), static_cast<std::size_t>(got));
  return container_kind_of(fd, size, head.data(), static_cast<std::size_t>(got), buffer, kind);
}

struct judged {
  const examination& e;
  verdict* v;
  candidate member;
  std::size_t names;
};

// Each in-process view's names go to the judge as they come.
int judge_member(void* context, const dir_member& member, const long_name& name)
{
  judged* j = static_cast<judged*>(context);
  ++j->names;
  j->member.name = &name;
  if (!judge_name(j->e.s, j->member, j->v)) return 0;
  if (j->e.s.shows(debug_progress)) diag("archive member found in the %s\n", member_view_word(member.view));
  return 1;
}

// The in-process readers of the file's directories: 1 on a refusal, 0, or
// -1 on a deferral (the file could not be read). A container none of them
// found a name in, and that no lister is left to list, is one that cannot
// be listed.
int read_directories(const examination& e, const char* archive, int fd, std::uint64_t size,
                     const container_kind& kind, verdict* v)
{
  const dir_file file{fd, 0, size};
  judged j{e, v, {name_origin::archive_member, nullptr, archive, nullptr}, 0};
  const member_sink sink{judge_member, &j};
  using reader = int (*)(const dir_file&, const member_sink&);
  const std::pair<bool, reader> readers[] = {
    {kind.zip, zip_dir_read}, {kind.tar, tar_dir_read}, {kind.iso, iso_dir_read}, {kind.gzip, gzip_name_read}};
  bool any = false;
  for (const auto& [wanted, read] : readers) {
    if (!wanted) continue;
    any = true;
    const int r = read(file, sink);
    if (r == -1) {
      verdict_defer(v, "error reading %s errno: %d\n", archive, errno);
      return -1;
    }
    if (r != 0) return 1;
  }
  if (any && j.names == 0 && kind.lister == archive_lister::none && e.s.shows(debug_progress))
    diag("cannot list archive %s\n", archive);
  return 0;
}

int check_entry(const examination& e, const char* name, verdict* v)
{
  // O_NONBLOCK: a FIFO must not stop the run; O_NOFOLLOW: a link is not
  // something the unpacking wrote.
  const int fd = open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd == -1) {
    if (errno == ELOOP || errno == ENOENT || errno == ENXIO) return 0;
    verdict_defer(v, "error opening %s errno: %d\n", name, errno);
    return -1;
  }
  fd_guard guard(fd);
  struct stat st {};
  container_kind kind{};
  if (fstat(fd, &st) == -1 || (S_ISREG(st.st_mode) && read_kind(fd, st.st_size, e.r.step_buffer, &kind) == -1)) {
    verdict_defer(v, "error reading %s errno: %d\n", name, errno);
    return -1;
  }
  if (!S_ISREG(st.st_mode) || !container_known(kind)) return 0;
  // The directories read here first: they cost no process.
  const int seen = read_directories(e, name, fd, static_cast<std::uint64_t>(st.st_size), kind, v);
  if (seen != 0) return seen;
  if (kind.lister == archive_lister::none) return 0;
  const int found = list_archive(e, name, fd, kind, v);
  end_strays();
  return found;
}

} // namespace

void archive_members(const examination& e, verdict* v)
{
  if (!e.s.archive_check) return;
  walk_work_dir(e.r, v, [&](const char* name) { return check_entry(e, name, v) != 0; });
}

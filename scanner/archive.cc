#include "scanner/archive.h"

#include "common/paths.h"
#include "common/spawn.h"
#include "common/sys.h"
#include "scanner/diag.h"
#include "scanner/mime_decode.h"
#include "scanner/attach.h"
#include "scanner/judge.h"
#include "scanner/state.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>

namespace {

// One page for every read of a file or a listing: the first page of the
// buffer all steps share, already touched by the spool.
constexpr std::size_t scratch_bytes = 4096;
static_assert(scratch_bytes <= step_buffer_bytes);
constexpr off_t iso_magic_offset = 32769; // sector 16's identifier
constexpr std::size_t ustar_magic_offset = 257;

using namespace std::string_view_literals;
// How the formats bsdtar lists begin.
constexpr std::string_view bsdtar_starts[] = {
  "PK\x03\x04"sv,           // zip, and Office and OpenDocument files
  "PK\x05\x06"sv,           // an empty zip
  "7z\xbc\xaf\x27\x1c"sv,   // 7z
  "Rar!\x1a\x07\x00"sv,     // rar 4
  "Rar!\x1a\x07\x01\x00"sv, // rar 5
  "MSCF"sv,                 // cab
  "\x1f\x8b"sv,             // gzip
  "BZh"sv,                  // bzip2
  "\xfd" "7zXZ\0"sv,        // xz
  "\x28\xb5\x2f\xfd"sv,     // zstd
};
constexpr std::string_view tnef_start = "\x78\x9f\x3e\x22"sv; // 0x223E9F78, little-endian
constexpr std::string_view ustar_magic = "ustar"sv;
constexpr std::string_view iso_magic = "CD001"sv;
constexpr std::string_view zip_end_magic = "PK\x05\x06"sv;

bool starts_with(std::string_view bytes, std::string_view magic)
{
  return bytes.size() >= magic.size() && bytes.substr(0, magic.size()) == magic;
}

// Whether the zip end record lies in the file's last zip_end_search_bytes,
// read backwards in pieces that overlap by the record's length less one.
// The pieces take the whole shared buffer, whose pages the declared names'
// reading has touched already: fewer reads, no new faults.
int has_zip_end(int fd, off_t size, step_buffer_t& piece, bool* found)
{
  const off_t lowest = size > static_cast<off_t>(zip_end_search_bytes) ? size - static_cast<off_t>(zip_end_search_bytes) : 0;
  const off_t step = static_cast<off_t>(piece.size() - (zip_end_magic.size() - 1));
  *found = false;
  for (off_t end = size; end > lowest;) {
    const off_t from = end - static_cast<off_t>(piece.size()) > lowest ? end - static_cast<off_t>(piece.size()) : lowest;
    const ssize_t got = pread_retry(fd, piece.data(), static_cast<std::size_t>(end - from), from);
    if (got == -1) return -1;
    if (std::string_view(piece.data(), static_cast<std::size_t>(got)).find(zip_end_magic) != std::string_view::npos) {
      *found = true;
      return 0;
    }
    if (from == lowest) break;
    end -= step;
  }
  return 0;
}

// A minimal environment for the listers: bsdtar drops names it cannot
// convert to the locale's character set, so the C locale would hide every
// non-ASCII name of a zip that declares UTF-8.
char lister_locale[] = "LC_ALL=C.UTF-8";
char* lister_env[] = {lister_locale, nullptr};

const char* lister_name(archive_lister kind) { return kind == archive_lister::tnef ? "tnef" : "bsdtar"; }

// What an escape after a backslash stands for in bsdtar's listing, or -1.
int escaped_byte(char c)
{
  switch (c) {
  case 'a': return '\a';
  case 'b': return '\b';
  case 'f': return '\f';
  case 'n': return '\n';
  case 'r': return '\r';
  case 't': return '\t';
  case 'v': return '\v';
  case '\\': return '\\';
  default: return -1;
  }
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// Escape states of bsdtar's listing: after a backslash, then after one, two
// or three octal digits.
constexpr int after_backslash = 1;
constexpr int octal_digits_max = 3;

// Ends a pending bsdtar escape: whatever it has read so far stands.
void flush_bsdtar_escape(listing_reader* r)
{
  if (r->escape == after_backslash) long_name_add(&r->member, '\\');
  else if (r->escape > after_backslash) long_name_add(&r->member, static_cast<char>(r->code & 0xff));
  r->escape = 0;
}

// One byte of bsdtar's listing; true when it ended a line.
bool bsdtar_byte(listing_reader* r, char c)
{
  if (r->escape == after_backslash) {
    const int b = escaped_byte(c);
    if (b != -1) {
      long_name_add(&r->member, static_cast<char>(b));
      r->escape = 0;
      return false;
    }
    if (is_octal(c)) {
      r->code = static_cast<unsigned>(c - '0');
      r->escape = after_backslash + 1;
      return false;
    }
    flush_bsdtar_escape(r); // not an escape bsdtar writes: the bytes stand
  } else if (r->escape > after_backslash) {
    if (is_octal(c)) {
      r->code = r->code * 8 + static_cast<unsigned>(c - '0');
      if (++r->escape == after_backslash + octal_digits_max) flush_bsdtar_escape(r);
      return false;
    }
    flush_bsdtar_escape(r);
  }
  if (c == '\n') return true;
  if (c == '\\') r->escape = after_backslash;
  else long_name_add(&r->member, c);
  return false;
}

// Percent escapes of tnef's saved name: after '%', then after one hex digit.
constexpr int after_percent = 1;
constexpr int after_hex_digit = 2;

void flush_tnef_escape(listing_reader* r)
{
  for (int i = 0; i < r->escape; ++i) long_name_add(&r->member, r->pending[i]);
  r->escape = 0;
}

// One byte of a name as tnef saves it.
void tnef_name_byte(listing_reader* r, char c)
{
  if (r->escape == after_hex_digit && hex_value(c) != -1) {
    long_name_add(&r->member, static_cast<char>(hex_pair(r->pending[1], c)));
    r->escape = 0;
    return;
  }
  if (r->escape == after_percent && hex_value(c) != -1) {
    r->pending[1] = c;
    r->escape = after_hex_digit;
    return;
  }
  flush_tnef_escape(r);
  if (c == '%') {
    r->pending[0] = c;
    r->escape = after_percent;
    return;
  }
  long_name_add(&r->member, c);
}

// One byte of tnef's listing; true when it ended a line.
bool tnef_byte(listing_reader* r, char c)
{
  if (c == '\n') {
    flush_tnef_escape(r);
    return true;
  }
  if (c == '\t' && r->last[0] == '\t' && r->last[1] == '|') {
    // A later separator means the one before was part of the raw name.
    long_name_clear(&r->member);
    r->escape = 0;
    r->in_member = true;
  } else if (r->in_member) {
    tnef_name_byte(r, c);
  }
  r->last[0] = r->last[1];
  r->last[1] = c;
  return false;
}

// A line has ended: whether it named a member.
bool line_done(listing_reader* r)
{
  if (r->kind == archive_lister::bsdtar) flush_bsdtar_escape(r);
  else flush_tnef_escape(r);
  const bool named = r->member.length > 0 && (r->kind == archive_lister::bsdtar || r->in_member);
  r->in_member = false;
  r->last[0] = r->last[1] = '\0';
  return named;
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
int list_archive(const examination& e, const char* archive, int fd, archive_lister kind, verdict* v)
{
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
  char* tnef_argv[] = {tnef0, list, nullptr};
  const bool tnef = kind == archive_lister::tnef;
  spawn_plan plan{tnef ? tnef_path : bsdtar_path, tnef ? tnef_argv : bsdtar_argv, {fd, out[1], null}};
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
  if (WEXITSTATUS(status) != 0 && e.s.shows(debug_progress)) diag("cannot list archive %s\n", archive);
  return 0;
}

// Examines one directory entry: 1 on a refusal, 0, or -1 on a deferral.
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
  archive_lister kind = archive_lister::none;
  if (fstat(fd, &st) == -1 || (S_ISREG(st.st_mode) && archive_kind(fd, st.st_size, e.r.step_buffer, &kind) == -1)) {
    verdict_defer(v, "error reading %s errno: %d\n", name, errno);
    return -1;
  }
  if (kind == archive_lister::none) return 0;
  return list_archive(e, name, fd, kind, v);
}

} // namespace

int archive_kind(int fd, off_t size, step_buffer_t& buffer, archive_lister* kind)
{
  *kind = archive_lister::none;
  const ssize_t got = pread_retry(fd, buffer.data(), archive_head_bytes, 0);
  if (got == -1) return -1;
  const std::string_view start(buffer.data(), static_cast<std::size_t>(got));
  if (starts_with(start, tnef_start)) {
    *kind = archive_lister::tnef;
    return 0;
  }
  for (std::string_view magic : bsdtar_starts) {
    if (starts_with(start, magic)) {
      *kind = archive_lister::bsdtar;
      return 0;
    }
  }
  if (start.size() > ustar_magic_offset && starts_with(start.substr(ustar_magic_offset), ustar_magic)) {
    *kind = archive_lister::bsdtar;
    return 0;
  }
  // The text parts of a message are small: what the start already holds is
  // not read again.
  if (size <= static_cast<off_t>(start.size())) {
    if (start.find(zip_end_magic) != std::string_view::npos) *kind = archive_lister::bsdtar;
    return 0;
  }
  if (size >= iso_magic_offset + static_cast<off_t>(iso_magic.size())) {
    std::array<char, iso_magic.size()> iso {};
    const ssize_t iso_got = pread_retry(fd, iso.data(), iso.size(), iso_magic_offset);
    if (iso_got == -1) return -1;
    if (std::string_view(iso.data(), static_cast<std::size_t>(iso_got)) == iso_magic) {
      *kind = archive_lister::bsdtar;
      return 0;
    }
  }
  bool zip_end = false;
  if (has_zip_end(fd, size, buffer, &zip_end) == -1) return -1;
  if (zip_end) *kind = archive_lister::bsdtar;
  return 0;
}

void listing_start(listing_reader* r, archive_lister kind)
{
  r->kind = kind;
  r->member_done = false;
  r->in_member = false;
  r->escape = 0;
  r->code = 0;
  r->last[0] = r->last[1] = '\0';
  long_name_clear(&r->member);
}

std::size_t listing_feed(listing_reader* r, const char* bytes, std::size_t len)
{
  if (r->member_done) {
    long_name_clear(&r->member);
    r->member_done = false;
  }
  for (std::size_t i = 0; i < len; ++i) {
    const bool line_end = r->kind == archive_lister::tnef ? tnef_byte(r, bytes[i]) : bsdtar_byte(r, bytes[i]);
    if (!line_end) continue;
    if (line_done(r)) {
      r->member_done = true;
      return i + 1;
    }
    long_name_clear(&r->member);
  }
  return len;
}

bool listing_finish(listing_reader* r)
{
  if (r->member_done) {
    long_name_clear(&r->member);
    r->member_done = false;
  }
  return line_done(r);
}

void archive_members(const examination& e, verdict* v)
{
  if (!e.s.archive_check) return;
  walk_work_dir(e.r, v, [&](const char* name) { return check_entry(e, name, v) != 0; });
}

#include "ctlbuild/ctlbuild.h"

#include "common/lowercase.h"
#include "common/sys.h"
#include "ctlbuild/cdb_make.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The longest name is the temporary one, with a pid of up to ten digits.
static_assert(sizeof(control_dir) + sizeof("/ql.cdb.tmp.") + 10 <= path_max,
              "control directory too long for the path buffers");

std::array<char, path_max> text_path;
std::array<char, path_max> cdb_path;
std::array<char, path_max> temp_path;
std::array<char, line_max> line;
std::array<char, text_buffer_bytes> text_buffer;
cdb_make writer;

// Messages and paths are joined from pieces and written straight to
// descriptor 1, and the table is read with read(2): the printf machinery
// alone costs about a third of a megabyte of resident memory and the rest of
// stdio another hundred kilobytes, more than the program's own fixed needs.
void say(std::initializer_list<const char*> pieces)
{
  for (const char* p : pieces) (void)write_all(1, p, std::strlen(p));
}

// The text table, read in blocks of text_buffer_bytes.
struct text_reader {
  int fd = -1;
  std::size_t pos = 0;
  std::size_t len = 0;
  bool failed = false;
};

text_reader table_in;

// fgets's contract: the next size - 1 bytes at most, up to and including a
// newline, NUL-terminated. false at the end of the input, and on a read
// error, which then sets table_in.failed.
bool read_piece(char* out, std::size_t size)
{
  std::size_t n = 0;
  while (n + 1 < size) {
    if (table_in.pos == table_in.len) {
      const ssize_t r = read_retry(table_in.fd, text_buffer.data(), text_buffer.size());
      if (r == -1) table_in.failed = true;
      if (r <= 0) break;
      table_in.pos = 0;
      table_in.len = static_cast<std::size_t>(r);
    }
    const char* from = text_buffer.data() + table_in.pos;
    std::size_t take = table_in.len - table_in.pos;
    if (take > size - 1 - n) take = size - 1 - n;
    const void* newline = std::memchr(from, '\n', take);
    if (newline) take = static_cast<std::size_t>(static_cast<const char*>(newline) - from) + 1;
    std::memcpy(out + n, from, take);
    n += take;
    table_in.pos += take;
    if (newline) break;
  }
  out[n] = '\0';
  return n > 0 && !table_in.failed;
}

void compose(std::array<char, path_max>& out, std::initializer_list<const char*> pieces)
{
  std::size_t len = 0;
  for (const char* p : pieces)
    for (; *p && len + 1 < out.size(); ++p) out[len++] = *p;
  out[len] = '\0';
}

void print_usage()
{
  say({"usage: no options\n", "builds ", control_dir, "/qelcontrol.cdb from ", control_dir, "/qelcontrol\n"});
}

using record = control_record;

} // namespace

int parse_line(char* text, control_record* r)
{
  static char empty[] = "";
  if (text[0] == ':') {
    r->key = empty;
    char* v = std::strtok(text + 1, "\r\n");
    r->value = v ? v : empty;
    return 0;
  }
  char* k = std::strtok(text, ":\n\t\r #");
  if (k == nullptr) return -1;
  char* v = std::strtok(nullptr, "\r\n");
  r->key = k;
  r->value = v ? v : empty;
  lowercase(r->key);
  lowercase(r->value);
  return 0;
}

namespace {

// Puts one record; prints the message of a failure.
int add_record(const record& r)
{
  auto klen = static_cast<uint32_t>(std::strlen(r.key));
  auto vlen = static_cast<uint32_t>(std::strlen(r.value));
  if (cdb_make_addbegin(&writer, klen, vlen) == -1) {
    // The stray parenthesis stays: scripts and log filters may match the text.
    say({"error on cdb_make_addbegin)\n"});
    return -1;
  }
  uint32_t hash = cdb_hash_start;
  for (uint32_t i = 0; i < klen; ++i) {
    if (buffer_PUTC(&writer.out, r.key[i]) == -1) {
      say({"error in buffer_PUTC\n"});
      return -1;
    }
    hash = hash_step(hash, static_cast<unsigned char>(r.key[i]));
  }
  for (uint32_t i = 0; i < vlen; ++i)
    if (buffer_PUTC(&writer.out, r.value[i]) == -1) {
      say({"error in buffer_PUTC\n"});
      return -1;
    }
  if (cdb_make_addend(&writer, klen, vlen, hash) == -1) {
    say({"error in cdb_make_addend\n"});
    return -1;
  }
  return 0;
}

} // namespace

void check_command_line(int argc, char** argv)
{
  // The process id in decimal, written from its last digit backwards.
  std::array<char, 12> pid_text{};
  char* digits = pid_text.data() + pid_text.size() - 1;
  auto n = static_cast<unsigned long>(getpid());
  do {
    *--digits = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  compose(text_path, {control_dir, "/qelcontrol"});
  compose(cdb_path, {control_dir, "/qelcontrol.cdb"});
  compose(temp_path, {control_dir, "/ql.cdb.tmp.", digits});
  // "+": glibc would otherwise permute and find options after an operand.
  if (getopt(argc, argv, "+g") != -1) {
    print_usage();
    _exit(exit_usage);
  }
}

int build_cdb()
{
  table_in.fd = open(text_path.data(), O_RDONLY | O_CLOEXEC);
  if (table_in.fd == -1) {
    say({"Not building qelcontrol.cdb file. No ", control_dir, "/qelcontrol text file\n"});
    return -1;
  }
  // Where another account can write the control directory, a link planted
  // under the next pid's name must not make us overwrite its target.
  int fd = open(temp_path.data(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd == -1) {
    say({"error on open tmp file\n"});
    return -1;
  }
  if (cdb_make_start(&writer, fd) == -1) {
    say({"error on cdb_make_start\n"});
    return -1;
  }
  while (read_piece(line.data(), line.size())) {
    record r;
    if (parse_line(line.data(), &r) == -1) continue;
    if (add_record(r) == -1) return -1;
  }
  // A read error must not pass for the end of the table: that would put a
  // truncated database in place of a good one.
  if (table_in.failed) {
    say({"error on read of text file\n"});
    return -1;
  }
  if (cdb_make_finish(&writer) == -1) {
    say({"error in cdb_make_finish\n"});
    return -1;
  }
  close(table_in.fd);
  // Readers of other users must be able to open the new database the moment
  // it replaces the old one, not only after the chmod that follows.
  (void)fchmod(fd, 0644);
  // Only a database known to be on disk may replace the old one.
  if (fsync(fd) == -1) {
    say({"error on fsync of tmp file\n"});
    return -1;
  }
  if (close(fd) == -1) {
    say({"error on close of tmp file\n"});
    return -1;
  }
  if (std::rename(temp_path.data(), cdb_path.data()) == -1) {
    say({"error: could not rename ", temp_path.data(), " to ", cdb_path.data(), "\n"});
    return -1;
  }
  chmod(cdb_path.data(), 0644);
  say({"quelmar cdb file built. ", control_dir, "/qelcontrol.cdb\n"});
  return 0;
}

void ctlbuild_main(int argc, char** argv)
{
  check_command_line(argc, argv);
  // Nothing is buffered in stdio, so no exit handler has anything to do.
  _exit(build_cdb() == 0 ? exit_built : exit_failed);
}

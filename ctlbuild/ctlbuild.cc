#include "ctlbuild/ctlbuild.h"

#include "common/lowercase.h"
#include "ctlbuild/cdb_make.h"

#include <array>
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

// Messages and paths are joined from pieces instead of formatted: the
// printf machinery alone costs about a third of a megabyte of resident
// memory, more than the rest of the program's fixed needs together.
void say(std::initializer_list<const char*> pieces)
{
  for (const char* p : pieces) std::fputs(p, stdout);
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
  say({"usage: no options\n", "builds ", control_dir, "/qelcontrol.cdb from ", control_dir,
       "/qelcontrol\n"});
}

using record = control_record;

}  // namespace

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
    std::puts("error on cdb_make_addbegin)");
    return -1;
  }
  uint32_t hash = cdb_hash_start;
  for (uint32_t i = 0; i < klen; ++i) {
    if (buffer_PUTC(&writer.out, r.key[i]) == -1) {
      std::puts("error in buffer_PUTC");
      return -1;
    }
    hash = hash_step(hash, static_cast<unsigned char>(r.key[i]));
  }
  for (uint32_t i = 0; i < vlen; ++i)
    if (buffer_PUTC(&writer.out, r.value[i]) == -1) {
      std::puts("error in buffer_PUTC");
      return -1;
    }
  if (cdb_make_addend(&writer, klen, vlen, hash) == -1) {
    std::puts("error in cdb_make_addend");
    return -1;
  }
  return 0;
}

}  // namespace

void check_command_line(int argc, char** argv)
{
  std::array<char, 12> pid_text;
  char* p = pid_text.data() + pid_text.size() - 1;
  *p = '\0';
  for (auto n = static_cast<unsigned long>(getpid()); p == pid_text.data() + pid_text.size() - 1 || n; n /= 10)
    *--p = static_cast<char>('0' + n % 10);
  compose(text_path, {control_dir, "/qelcontrol"});
  compose(cdb_path, {control_dir, "/qelcontrol.cdb"});
  compose(temp_path, {control_dir, "/ql.cdb.tmp.", p});
  // "+": glibc would otherwise permute and find options after an operand.
  if (getopt(argc, argv, "+g") != -1) {
    print_usage();
    std::exit(exit_usage);
  }
}

int build_cdb()
{
  FILE* text = std::fopen(text_path.data(), "r");
  if (text == nullptr) {
    say({"Not building qelcontrol.cdb file. No ", control_dir, "/qelcontrol text file\n"});
    return -1;
  }
  // stdio would read in pieces of the file system's block size, often 4096:
  // a table of millions of lines then costs twice the system calls.
  std::setvbuf(text, text_buffer.data(), _IOFBF, text_buffer.size());
  int fd = open(temp_path.data(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd == -1) {
    std::puts("error on open tmp file");
    return -1;
  }
  if (cdb_make_start(&writer, fd) == -1) {
    std::puts("error on cdb_make_start");
    return -1;
  }
  while (std::fgets(line.data(), static_cast<int>(line.size()), text)) {
    record r;
    if (parse_line(line.data(), &r) == -1) continue;
    if (add_record(r) == -1) return -1;
  }
  // A read error must not pass for the end of the table: that would put a
  // truncated database in place of a good one.
  if (std::ferror(text)) {
    std::puts("error on read of text file");
    return -1;
  }
  if (cdb_make_finish(&writer) == -1) {
    std::puts("error in cdb_make_finish");
    return -1;
  }
  std::fclose(text);
  // Readers of other users must be able to open the new database the moment
  // it replaces the old one, not only after the chmod that follows.
  (void)fchmod(fd, 0644);
  // Only a database known to be on disk may replace the old one.
  if (fsync(fd) == -1) {
    std::puts("error on fsync of tmp file");
    return -1;
  }
  if (close(fd) == -1) {
    std::puts("error on close of tmp file");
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
  std::exit(build_cdb() == 0 ? exit_built : exit_failed);
}

#include "ctlbuild/ctlbuild.h"

#include "common/lowercase.h"
#include "common/sys.h"
#include "ctlbuild/cdb_make.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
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
// One byte more than a block: a piece without its newline (cut off by the
// length limit or by the end of the file) is ended with a NUL in place.
std::array<char, text_buffer_bytes + 1> text_buffer;
cdb_make writer;

// Messages and paths are joined from pieces and written straight to
// descriptor 1, and the table is read with read(2): the printf machinery
// alone costs about a third of a megabyte of resident memory and the rest of
// stdio another hundred kilobytes, more than the program's own fixed needs.
void say(std::initializer_list<const char*> pieces)
{
  for (const char* p : pieces) (void)write_all(1, p, std::strlen(p));
}

// The text table: the unread bytes of the block are text_buffer[pos, len).
struct text_reader {
  int fd = -1;
  std::size_t pos = 0;
  std::size_t len = 0;
  bool at_end = false;
  bool failed = false;
};

text_reader table_in;

// The next piece, by fgets's contract with a buffer of line_max: at most
// line_max - 1 bytes, up to and including a newline. It stays in the block
// until the next call. false at the end of the input, and on a read error,
// which then sets table_in.failed.
bool next_piece(char** piece, std::size_t* len)
{
  for (;;) {
    char* from = text_buffer.data() + table_in.pos;
    const std::size_t have = table_in.len - table_in.pos;
    const std::size_t most = have < line_max - 1 ? have : line_max - 1;
    const void* newline = std::memchr(from, '\n', most);
    if (newline != nullptr || have >= line_max - 1 || (table_in.at_end && have > 0)) {
      *piece = from;
      *len = newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - from) + 1 : most;
      table_in.pos += *len;
      return true;
    }
    if (table_in.at_end) return false;
    // The cut piece moves to the start, and the block is filled behind it.
    std::memmove(text_buffer.data(), from, have);
    table_in.pos = 0;
    table_in.len = have;
    const ssize_t r = read_retry(table_in.fd, text_buffer.data() + have, text_buffer_bytes - have);
    if (r == -1) {
      table_in.failed = true;
      return false;
    }
    if (r == 0) table_in.at_end = true;
    table_in.len += static_cast<std::size_t>(r);
  }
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

// The bytes the grammar tells apart. A newline is always a piece's last byte,
// so it ends the piece as a NUL does.
constexpr unsigned char word_end = 1;  // colon, space, tab, number sign, CR
constexpr unsigned char value_end = 2; // CR, also skipped before a value
constexpr unsigned char piece_end = 4; // LF, NUL

constexpr std::array<unsigned char, 256> byte_classes = [] {
  std::array<unsigned char, 256> t{};
  for (unsigned char c : {':', ' ', '\t', '#'}) t[c] = word_end;
  t['\r'] = word_end | value_end;
  t['\n'] = piece_end;
  t['\0'] = piece_end;
  return t;
}();

inline unsigned char class_of(char c) { return byte_classes[static_cast<unsigned char>(c)]; }

} // namespace

int compile_piece(const char* piece, char* out, control_record* r)
{
  std::size_t at = 0;
  uint32_t k = 0;
  uint32_t hash = cdb_hash_start;
  const bool colon_line = piece[0] == ':';
  if (colon_line) {
    at = 1;
  } else {
    while (class_of(piece[at]) & word_end) ++at;
    if (class_of(piece[at]) & piece_end) return -1;
    // Lowercased, hashed and copied in one pass: this loop sees every byte
    // of every key.
    for (; class_of(piece[at]) == 0; ++at, ++k) {
      const char c = lowercase_byte(piece[at]);
      out[k] = c;
      hash = hash_step(hash, static_cast<unsigned char>(c));
    }
    // The one separator that ended the key; at the piece's end there is no
    // value.
    if (!(class_of(piece[at]) & piece_end)) ++at;
  }
  while (piece[at] == '\r') ++at;
  uint32_t v = 0;
  char* value = out + k;
  if (colon_line)
    for (; !(class_of(piece[at]) & (value_end | piece_end)); ++at) value[v++] = piece[at];
  else
    for (; !(class_of(piece[at]) & (value_end | piece_end)); ++at) value[v++] = lowercase_byte(piece[at]);
  r->key_len = k;
  r->value_len = v;
  r->hash = hash;
  return 0;
}

namespace {

// Puts the record of one piece, if it has one; prints the message of a
// failure. Mostly the record is compiled straight into the writer's output
// area; where the area lacks the room, it is compiled in place and staged as
// separate puts, which write the area at the same points as a put per byte.
int add_piece(char* piece, std::size_t len)
{
  const bool cut = piece[len - 1] != '\n';
  const char after = piece[len];
  if (cut) piece[len] = '\0';
  char* room = cdb_make_room(&writer, static_cast<uint32_t>(len));
  control_record r{};
  const int found = compile_piece(piece, room ? room : piece, &r);
  if (cut) piece[len] = after;
  if (found == -1) return 0;
  if (room) {
    cdb_make_add_composed(&writer, r.key_len, r.value_len);
  } else {
    if (cdb_make_addbegin(&writer, r.key_len, r.value_len) == -1) {
      // The stray parenthesis stays: scripts and log filters may match the text.
      say({"error on cdb_make_addbegin)\n"});
      return -1;
    }
    if (buffer_stage(&writer.out, piece, r.key_len) == -1 ||
        buffer_stage(&writer.out, piece + r.key_len, r.value_len) == -1) {
      say({"error in buffer_PUTC\n"});
      return -1;
    }
  }
  if (cdb_make_addend(&writer, r.key_len, r.value_len, r.hash) == -1) {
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
  char* piece = nullptr;
  std::size_t len = 0;
  while (next_piece(&piece, &len))
    if (add_piece(piece, len) == -1) return -1;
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

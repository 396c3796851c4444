// The attachment list read from its file, as every scanner run reads it at
// start-up. Checked against a model of the file's rules: lines cut into
// pieces, the first token of each, the entry and list limits, lowercasing.
#include "common/paths.h"
#include "exam/attach.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Printing the reason and aborting makes the fuzzer record any mismatch with the loader as a
// crash.
[[noreturn]] void fail(const char* what)
{
  std::fprintf(stderr, "fuzz_attach_list: %s\n", what);
  std::abort();
}

// These five bytes (space, colon, tab, LF, CR) are the only separators the model knows, and no
// entry may contain one.
bool is_delimiter(char c) { return c == ' ' || c == ':' || c == '\t' || c == '\n' || c == '\r'; }

// A NUL ends a piece for the token search, as it ends a C string.
void model_piece(const std::string& piece, std::vector<std::string>& out)
{
  // The token search stops at the first NUL. For example, "ab\0cd" gives only "ab".
  std::size_t end = piece.find('\0');
  if (end == std::string::npos) end = piece.size();
  std::size_t i = 0;
  while (i < end && is_delimiter(piece[i])) ++i;
  std::size_t start = i;
  while (i < end && !is_delimiter(piece[i])) ++i;
  // A piece made only of delimiters adds no entry, so it does not count against attach_list_max.
  if (i == start) return;
  // Only the first token is kept, cut to attach_entry_max bytes. For example, ":FOO bar" gives
  // "foo".
  std::string token = piece.substr(start, i - start < attach_entry_max ? i - start : attach_entry_max);
  for (char& c : token)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  out.push_back(token);
}

std::vector<std::string> model(const std::uint8_t* data, std::size_t size)
{
  std::vector<std::string> out;
  std::string piece;
  // Once the list is full, the rest of the input is ignored.
  for (std::size_t k = 0; k < size && out.size() < attach_list_max; ++k) {
    const char c = static_cast<char>(data[k]);
    if (c == '\n') {
      model_piece(piece, out);
      piece.clear();
      continue;
    }
    piece += c;
    // A line that reaches attach_piece_max bytes is cut there. Each cut piece gives its own first
    // token, so one long line can yield several entries.
    if (piece.size() == attach_piece_max) {
      model_piece(piece, out);
      piece.clear();
    }
  }
  // A last piece that has no newline still counts, if the list has room.
  if (!piece.empty() && out.size() < attach_list_max) model_piece(piece, out);
  return out;
}

// These objects persist across inputs: the path is built once and the list is reused.
std::string list_path;
attach_list list;
step_buffer_t buffer;

void make_dirs(const std::string& path)
{
  // The search starts at index 1, so a leading '/' is never made on its own. For "/a/b", mkdir is
  // called on "/a" and then on the whole path. An existing directory is not an error.
  for (std::size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
    if (mkdir(path.substr(0, at).c_str(), 0755) == -1 && errno != EEXIST) fail("mkdir");
    if (at == std::string::npos) break;
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  if (list_path.empty()) {
    make_dirs(control_dir);
    list_path = std::string(control_dir) + "/qlattach";
  }
  // O_TRUNC keeps the previous input's bytes from outliving a shorter input.
  int fd = open(list_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd == -1) fail("open qlattach");
  if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) fail("write qlattach");
  close(fd);

  load_attach_list(&list, buffer);

  const std::vector<std::string> want = model(data, size);
  if (list.count > attach_list_max) fail("more entries than the list holds");
  if (list.count != want.size()) fail("entry count differs from the model");
  // All slots are checked, not just the counted ones. Because `list` is reused, a leftover entry
  // from an earlier, longer list would otherwise go unseen.
  for (std::size_t k = 0; k < attach_list_max; ++k) {
    const auto& slot = list.entries[k];
    // Bounding memchr by the slot size turns a slot without a NUL into a reported failure rather
    // than a read past the slot.
    const char* nul = static_cast<const char*>(std::memchr(slot.data(), '\0', slot.size()));
    if (nul == nullptr) fail("entry not terminated within its slot");
    const std::size_t len = static_cast<std::size_t>(nul - slot.data());
    if (k >= list.count) {
      if (len != 0) fail("slot beyond the count not empty");
      continue;
    }
    if (len == 0 || len > attach_entry_max) fail("entry length out of bounds");
    for (std::size_t i = 0; i < len; ++i)
      if (is_delimiter(slot[i]) || (slot[i] >= 'A' && slot[i] <= 'Z')) fail("delimiter or capital in an entry");
    // The slot is compared as a C string, up to its NUL.
    if (want[k] != slot.data()) fail("entry differs from the model");
  }
  return 0;
}

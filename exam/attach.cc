#include "exam/attach.h"

#include "common/diag.h"
#include "common/lowercase.h"
#include "common/paths.h"
#include "common/sys.h"
#include "exam/state.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr char list_file_pattern[] = "%s/qlattach";
constexpr std::size_t read_chunk_bytes = 4096;

bool is_delimiter(char c) { return c == ' ' || c == ':' || c == '\t' || c == '\n' || c == '\r'; }

} // namespace

bool is_spool_file(const run_state& r, const char* name)
{
  return std::strcmp(name, r.msg_file.data()) == 0 || std::strcmp(name, r.addr_file.data()) == 0 ||
         (r.children_dir[0] != '\0' && std::strcmp(name, r.children_dir.data()) == 0);
}

void attach_list_clear(attach_list* list)
{
  // Slots from count on are always empty (static storage starts zeroed):
  // clearing all 100 would touch 10 kB on every message.
  for (std::size_t k = 0; k < list->count; ++k) list->entries[k].fill('\0');
  list->count = 0;
}

namespace {

// The first token of a line piece: its length, and where it starts.
std::size_t first_token(const char* piece, std::size_t len, std::size_t* start)
{
  if (len > attach_piece_max) len = attach_piece_max;
  std::size_t i = 0;
  while (i < len && piece[i] != '\0' && is_delimiter(piece[i])) ++i;
  *start = i;
  while (i < len && piece[i] != '\0' && !is_delimiter(piece[i])) ++i;
  return i - *start;
}

} // namespace

int attach_list_add_line(attach_list* list, const char* piece, std::size_t len)
{
  if (list->count >= attach_list_max) return 0;
  std::size_t start = 0;
  std::size_t token = first_token(piece, len, &start);
  if (token == 0) return 0;
  if (token > attach_entry_max) token = attach_entry_max;
  auto& slot = list->entries[list->count];
  std::memcpy(slot.data(), piece + start, token);
  slot[token] = '\0';
  lowercase(slot.data());
  ++list->count;
  return 1;
}

void load_attach_list(attach_list* list, step_buffer_t& buffer, bool tell)
{
  std::array<char, sizeof(control_dir) + sizeof("/qlattach")> path;
  std::snprintf(path.data(), path.size(), list_file_pattern, control_dir);
  (void)load_attach_list_from(list, buffer, path.data(), tell);
}

int load_attach_list_from(attach_list* list, step_buffer_t& buffer, const char* path, bool tell)
{
  attach_list_clear(list);

  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd == -1) return -1;
  fd_guard guard(fd);

  static_assert(read_chunk_bytes + attach_piece_max <= step_buffer_bytes);
  const char* const chunk = buffer.data();
  char* const piece = buffer.data() + read_chunk_bytes;
  std::size_t piece_len = 0;
  bool ignored = false;
  // Both ways a list says something other than its author meant are told
  // at level 1: entries past the limit, and a line meant as a comment.
  const auto add = [&]() {
    std::size_t start = 0;
    if (list->count == attach_list_max) ignored = first_token(piece, piece_len, &start) > 0;
    else if (attach_list_add_line(list, piece, piece_len) == 1 && list->entries[list->count - 1][0] == '#' && tell)
      diag("qlattach entry %s is an ending: # starts no comment\n", list->entries[list->count - 1].data());
    piece_len = 0;
  };
  for (;;) {
    ssize_t got = read_retry(fd, buffer.data(), read_chunk_bytes);
    if (got <= 0) break; // end of file; on a read error the entries so far stand
    for (ssize_t k = 0; k < got && !ignored; ++k) {
      char c = chunk[static_cast<std::size_t>(k)];
      if (c == '\n') {
        add();
        continue;
      }
      piece[piece_len++] = c;
      if (piece_len == attach_piece_max) add();
    }
    if (ignored) break;
  }
  if (!ignored && piece_len > 0) add();
  if (ignored && tell) diag("qlattach holds more than %zu entries: the rest are ignored\n", attach_list_max);
  return 0;
}

/*
 * Keeps the list of forbidden name endings and compares names against it. load_attach_list_from
 * fills fixed global slots, one lowercased token per line of the list file, and attach_match and
 * check_attach test every slot as a suffix of a name's given form and of its Windows-saved form.
 * long_name takes a name a byte at a time and keeps its head, a window of its tail and a window of
 * its saved form, so a listed member of any length can be compared and shown without being held
 * whole. check_attach walks the current directory and leaves the first matching name in
 * attach_name.
 */
#include "scanner/attach.h"

#include "common/lowercase.h"
#include "common/paths.h"
#include "common/sys.h"
#include "scanner/diag.h"
#include "scanner/state.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

// The name that matched, NUL-terminated; check_attach empties it before each walk.
std::array<char, attach_name_max + 1> attach_name;
// One lowercased ending per slot, with room for its NUL; the first attach_count slots are in use.
std::array<std::array<char, attach_entry_max + 1>, attach_list_max> attach_list;
std::size_t attach_count;

namespace {

constexpr char list_file_pattern[] = "%s/qlattach";
constexpr std::size_t read_chunk_bytes = 4096;

// These bytes separate the one token a line gives; any words after the first are dropped.
bool is_delimiter(char c)
{
  return c == ' ' || c == ':' || c == '\t' || c == '\n' || c == '\r';
}

// The bytes Windows drops from the end of a name.
bool is_trailing(char c) { return c == '.' || c == ' '; }

// Windows drops trailing dots and blanks when it saves a file, so
// "a.EXE." lands on the recipient's disk as a.EXE: its length without them.
std::size_t saved_length(const char* name, std::size_t n)
{
  while (n > 0 && is_trailing(name[n - 1])) --n;
  // For "a.EXE. ." this gives 5, the length of a.EXE.
  return n;
}

bool ends_with(std::string_view name, std::string_view ending)
{
  return name.size() >= ending.size() && name.substr(name.size() - ending.size()) == ending;
}

// Appends to a window that keeps at least the last long_name_tail bytes:
// when it is full, its older half goes, so each byte moves once at most.
void window_add(std::array<char, 2 * long_name_tail>& w, std::size_t& used, char c)
{
  // When the window is full its newer half moves to the front and used drops to long_name_tail:
  // with long_name_tail 4, a full abcdefgh plus i becomes efghi.
  if (used == w.size()) {
    std::memmove(w.data(), w.data() + long_name_tail, long_name_tail);
    used = long_name_tail;
  }
  w[used++] = c;
}

} // namespace

// Keeps the two spool files from being judged as attachment names.
bool is_spool_file(const char* name)
{
  return std::strcmp(name, msg_file.data()) == 0 || std::strcmp(name, addr_file.data()) == 0;
}

void attach_list_clear()
{
  // Slots from attach_count on are always empty (static storage starts
  // zeroed): clearing all 100 would touch 10 kB on every message.
  for (std::size_t k = 0; k < attach_count; ++k) attach_list[k].fill('\0');
  attach_count = 0;
}

// Takes the first token of at most attach_piece_max bytes, stopping at a NUL, cuts it to
// attach_entry_max and stores it lowercased: "  .EXE  # x" stores .exe. Returns 1 when a slot was
// filled and 0 when the list is full or the line is blank.
int attach_list_add_line(const char* piece, std::size_t len)
{
  if (attach_count >= attach_list_max) return 0;
  if (len > attach_piece_max) len = attach_piece_max;
  std::size_t i = 0;
  while (i < len && piece[i] != '\0' && is_delimiter(piece[i])) ++i;
  std::size_t start = i;
  while (i < len && piece[i] != '\0' && !is_delimiter(piece[i])) ++i;
  std::size_t token = i - start;
  if (token == 0) return 0;
  if (token > attach_entry_max) token = attach_entry_max;
  auto& slot = attach_list[attach_count];
  std::memcpy(slot.data(), piece + start, token);
  slot[token] = '\0';
  lowercase(slot.data());
  ++attach_count;
  return 1;
}

void load_attach_list()
{
  std::array<char, sizeof(control_dir) + sizeof("/qlattach")> path;
  // A list that cannot be opened leaves the list empty, since load_attach_list_from clears it
  // before it opens the file.
  std::snprintf(path.data(), path.size(), list_file_pattern, control_dir);
  (void)load_attach_list_from(path.data());
}

// Clears first, so a failed open returns -1 with an empty list.
int load_attach_list_from(const char* path)
{
  attach_list_clear();

  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd == -1) return -1;
  fd_guard guard(fd);

  static_assert(read_chunk_bytes <= step_buffer_bytes);
  // chunk points into the shared step buffer that read_retry fills.
  const char* const chunk = step_buffer.data();
  // Holds the bytes of one line; a line longer than attach_piece_max is cut into pieces, each
  // added as a line of its own, so a long line can give several entries.
  static std::array<char, attach_piece_max> piece;
  std::size_t piece_len = 0;
  for (;;) {
    ssize_t got = read_retry(fd, step_buffer.data(), read_chunk_bytes);
    if (got <= 0) break; // end of file; on a read error the entries so far stand
    for (ssize_t k = 0; k < got; ++k) {
      char c = chunk[static_cast<std::size_t>(k)];
      if (c == '\n') {
        attach_list_add_line(piece.data(), piece_len);
        piece_len = 0;
        continue;
      }
      piece[piece_len++] = c;
      if (piece_len == piece.size()) {
        attach_list_add_line(piece.data(), piece_len);
        piece_len = 0;
      }
    }
    // Stops reading once every slot is taken; attach_list_add_line would refuse the lines left.
    if (attach_count >= attach_list_max) return 0;
  }
  // A last line without a line feed.
  if (piece_len > 0) attach_list_add_line(piece.data(), piece_len);
  return 0;
}

// ".exe" matches "a.exe." through its saved form, since the given form ends in a dot.
bool attach_entry_matches(const name_ends& name, std::size_t k)
{
  const std::string_view ending(attach_list[k].data());
  return ends_with(name.as_given, ending) || ends_with(name.as_saved, ending);
}

// The index of the first matching entry, or -1.
int attach_match(const name_ends& name)
{
  for (std::size_t k = 0; k < attach_count; ++k)
    if (attach_entry_matches(name, k)) return static_cast<int>(k);
  return -1;
}

void long_name_clear(long_name* n)
{
  n->length = 0;
  n->run = 0;
  n->tail_used = 0;
  n->kept_used = 0;
}

// Each byte is lowercased and counted; the first long_name_head go to head, and every byte goes to
// tail. Dots and blanks wait as a run and join kept, the window of the saved form, only when a
// later byte shows they were not trailing. Adding "a. b": a goes to kept at once, the dot and
// blank raise run to 2, and b copies ". b" after it.
void long_name_add(long_name* n, char c)
{
  c = lowercase_byte(c);
  if (n->length < long_name_head) n->head[n->length] = c;
  ++n->length;
  window_add(n->tail, n->tail_used, c);
  if (is_trailing(c)) {
    ++n->run;
    return;
  }
  // The run was trailing until now: it joins the saved form, as far back as
  // that form is kept.
  const std::size_t back = n->run < n->tail_used - 1 ? static_cast<std::size_t>(n->run) : n->tail_used - 1;
  for (std::size_t i = n->tail_used - 1 - back; i < n->tail_used; ++i)
    window_add(n->kept, n->kept_used, n->tail[i]);
  n->run = 0;
}

void long_name_add(long_name* n, std::string_view bytes)
{
  for (char c : bytes) long_name_add(n, c);
}

// as_given comes from tail and as_saved from kept, which leaves out a trailing run of dots and
// blanks that no later byte has followed.
name_ends long_name_ends(const long_name& n)
{
  return {std::string_view(n.tail.data(), n.tail_used), std::string_view(n.kept.data(), n.kept_used)};
}

// Writes the head, then the rest of the name from tail, each byte through shown_byte. When more
// than long_name_tail bytes follow the head, the last three bytes of the head and the first three
// of those taken from the tail give way to "...". When exactly long_name_tail follow, the tail
// still holds them all and nothing is cut.
void long_name_shown(const long_name& n, std::array<char, long_name_shown_max>& out)
{
  std::size_t len = 0;
  auto put = [&](char c) { out[len++] = shown_byte(c); };
  const std::size_t head = n.length < long_name_head ? static_cast<std::size_t>(n.length) : long_name_head;
  for (std::size_t i = 0; i < head; ++i) put(n.head[i]);
  if (n.length > long_name_head) {
    // Past the head, the rest of the name when the tail still holds it all;
    // otherwise the cut shows.
    const std::uint64_t rest = n.length - long_name_head;
    std::size_t from = n.tail_used - (rest < long_name_tail ? static_cast<std::size_t>(rest) : long_name_tail);
    if (rest > long_name_tail) {
      len -= 3;
      for (int i = 0; i < 3; ++i) put('.');
      from += 3;
    }
    for (std::size_t i = from; i < n.tail_used; ++i) put(n.tail[i]);
  }
  out[len] = '\0';
}

// A name that fits is copied whole with its NUL. A longer one keeps (attach_name_max - 3) / 2
// bytes of its start, then "...", then enough of its end to fill attach_name_max: for a limit of
// 255 that is 126 + 3 + 126.
void attach_name_set(const char* shown)
{
  const std::size_t len = std::strlen(shown);
  if (len <= attach_name_max) {
    std::memcpy(attach_name.data(), shown, len + 1);
    return;
  }
  constexpr std::size_t cut = 3;
  constexpr std::size_t head = (attach_name_max - cut) / 2;
  constexpr std::size_t tail = attach_name_max - cut - head;
  std::memcpy(attach_name.data(), shown, head);
  std::memcpy(attach_name.data() + head, "...", cut);
  std::memcpy(attach_name.data() + head + cut, shown + len - tail, tail);
  attach_name[attach_name_max] = '\0';
}

// Returns -1 without a list, 1 with attach_name set when a name in the current directory matches
// an entry, 0 when the walk finds none, and attach_unexamined when the directory cannot be opened
// or read.
int check_attach()
{
  if (attach_count == 0) return -1;
  attach_name[0] = '\0';

  // A listing that fails part of the way must not pass for a finished
  // one: the names not seen could be the forbidden ones.
  DIR* dir = opendir(".");
  if (!dir) return attach_unexamined;
  dir_guard guard(dir);

  static std::array<char, attach_name_max + 1> name;
  for (;;) {
    // readdir returns null both at the end and on an error; clearing errno first tells the two
    // apart.
    errno = 0;
    const dirent* entry = readdir(dir);
    if (!entry) return errno == 0 ? 0 : attach_unexamined;

    const char* d_name = entry->d_name;
    if (std::strcmp(d_name, ".") == 0 || std::strcmp(d_name, "..") == 0) continue;
    if (is_spool_file(d_name)) continue;

    // snprintf cuts a longer entry name to attach_name_max bytes.
    std::snprintf(name.data(), name.size(), "%s", d_name);
    const std::size_t full_len = std::strlen(name.data());
    // Both views point into name, so lowering name below lowers both; the saved length never
    // exceeds the full one.
    const name_ends ends{std::string_view(name.data(), full_len),
                         std::string_view(name.data(), saved_length(name.data(), full_len))};
    bool lowered = false;
    for (std::size_t k = 0; k < attach_count; ++k) {
      const char* ending = attach_list[k].data();
      if (debug_level >= debug_comparisons) diag("checking attachment %s against %s\n", name.data(), ending);
      // Lowered only after the first debug line, so that line shows the name as found; the entries
      // are already lowercase.
      if (!lowered) {
        lowercase(name.data());
        lowered = true;
      }
      if (attach_entry_matches(ends, k)) {
        // Copies the lowered name with its NUL into attach_name.
        std::memcpy(attach_name.data(), name.data(), name.size());
        return 1;
      }
      const std::size_t ending_len = std::strlen(ending);
      // This only reports a name shorter than the ending: such a name matches neither of its
      // forms.
      if (full_len < ending_len && debug_level >= debug_comparisons) {
        diag_bare("quelmar: attachment name '%s' (%lu) is shorter than '%s' (%lu). IGNORED\n",
                  name.data(), static_cast<unsigned long>(full_len), ending,
                  static_cast<unsigned long>(ending_len));
      }
    }
  }
}

// Attachment policy: forbidden name endings from control/qlattach.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

constexpr std::size_t attach_name_max = 255;
constexpr std::size_t attach_list_max = 100;  // entries kept; later lines ignored
constexpr std::size_t attach_entry_max = 99;  // bytes kept of a token
constexpr std::size_t attach_piece_max = 255; // a longer line counts as several

// The lowercased name of the directory entry that matched; set by
// check_attach on a match only.
extern std::array<char, attach_name_max + 1> attach_name;

// The list as loaded: attach_count entries, lowercased, in file order.
extern std::array<std::array<char, attach_entry_max + 1>, attach_list_max> attach_list;
extern std::size_t attach_count;

// Empties the list.
void attach_list_clear();

// Adds the first token of one line piece (at most attach_piece_max bytes; a
// NUL ends it early) to the list. 1 when an entry was added, 0 when the piece
// holds no token or the list is full.
int attach_list_add_line(const char* piece, std::size_t len);

// Reads control/qlattach into the list; a missing or unreadable file leaves
// it empty. Always returns.
void load_attach_list();

// The same from another file: 0, or -1 with errno and the list empty when
// it cannot be opened.
int load_attach_list_from(const char* path);

// A name seen two ways, each at least as far back as the longest entry
// reaches: as given, and as Windows saves it, without the trailing dots and
// blanks it drops. The comparison of every source of names (unpacked files,
// names a message declares, archive members) goes through these.
struct name_ends {
  std::string_view as_given;
  std::string_view as_saved;
};

// Whether list entry k ends the name, in either form. Both forms are
// compared so that an entry that itself ends in a dot still matches the
// name as given.
bool attach_entry_matches(const name_ends& name, std::size_t k);

// The first list entry that ends the name, or -1.
int attach_match(const name_ends& name);

// A name of any length taken a byte at a time, lowercased as it comes, in
// fixed memory: its last bytes in both forms for the comparison, and its
// first and last bytes for a record. Copying one is cheap.
constexpr std::size_t long_name_tail = 256; // > attach_entry_max
constexpr std::size_t long_name_head = 256;
// A shown name fits this, its NUL included: a longer name is shown as its
// first and last bytes around "...".
constexpr std::size_t long_name_shown_max = long_name_head + long_name_tail + 1;

struct long_name {
  std::uint64_t length;
  std::uint64_t run; // trailing dots and blanks
  std::size_t tail_used;
  std::size_t kept_used;
  std::array<char, 2 * long_name_tail> tail; // the name's last bytes
  std::array<char, 2 * long_name_tail> kept; // the same, before the trailing run
  std::array<char, long_name_head> head;
};

void long_name_clear(long_name* n);
void long_name_add(long_name* n, char c);
void long_name_add(long_name* n, std::string_view bytes);
name_ends long_name_ends(const long_name& n);

// The name as a record or a diagnostic shows it, NUL-terminated in out:
// whole when it fits, else cut in the middle; control bytes (NUL included)
// as '?'.
void long_name_shown(const long_name& n, std::array<char, long_name_shown_max>& out);

// Puts a shown name into attach_name for the record: whole when it fits,
// else its head and tail around "...", so that the ending the list matched
// still shows.
void attach_name_set(const char* shown);

// Our own spool files sit beside the unpacked parts but are not part of the
// message: an entry of digits would otherwise match the pid in their names.
bool is_spool_file(const char* name);

// check_attach's answer when the work directory could not be listed to its
// end (errno tells why): the message was not examined.
constexpr int attach_unexamined = -2;

// Compares every entry of the current directory with the list: 1 on a match
// (attach_name set), 0 when nothing matched, -1 when the list is empty,
// attach_unexamined when the listing failed.
int check_attach();

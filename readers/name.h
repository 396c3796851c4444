// Names as the sources of names yield them: a name of any length read a
// byte at a time, in fixed memory, and the two forms the comparison needs.
// Pure: no setting, no list.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

// Longest record name: a longer one is cut in the middle.
constexpr std::size_t attach_name_max = 255;

// A name seen two ways, each at least as far back as the longest entry
// reaches: as given, and as saved, without the trailing dots and blanks
// Windows drops (and, for a name a message declares, the white space and
// control characters clients strip). The comparison of every source of
// names goes through these.
struct name_ends {
  std::string_view as_given;
  std::string_view as_saved;
};

// A name of any length taken a byte at a time, lowercased as it comes, in
// fixed memory: its last bytes in both forms for the comparison, and its
// first and last bytes for a record. Copying one is cheap.
constexpr std::size_t long_name_tail = 256; // > the longest list entry
constexpr std::size_t long_name_head = 256;
// A shown name fits this, its NUL included: a longer name is shown as its
// first and last bytes around "...".
constexpr std::size_t long_name_shown_max = long_name_head + long_name_tail + 1;

// What a name loses at its end when it is saved.
enum class name_trailing : std::uint8_t {
  windows, // dots and blanks, which Windows drops
  clients, // also Unicode white space and control characters (UTF-8),
           // which mail clients strip from the name they show and save
};

struct long_name {
  std::uint64_t length;
  std::uint64_t run; // trailing bytes: dots and blanks, or what the rule drops
  std::size_t tail_used;
  std::size_t kept_used;
  name_trailing rule;
  std::uint8_t seq_need; // a UTF-8 sequence under way: bytes still to come
  std::uint8_t seq_len;
  std::uint32_t seq_code;
  std::array<char, 2 * long_name_tail> tail; // the name's last bytes
  std::array<char, 2 * long_name_tail> kept; // the same, before the trailing run
  std::array<char, long_name_head> head;
};

// Where a reader hands the names it finds, the one sink of every reader:
// name returns 1 to end the reading there (the caller has what it wanted),
// 0 to go on.
struct name_sink {
  void* ctx;
  int (*name)(void* ctx, const long_name& n);
};

void long_name_clear(long_name* n, name_trailing rule = name_trailing::windows);
void long_name_add(long_name* n, char c);
void long_name_add(long_name* n, std::string_view bytes);
name_ends long_name_ends(const long_name& n);

// The name as a record or a diagnostic shows it, NUL-terminated in out:
// whole when it fits, else cut in the middle; control bytes (NUL included)
// as '?'.
void long_name_shown(const long_name& n, std::array<char, long_name_shown_max>& out);

// The same for the name as saved: without what its rule drops at its end.
void long_name_saved_shown(const long_name& n, std::array<char, long_name_shown_max>& out);

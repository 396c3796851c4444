// Attachment policy: forbidden name endings from control/qlattach.
#pragma once

#include <array>
#include <cstddef>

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

// Compares every entry of the current directory with the list: 1 on a match
// (attach_name set), 0 when nothing matched, -1 when the list is empty.
int check_attach();

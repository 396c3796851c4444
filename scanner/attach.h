// Attachment policy: forbidden name endings from control/qlattach.
#pragma once

#include <array>
#include <cstddef>

constexpr std::size_t attach_name_max = 255;

// The lowercased name of the directory entry that matched; set by
// check_attach on a match only.
extern std::array<char, attach_name_max + 1> attach_name;

// Reads control/qlattach into the list; a missing or unreadable file leaves
// it empty. Always returns.
void load_attach_list();

// Compares every entry of the current directory with the list: 1 on a match
// (attach_name set), 0 when nothing matched, -1 when the list is empty.
int check_attach();

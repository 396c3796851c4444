// Attachment policy: forbidden name endings from control/qlattach (the rule
// that compares a name with them is the judge's), and the one listing of
// the files the unpacking wrote.
#pragma once

#include "exam/judge.h"
#include "exam/state.h"
#include "readers/name.h"

#include "common/sys.h"

#include <dirent.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string_view>

// Empties the list.
void attach_list_clear(attach_list* list);

// Adds the first token of one line piece (at most attach_piece_max bytes; a
// NUL ends it early) to the list. 1 when an entry was added, 0 when the piece
// holds no token or the list is full.
int attach_list_add_line(attach_list* list, const char* piece, std::size_t len);

// Reads control/qlattach into the list through buffer; a missing or
// unreadable file leaves it empty. Always returns. With tell, entries past
// the limit and an entry starting with '#' are told on a diagnostic line.
void load_attach_list(attach_list* list, step_buffer_t& buffer, bool tell = false);

// The same from another file: 0, or -1 with errno and the list empty when
// it cannot be opened.
int load_attach_list_from(attach_list* list, step_buffer_t& buffer, const char* path, bool tell = false);

// Our own spool files sit beside the unpacked parts but are not part of the
// message: an entry of digits would otherwise match the pid in their names.
// The folder of children is ours too: its files are parts of their own,
// each shown under its parent.
bool is_spool_file(const run_state& r, const char* name);

// Calls visit(name) for every entry of the current directory but "." and
// ".." and the spool files, until it returns true. A listing that fails
// part of the way must not pass for a finished one, as the names not seen
// could be the forbidden ones: it defers.
template <typename Visit>
void walk_work_dir(const run_state& r, verdict* v, Visit visit)
{
  DIR* dir = opendir(".");
  if (!dir) return verdict_defer(v, "error listing work dir errno: %d\n", errno);
  dir_guard guard(dir);
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir);
    if (!entry) {
      if (errno != 0) verdict_defer(v, "error listing work dir errno: %d\n", errno);
      return;
    }
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 || is_spool_file(r, name)) continue;
    if (visit(name)) return;
  }
}

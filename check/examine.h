// The scanner's examination of one spooled message, for quelmar-check: the
// scanner's own steps in the scanner's order (unpacking with ripmime, the
// unpacked names, the declared names, the archive members), with its
// settings and one deadline, ending in one verdict instead of an exit
// status. Nothing is handed on.
#pragma once

#include "common/spawn.h"

#include <array>
#include <cstddef>

enum class verdict_kind : char { pass = 'P', refuse = 'R', defer = 'D' };

// The record name (at most attach_name_max bytes) or the level-1 line that
// says why the message was deferred, without its prefix.
constexpr std::size_t verdict_text_max = 1024;

struct verdict {
  verdict_kind kind;
  std::array<char, verdict_text_max> text;
};

// The settings the scanner reads from its environment, read the same way:
// QUELMAR_UNPACK_TIMEOUT and QUELMAR_ARCHIVES. QUELMAR_DEBUG and
// QUELMAR_DEBUG_FILES are the caller's to choose.
void examine_read_settings();

// Examines msg_file in work_dir, the current directory, until limit.
// Diagnostics go to descriptor 2 at debug_level, as the scanner writes them;
// descriptor 2 must be a file open for reading too, from which a deferring
// step's own line is taken back as the verdict's text.
void examine_message(const deadline& limit, verdict* out);

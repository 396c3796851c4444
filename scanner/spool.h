// Message spool: descriptor 0, byte for byte, into msg_file.
#pragma once

#include "exam/state.h"

#include <cstddef>

// Both the spool and the hand-off move the message in chunks of this size.
constexpr std::size_t copy_chunk_bytes = 2048;

// Copies descriptor 0 to its end into msg_file in the current directory and
// closes it. Returns only on success; every failure ends the run (71).
void spool_message(const settings& s, run_state& r);

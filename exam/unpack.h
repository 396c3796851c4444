// MIME unpacking by the outside program ripmime.
#pragma once

#include "common/spawn.h"
#include "exam/state.h"

#include <cstdint>

// ripmime holds a header whole, and at worst (a Content-Type parameter
// tens of megabytes long) maps about four bytes for each of it. At its
// address-space limit it leaves parts unwritten and still exits 0, which
// would hide them from every later step, so its limit grows with the
// message, twice over the worst seen: the common limit, and this many
// bytes more per byte of the message.
constexpr std::uint64_t ripmime_bytes_per_message_byte = 8;

// ripmime's address space for a message of this size; 0 (no limit) past
// what the arithmetic holds.
std::uint64_t ripmime_address_space(std::uint64_t message_bytes);

// Runs ripmime on msg_file into work_dir and waits for it until the
// deadline. Returns its exit status (0 to 255; 255 when it could not be
// started), or -1 when it could not be run to a normal end, ran past the
// deadline (it is then ended, with whatever it started, and a line says so
// at the progress level), or left the work directory's filesystem full
// (parts may then be missing).
int run_ripmime(const settings& s, const run_state& r, const deadline& limit);

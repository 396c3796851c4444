// Envelope reader: qmail-queue's envelope on descriptor 1, copied into
// addr_file byte for byte and parsed into the envelope record.
#pragma once

#include "exam/state.h"

#include <array>
#include <cstddef>

constexpr std::size_t envelope_item_max = 500; // type byte .. NUL, as read

// The reader itself, without opening, closing or ending the run: reads
// in_fd one byte per read(2) up to the byte that settles the envelope, never
// beyond it, copies each byte to addr_fd with one write(2), and fills
// envelope. An item runs to its NUL however long it is; only its first
// address_max text bytes are kept; the lines of the envelope level and the
// "no envelope information" line follow s. Returns 0 for a complete envelope, or the
// status the run must end with: exit_envelope_format (91) or
// exit_envelope_unreadable (54; the "no envelope information" line is
// written here, at level 1).
int envelope_scan(const settings& s, envelope_record* envelope, int in_fd, int addr_fd);

// Reads descriptor 1 one byte at a time into addr_file (current directory)
// and r.envelope. Returns only when the envelope is complete and addr_file
// closed; otherwise ends the run with 54, 71 or 91.
void read_envelope(const settings& s, run_state& r);

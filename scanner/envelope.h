// Envelope reader: qmail-queue's envelope on descriptor 1, copied into
// addr_file byte for byte and parsed into the envelope record.
#pragma once

#include <array>
#include <cstddef>

constexpr int max_recipients = 255;
constexpr std::size_t envelope_item_max = 500; // type byte .. NUL, as read
constexpr std::size_t address_max = 499;       // longest stored text

struct envelope_record {
  std::array<char, address_max + 1> sender;
  std::array<std::array<char, address_max + 1>, max_recipients> recipients;
  int recipient_count;
};

// Lowercased sender and recipients, kept for the rejection record.
extern envelope_record envelope;

// The reader itself, without opening, closing or ending the run: reads
// in_fd one byte per read(2) up to the byte that settles the envelope, never
// beyond it, copies each byte to addr_fd with one write(2), and fills
// envelope. An item runs to its NUL however long it is; only its first
// address_max text bytes are kept. Returns 0 for a complete envelope, or the
// status the run must end with: exit_envelope_format (91) or
// exit_envelope_unreadable (54; the "no envelope information" line is
// written here, at level 1).
int envelope_scan(int in_fd, int addr_fd);

// Reads descriptor 1 one byte at a time into addr_file (current directory)
// and the envelope record. Returns only when the envelope is complete and
// addr_file closed; otherwise ends the run with 54, 71 or 91.
void read_envelope();

// Encoded files: a file that is itself text in uuencode, xxencode or
// BinHex 4.0 (a .uue, .xxe or .hqx attachment). WinRAR opens the first two
// as archives, and a BinHex decoder restores the file under its header's
// name: the names inside are what a recipient sees. The reader finds them
// in a stream of the file's bytes; it reads no setting and judges nothing.
//
// A line ends at LF, CR or CRLF. A uuencode or xxencode file is named by a
// line "begin <octal mode> <name>", the name running to the line's end, but
// only when the line after it is data in either alphabet: its first
// character gives the count of bytes n (at most 45), every other character
// is of the alphabet (32 to 96 for uuencode, "+-0-9A-Za-z" for xxencode),
// and it has from 1 + ceil(4n/3) to 1 + 4 ceil(n/3) + 2 characters (padding
// and a checksum character tolerated). A begin line followed by prose names
// nothing; a block without its "end" line still names its file. A BinHex
// file starts at a line that begins "(This file must be converted with
// BinHex" (any case); the first line after it that starts with ':' opens
// its data, 6-bit characters run-length coded with 0x90, anything else
// between them skipped, up to the closing ':'. Its first decoded byte is the
// name's length (1 to 63), then the name.
#pragma once

#include "readers/name.h"

#include <cstddef>
#include <cstdint>

// Longest name a BinHex header holds.
constexpr std::size_t encoded_binhex_name_max = 63;
// Most bytes a data line of either encoding stands for.
constexpr unsigned encoded_line_bytes_max = 45;

struct encoded_reader {
  enum class mode : std::uint8_t {
    seeking,      // lines are looked at for a begin line or BinHex's first line
    after_begin,  // a begin line was read: this line must be data for its name to count
    binhex_colon, // BinHex's first line was read: waiting for a line starting with ':'
    binhex_data,  // inside BinHex data, up to the name's end
  };
  mode m;
  bool after_cr;          // the last byte was CR: an LF now ends no line
  std::uint64_t line_len; // bytes of the line so far
  // The begin line being read: bytes of "begin " matched, then mode digits
  // seen, then in the name; dead once the line is none.
  enum class begin_state : std::uint8_t { word, digits, name, dead };
  begin_state begin;
  std::uint8_t begin_at;
  std::uint8_t binhex_at; // bytes of BinHex's first line matched, 0xff: none
  // The line read as data: its count, and whether it still fits each alphabet.
  unsigned count_uu;
  unsigned count_xx;
  bool uu_ok;
  bool xx_ok;
  // BinHex data: bits waiting, the run-length state, the decoded bytes.
  std::uint32_t bits;
  unsigned bit_count;
  bool marker;
  std::uint8_t previous;
  std::size_t decoded;
  std::uint8_t name_len;
  long_name line_name; // the name on the line being read
  long_name pending;   // the begin line's name, awaiting its data line
  long_name binhex;    // the BinHex header's name so far
};

void encoded_start(encoded_reader* r);

// Reads the next bytes, handing each name found to the sink: 1 when the
// sink stopped the reading, else 0.
int encoded_feed(encoded_reader* r, const char* bytes, std::size_t len, const name_sink& sink);

// At the end of the file: a last line without its line end counts as one.
int encoded_finish(encoded_reader* r, const name_sink& sink);

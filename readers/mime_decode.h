// Decoders for the ways a message spells a name or a body: quoted strings,
// RFC 2047 encoded words, RFC 2231 parameter values, charsets (through the C
// library's iconv), base64 and quoted-printable. Pure functions over bytes
// and small fixed-size states: no file, no run-wide state.
#pragma once

#include "common/text.h"

#include <iconv.h>

#include <array>
#include <cstddef>
#include <cstdint>

// Where decoded bytes go: called with each piece as it is ready.
struct byte_sink {
  void (*put)(void* ctx, const char* bytes, std::size_t n);
  void* ctx;
};

inline void sink_put(const byte_sink& s, const char* bytes, std::size_t n)
{
  if (n > 0) s.put(s.ctx, bytes, n);
}

// Longest charset name kept; a longer one is taken as unknown.
constexpr std::size_t charset_name_max = 63;
// Decoded bytes of adjacent encoded words wait for one conversion; a longer
// run is converted in pieces of this size.
constexpr std::size_t word_run_max = 8192;

// Converters kept open for a run (see text_decoder).
constexpr std::size_t converters_max = 16;

// What the charset decoding keeps from one call to the next; zeroed static
// storage is a fresh one, with no constructor to run.
struct text_decoder {
  // Open converters, kept for the run: closing one unloads glibc's module
  // for its charset, and loading it again costs far more than converting a
  // name, so names cycling through a few charsets would each pay it. A
  // charset iconv does not know is remembered too (cd is then -1).
  struct converter {
    std::array<char, charset_name_max + 1> name;
    bool used;
    iconv_t cd;
  };
  // How one name's bytes in one charset become UTF-8, given in pieces.
  struct conversion {
    bool raw;          // UTF-8, or a charset iconv does not know
    bool wide_pending; // a wide charset whose order the first piece decides
    bool big_endian;   // a wide charset's order without a mark
    std::size_t unit;  // bytes skipped past a sequence iconv cannot read
    iconv_t cd;
  };
  // Decoded bytes of a run of adjacent encoded words in one charset.
  struct word_run {
    std::array<char, charset_name_max + 1> charset;
    std::size_t charset_len;
    std::array<char, word_run_max> bytes;
    std::size_t used;
    bool open;
    conversion conv;
  };
  std::array<converter, converters_max> converters;
  std::size_t converters_next; // the slot a new charset takes when all are used
  conversion whole;            // a value converted in one call
  word_run words;
};

// Undoes a quoted string in place: p[0] is the opening '"'. Quoted-pairs
// become the byte they quote; the string ends at the closing '"' or at n.
// Returns the length of the content now at p[0..], and in *used how many
// input bytes the string took, the closing '"' included.
std::size_t unquote_in_place(char* p, std::size_t n, std::size_t* used);

// Converts one name's bytes in the named charset to UTF-8 into out. UTF-8
// and US-ASCII pass as they are; labels that clients accept and iconv does
// not know are read as the charset clients take them for; a charset still
// unknown passes as raw bytes. A code unit iconv cannot convert (one byte,
// two in UTF-16, four in UTF-32) becomes U+FFFD and the rest is read in
// step. In UTF-16 and UTF-32 a byte-order mark at the start picks the order
// for this name alone. An RFC 2231 language suffix ("utf-8*en") is ignored.
void convert_to_utf8(text_decoder* d, const char* charset, std::size_t charset_len, const char* bytes, std::size_t n,
                     const byte_sink& out);

// Decodes a parameter value as mail clients show it: RFC 2047 encoded words
// (B and Q) anywhere in it, blanks between two adjacent encoded words
// dropped, adjacent words of one charset joined before conversion, text
// outside encoded words as it is. A malformed encoded word stays as text.
void decode_words(text_decoder* d, const char* value, std::size_t n, const byte_sink& out);

// %XX sequences of an RFC 2231 encoded piece undone into out (in place is
// allowed: out may equal in); a '%' without two hex digits stays. Returns
// the decoded length.
std::size_t percent_decode(const char* in, std::size_t n, char* out);

// Streaming base64: any input split, invalid bytes and line breaks skipped.
// Padding ends a group but not the data (later quartets still decode); an
// '=' where no padding can stand is skipped, as lenient readers skip it.
struct base64_state {
  std::uint32_t bits;
  int count; // bits held: 0, 6, 4, 2 for the four places of a group
  bool pad;  // one '=' seen in the third place
};
void base64_reset(base64_state* s);
void base64_feed(base64_state* s, const char* in, std::size_t n, const byte_sink& out);

// Streaming quoted-printable over the bytes of one line (the line break not
// included), the line given in any number of pieces; qp_line_end at its end
// emits the line break unless the line ended in a soft break ('=', perhaps
// followed by blanks that transport added).
struct qp_state {
  int pending; // 0; 1: '='; 2: '=' and one hex digit; 3: '=' and blanks
  char held[2];
  std::size_t blanks; // with pending 3
};
void qp_reset(qp_state* s);
void qp_feed(qp_state* s, const char* in, std::size_t n, const byte_sink& out);
void qp_line_end(qp_state* s, const byte_sink& out);

/*
 * Finds the names that a uuencoded, xxencoded or BinHex 4.0 text would restore. It reads the bytes
 * one at a time, so any split of the stream gives the same names. encoded_feed cuts lines at LF,
 * CR or CRLF. While a line is read, seek_byte matches it against a begin line and BinHex's first
 * line, and data_byte checks it as a data line; line_end then picks the next mode. A begin line's
 * name waits in pending and reaches the sink only when the next line is data, while BinHex bytes
 * pass through binhex_char, binhex_byte and binhex_decoded, which yield the header's name;
 * encoded_start must come first.
 */
#include "readers/encoded.h"

#include <cstring>
#include <string_view>

namespace {

using namespace std::string_view_literals;

constexpr std::string_view begin_word = "begin "sv;
constexpr std::string_view binhex_first_line = "(this file must be converted with binhex"sv;
// A character's position in its alphabet is its 6-bit value: xx_value and binhex_value return it,
// or -1 for any byte outside.
constexpr std::string_view xx_alphabet = "+-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"sv;
constexpr std::string_view binhex_alphabet = "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr"sv;
// The value binhex_at takes once the line can no longer be BinHex's first line; it lies above any
// count of matched bytes.
constexpr std::uint8_t binhex_dead = 0xff;
// In BinHex data this byte opens a run; followed by 0 it stands for itself.
constexpr std::uint8_t binhex_run_marker = 0x90;

int xx_value(char c)
{
  const std::size_t at = xx_alphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

int binhex_value(char c)
{
  const std::size_t at = binhex_alphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

bool uu_char(char c) { return c >= ' ' && c <= '`'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether a data line of count bytes may be this long.
bool data_length_fits(unsigned count, std::uint64_t len)
{
  if (count > encoded_line_bytes_max) return false;
  // Example: a count of 45 allows 61 to 63 characters, the count byte included; a count of 0
  // allows 1 to 3, so an empty line never fits.
  const std::uint64_t least = 1 + (4 * std::uint64_t{count} + 2) / 3;
  const std::uint64_t most = 1 + 4 * ((std::uint64_t{count} + 2) / 3) + 2;
  return len >= least && len <= most;
}

void line_start(encoded_reader* r)
{
  r->line_len = 0;
  r->begin = encoded_reader::begin_state::word;
  r->begin_at = 0;
  r->binhex_at = 0;
  r->uu_ok = true;
  r->xx_ok = true;
  r->count_uu = 0;
  r->count_xx = 0;
}

// One byte of a line, as a begin line and as BinHex's first line.
void seek_byte(encoded_reader* r, char c)
{
  using bs = encoded_reader::begin_state;
  switch (r->begin) {
  case bs::word:
    // begin_at counts the matched bytes of the word, so the word must open the line: any other
    // first byte ends the line's chance of being a begin line.
    if (c == begin_word[r->begin_at]) {
      if (++r->begin_at == begin_word.size()) {
        r->begin = bs::digits;
        r->begin_at = 0;
      }
    } else {
      r->begin = bs::dead;
    }
    break;
  case bs::digits:
    if (c >= '0' && c <= '7') {
      // Here begin_at only marks that an octal digit was seen: "begin 689" dies at the 8, and
      // "begin invoice.exe" at the i.
      r->begin_at = 1;
    } else if (c == ' ' && r->begin_at == 1) {
      r->begin = bs::name;
      long_name_clear(&r->line_name, name_trailing::clients);
    } else {
      r->begin = bs::dead;
    }
    break;
  // Every byte up to the line's end joins the name, blanks included.
  case bs::name: long_name_add(&r->line_name, c); break;
  case bs::dead: break;
  }
  // Matching stops once the whole phrase matched, so the rest of the line is ignored; comparing
  // the lowercased byte makes the match case-blind.
  if (r->binhex_at != binhex_dead && r->binhex_at < binhex_first_line.size())
    r->binhex_at = lower(c) == binhex_first_line[r->binhex_at] ? static_cast<std::uint8_t>(r->binhex_at + 1)
                                                                : binhex_dead;
}

// One byte of a line read as a data line of either alphabet.
void data_byte(encoded_reader* r, char c)
{
  if (r->line_len == 0) {
    r->uu_ok = uu_char(c);
    // The first byte is the count. In uuencode it is the offset from a blank, where '`' gives 64 &
    // 63, so 0; in xxencode it is the place in the alphabet. Example: "PLEASE RUN IT" opens with
    // P, which is 48 in uuencode, above 45, and 27 in xxencode, which needs at least 37 characters
    // rather than 13.
    r->count_uu = static_cast<unsigned>((c - ' ') & 63);
    const int x = xx_value(c);
    r->xx_ok = x >= 0;
    r->count_xx = x >= 0 ? static_cast<unsigned>(x) : 0;
    return;
  }
  r->uu_ok = r->uu_ok && uu_char(c);
  r->xx_ok = r->xx_ok && xx_value(c) >= 0;
}

int report(const name_sink& sink, const long_name& name) { return name.length > 0 ? sink.name(sink.ctx, name) : 0; }

// A line has ended: what it was decides the mode.
int line_end(encoded_reader* r, const name_sink& sink)
{
  using mode = encoded_reader::mode;
  int stopped = 0;
  // The line that just ended follows a begin line. The mode drops back to seeking first, so a
  // second begin line can become the pending one.
  if (r->m == mode::after_begin) {
    const bool data = (r->uu_ok && data_length_fits(r->count_uu, r->line_len)) ||
                      (r->xx_ok && data_length_fits(r->count_xx, r->line_len));
    r->m = mode::seeking;
    if (data) stopped = report(sink, r->pending);
  }
  if (r->m == mode::binhex_colon || r->m == mode::seeking) {
    if (r->begin == encoded_reader::begin_state::name && r->line_name.length > 0) {
      r->pending = r->line_name;
      r->m = mode::after_begin;
    } else if (r->binhex_at == binhex_first_line.size()) {
      r->m = mode::binhex_colon;
    }
  }
  line_start(r);
  return stopped;
}

// One decoded byte of BinHex: the name's length, then the name. 1 when
// the sink stopped the reading.
int binhex_decoded(encoded_reader* r, std::uint8_t b, const name_sink& sink)
{
  using mode = encoded_reader::mode;
  // decoded counts the length byte too: with a length of 3, the third name byte arrives when
  // decoded becomes 4, and only then is the name yielded.
  if (r->decoded++ == 0) {
    r->name_len = b;
    if (b == 0 || b > encoded_binhex_name_max) r->m = mode::seeking;
    long_name_clear(&r->binhex, name_trailing::clients);
    return 0;
  }
  long_name_add(&r->binhex, static_cast<char>(b));
  if (r->decoded <= r->name_len) return 0;
  r->m = mode::seeking;
  return report(sink, r->binhex);
}

int binhex_byte(encoded_reader* r, std::uint8_t b, const name_sink& sink)
{
  using mode = encoded_reader::mode;
  if (r->marker) {
    r->marker = false;
    // A marker followed by n repeats the previous byte n - 1 more times, since that byte was
    // already decoded once: 'a', 0x90, 8 gives eight a's. The loop stops once the name is
    // complete.
    if (b == 0) return binhex_decoded(r, binhex_run_marker, sink);
    for (int k = 1; k < b && r->m == mode::binhex_data; ++k)
      if (binhex_decoded(r, r->previous, sink) == 1) return 1;
    return 0;
  }
  if (b == binhex_run_marker) {
    r->marker = true;
    return 0;
  }
  // Only literal bytes set previous, so a run repeats the byte before its marker.
  r->previous = b;
  return binhex_decoded(r, b, sink);
}

int binhex_char(encoded_reader* r, char c, const name_sink& sink)
{
  if (c == ':') {
    r->m = encoded_reader::mode::seeking; // the data ended before the name did
    return 0;
  }
  const int v = binhex_value(c);
  // Line ends and any other byte outside the alphabet are skipped.
  if (v < 0) return 0;
  // Each character adds 6 bits. Once 8 or more bits wait, the top 8 make a byte and the rest stay:
  // two characters give one byte with 4 bits left over.
  r->bits = (r->bits << 6) | static_cast<std::uint32_t>(v);
  r->bit_count += 6;
  if (r->bit_count < 8) return 0;
  r->bit_count -= 8;
  return binhex_byte(r, static_cast<std::uint8_t>(r->bits >> r->bit_count), sink);
}

// Every field of the data's decoding afresh: a run at the data's start
// repeats nothing left from an earlier block or file.
void binhex_data_start(encoded_reader* r)
{
  r->bits = 0;
  r->bit_count = 0;
  r->marker = false;
  r->previous = 0;
  r->decoded = 0;
}

} // namespace

void encoded_start(encoded_reader* r)
{
  binhex_data_start(r);
  r->name_len = 0;
  r->m = encoded_reader::mode::seeking;
  r->after_cr = false;
  line_start(r);
  long_name_clear(&r->line_name, name_trailing::clients);
  long_name_clear(&r->pending, name_trailing::clients);
  long_name_clear(&r->binhex, name_trailing::clients);
}

int encoded_feed(encoded_reader* r, const char* bytes, std::size_t len, const name_sink& sink)
{
  using mode = encoded_reader::mode;
  for (std::size_t i = 0; i < len; ++i) {
    const char c = bytes[i];
    // A LF right after a CR is dropped, so CRLF ends one line rather than a line and an empty one.
    // after_cr lasts across calls, so a CR and a LF in separate pieces count the same.
    const bool lf_after_cr = r->after_cr && c == '\n';
    r->after_cr = c == '\r';
    if (lf_after_cr) continue;
    if (r->m == mode::binhex_data) {
      // Line ends are among the bytes the data skips.
      if (binhex_char(r, c, sink) == 1) return 1;
      if (r->m == mode::binhex_data || c == '\n' || c == '\r') continue;
      // The name ended within the line: the rest of it is no begin line.
      line_start(r);
      r->begin = encoded_reader::begin_state::dead;
      r->binhex_at = binhex_dead;
      // With line_len at 1, a later ':' on this line opens no data.
      r->line_len = 1;
      continue;
    }
    if (c == '\n' || c == '\r') {
      if (line_end(r, sink) == 1) return 1;
      continue;
    }
    // Only a ':' that opens a line after BinHex's first line starts the data.
    if (r->m == mode::binhex_colon && r->line_len == 0 && c == ':') {
      r->m = mode::binhex_data;
      binhex_data_start(r);
      continue;
    }
    if (r->m == mode::after_begin) data_byte(r, c);
    seek_byte(r, c);
    ++r->line_len;
  }
  return 0;
}

int encoded_finish(encoded_reader* r, const name_sink& sink)
{
  // A last line that has no line end is judged as if it had one. This lets a data line cut at the
  // file's end still name its begin line's file.
  if (r->m == encoded_reader::mode::binhex_data || r->line_len == 0) return 0;
  return line_end(r, sink);
}

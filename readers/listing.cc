#include "readers/listing.h"

#include <string_view>

#include "common/text.h"

namespace {

// What an escape after a backslash stands for in bsdtar's listing, or -1.
int escaped_byte(char c)
{
  switch (c) {
  case 'a': return '\a';
  case 'b': return '\b';
  case 'f': return '\f';
  case 'n': return '\n';
  case 'r': return '\r';
  case 't': return '\t';
  case 'v': return '\v';
  case '\\': return '\\';
  default: return -1;
  }
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// Escape states of bsdtar's listing: after a backslash, then after one, two
// or three octal digits.
constexpr int after_backslash = 1;
constexpr int octal_digits_max = 3;

// Ends a pending bsdtar escape: whatever it has read so far stands.
void flush_bsdtar_escape(listing_reader* r)
{
  if (r->escape == after_backslash) long_name_add(&r->member, '\\');
  else if (r->escape > after_backslash) long_name_add(&r->member, static_cast<char>(r->code & 0xff));
  r->escape = 0;
}

// One byte of bsdtar's listing; true when it ended a line.
bool bsdtar_byte(listing_reader* r, char c)
{
  if (r->escape == after_backslash) {
    const int b = escaped_byte(c);
    if (b != -1) {
      long_name_add(&r->member, static_cast<char>(b));
      r->escape = 0;
      return false;
    }
    if (is_octal(c)) {
      r->code = static_cast<unsigned>(c - '0');
      r->escape = after_backslash + 1;
      return false;
    }
    flush_bsdtar_escape(r); // not an escape bsdtar writes: the bytes stand
  } else if (r->escape > after_backslash) {
    if (is_octal(c)) {
      r->code = r->code * 8 + static_cast<unsigned>(c - '0');
      if (++r->escape == after_backslash + octal_digits_max) flush_bsdtar_escape(r);
      return false;
    }
    flush_bsdtar_escape(r);
  }
  if (c == '\n') return true;
  if (c == '\\') r->escape = after_backslash;
  else long_name_add(&r->member, c);
  return false;
}

// Percent escapes of tnef's saved name: after '%', then after one hex digit.
constexpr int after_percent = 1;
constexpr int after_hex_digit = 2;

void flush_tnef_escape(listing_reader* r)
{
  for (int i = 0; i < r->escape; ++i) long_name_add(&r->member, r->pending[i]);
  r->escape = 0;
}

// One byte of a name as tnef saves it.
void tnef_name_byte(listing_reader* r, char c)
{
  if (r->escape == after_hex_digit && hex_value(c) != -1) {
    long_name_add(&r->member, static_cast<char>(hex_pair(r->pending[1], c)));
    r->escape = 0;
    return;
  }
  if (r->escape == after_percent && hex_value(c) != -1) {
    r->pending[1] = c;
    r->escape = after_hex_digit;
    return;
  }
  flush_tnef_escape(r);
  if (c == '%') {
    r->pending[0] = c;
    r->escape = after_percent;
    return;
  }
  long_name_add(&r->member, c);
}

// One byte of tnef's listing; true when it ended a line.
bool tnef_byte(listing_reader* r, char c)
{
  if (c == '\n') {
    flush_tnef_escape(r);
    return true;
  }
  if (c == '\t' && r->last[0] == '\t' && r->last[1] == '|') {
    // A later separator means the one before was part of the raw name.
    long_name_clear(&r->member);
    r->escape = 0;
    r->in_member = true;
  } else if (r->in_member) {
    tnef_name_byte(r, c);
  }
  r->last[0] = r->last[1];
  r->last[1] = c;
  return false;
}

// 7-Zip's technical listing gives a "Path = <name>" line per member, the
// name as stored.
constexpr std::string_view sevenzip_path_key = "Path = ";

constexpr std::string_view sevenzip_encrypted_line = "Encrypted = +";

bool sevenzip_byte(listing_reader* r, char c)
{
  if (c == '\n') return true;
  if (r->line_len < sizeof r->line_head) r->line_head[r->line_len] = c;
  ++r->line_len;
  if (r->in_member) {
    long_name_add(&r->member, c);
  } else if (r->escape >= 0 && static_cast<std::size_t>(r->escape) < sevenzip_path_key.size() &&
             c == sevenzip_path_key[static_cast<std::size_t>(r->escape)]) {
    if (static_cast<std::size_t>(++r->escape) == sevenzip_path_key.size()) r->in_member = true;
  } else {
    r->escape = -1; // not a path line
  }
  return false;
}

// A line has ended: whether it named a member.
bool line_done(listing_reader* r)
{
  if (r->kind == archive_lister::bsdtar) flush_bsdtar_escape(r);
  else if (r->kind == archive_lister::tnef) flush_tnef_escape(r);
  else {
    const std::size_t kept = r->line_len < sizeof r->line_head ? r->line_len : 0;
    if (std::string_view(r->line_head, kept) == sevenzip_encrypted_line) r->encrypted = true;
    r->line_len = 0;
    r->escape = 0;
  }
  const bool named = r->member.length > 0 && (r->kind == archive_lister::bsdtar || r->in_member);
  r->in_member = false;
  r->last[0] = r->last[1] = '\0';
  return named;
}

} // namespace

void listing_start(listing_reader* r, archive_lister kind)
{
  r->kind = kind;
  r->member_done = false;
  r->in_member = false;
  r->escape = 0;
  r->code = 0;
  r->last[0] = r->last[1] = '\0';
  r->line_len = 0;
  r->encrypted = false;
  long_name_clear(&r->member);
}

std::size_t listing_feed(listing_reader* r, const char* bytes, std::size_t len)
{
  if (r->member_done) {
    long_name_clear(&r->member);
    r->member_done = false;
  }
  for (std::size_t i = 0; i < len; ++i) {
    const bool line_end = r->kind == archive_lister::tnef       ? tnef_byte(r, bytes[i])
                          : r->kind == archive_lister::sevenzip ? sevenzip_byte(r, bytes[i])
                                                                : bsdtar_byte(r, bytes[i]);
    if (!line_end) continue;
    if (line_done(r)) {
      r->member_done = true;
      return i + 1;
    }
    long_name_clear(&r->member);
  }
  return len;
}

bool listing_finish(listing_reader* r)
{
  if (r->member_done) {
    long_name_clear(&r->member);
    r->member_done = false;
  }
  return line_done(r);
}

/*
 * Scans RTF one byte at a time as a resumable state machine, so input may arrive in pieces of any
 * size. byte dispatches on the lexer state, tracking group depth, control words with their
 * parameters, \' escapes and \bin runs. After \objdata, hex digit pairs or raw \bin bytes go to
 * object_byte, which walks the OLE1 header. For a Package object it feeds the package reader; for
 * native data that starts like an OLE2 file it streams the data to the file sink through a buffer.
 * A destination opened inside the data is left out until its group closes, and a sink's nonzero
 * answer stops the reader, with rtf_finish returning that answer.
 */
#include "readers/rtf_objects.h"

#include "common/lowercase.h"
#include "readers/mime_decode.h"
#include "readers/ole2.h"

#include <cstring>
#include <string_view>

using namespace std::string_view_literals;

namespace {

// Where in a token the reader is.
enum : int { l_text, l_backslash, l_word, l_param, l_escape1, l_escape2, l_raw };

// Where in the OLE1 object the decoder is: little-endian numbers of 4
// bytes, length-prefixed strings, then the native data.
enum : int {
  // The order is relied on: each length state is followed by its string and then the next length.
  // Adding one enters the string, and adding two passes over an empty one.
  o_version,
  o_format,
  o_class_length,
  o_class,
  o_topic_length,
  o_topic,
  o_item_length,
  o_item,
  o_native_length,
  o_package,
  o_sniff,
  o_file,
  o_ignore,
};

constexpr std::uint32_t format_embedded = 2;
// A digit past the tenth ends the word and is then read again as text.
constexpr int param_digits_max = 10;

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool stop(rtf_reader* r, int why)
{
  if (why == 0) return false;
  r->stopped = true;
  r->stopped_by = why;
  return true;
}

// out is emptied before the call. The result is true only when the sink stops, and false when
// nothing was buffered, so object_end still sends the end event.
bool flush_file(rtf_reader* r, const rtf_sinks& s)
{
  if (r->out_len == 0) return false;
  const std::size_t n = r->out_len;
  r->out_len = 0;
  return stop(r, s.file(s.ctx, rtf_file_event::bytes, r->out, n));
}

void object_start(rtf_reader* r)
{
  r->object = o_version;
  r->count = 0;
  r->number = 0;
  r->left = 0;
  r->class_len = 0;
  r->out_len = 0;
}

// The object has ended, whole or cut short.
void object_end(rtf_reader* r, const rtf_sinks& s)
{
  // An object cut short in o_sniff gets no event, because its start was never sent. o_ignore then
  // drops the rest of the group.
  if (r->object == o_package) {
    if (package_finish(&r->package, s.names) == 1) stop(r, 1);
  } else if (r->object == o_file) {
    if (!flush_file(r, s)) stop(r, s.file(s.ctx, rtf_file_event::end, nullptr, 0));
  }
  r->object = o_ignore;
}

// The class name counts up to its first NUL or class_len, and must equal "package" ignoring case.
bool is_package(const rtf_reader* r)
{
  constexpr std::string_view package = "package"sv;
  std::size_t n = 0;
  while (n < r->class_len && r->class_name[n] != '\0') ++n;
  if (n != package.size()) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (lowercase_byte(r->class_name[i]) != package[i]) return false;
  return true;
}

// One byte of the object.
void object_byte(rtf_reader* r, char c, const rtf_sinks& s)
{
  switch (r->object) {
  case o_version:
  case o_format:
  case o_class_length:
  case o_topic_length:
  case o_item_length:
  case o_native_length:
    // Little-endian: byte number count is shifted by 8 × count bits, so 02 00 00 00 gives 2.
    r->number |= static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << (8 * r->count);
    if (++r->count < 4) return;
    r->count = 0;
    r->left = r->number;
    r->number = 0;
    if (r->object == o_format) {
      r->object = r->left == format_embedded ? o_class_length : o_ignore;
    } else if (r->object == o_native_length) {
      if (is_package(r)) {
        package_start(&r->package, false);
        r->object = o_package;
      } else {
        r->object = o_sniff;
      }
      if (r->left == 0) object_end(r, s);
    } else if (r->object == o_version) {
      r->object = o_format;
    } else {
      // A zero-length string is passed over, since its state would otherwise take a byte with left
      // already 0 and count it below zero.
      r->object = r->left == 0 ? r->object + 2 : r->object + 1;
    }
    return;
  case o_class:
  case o_topic:
  case o_item:
    // Only the class name is kept, cut at rtf_class_max. Topic and item bytes are counted off
    // unread.
    if (r->object == o_class && r->class_len < rtf_class_max) r->class_name[r->class_len++] = c;
    if (--r->left == 0) ++r->object;
    return;
  case o_package:
    package_feed(&r->package, &c, 1, s.names);
    if (r->package.stopped) stop(r, 1);
    else if (--r->left == 0) object_end(r, s);
    return;
  case o_sniff:
    r->magic[r->count++] = c;
    --r->left;
    if (r->count == sizeof r->magic) {
      // Native data that does not start as an OLE2 file is dropped. Data shorter than magic ends
      // while still in o_sniff, with no event.
      if (!ole2_recognised(r->magic, sizeof r->magic)) {
        r->object = o_ignore;
        return;
      }
      r->object = o_file;
      // The start event comes first, and the sniffed bytes then become the first buffered output.
      if (stop(r, s.file(s.ctx, rtf_file_event::start, nullptr, 0))) return;
      std::memcpy(r->out, r->magic, sizeof r->magic);
      r->out_len = sizeof r->magic;
    }
    if (r->left == 0) object_end(r, s);
    return;
  case o_file:
    r->out[r->out_len++] = c;
    if (r->out_len == sizeof r->out && flush_file(r, s)) return;
    if (--r->left == 0) object_end(r, s);
    return;
  default: return;
  }
}

bool taking_data(const rtf_reader* r) { return r->in_data && r->other_depth == 0; }

void data_byte(rtf_reader* r, char c, const rtf_sinks& s)
{
  if (taking_data(r)) object_byte(r, c, s);
}

void open_group(rtf_reader* r)
{
  if (r->depth < 0xffffffffu) ++r->depth;
  // Records that the next control word is the first in a new group, which is how a destination is
  // recognised.
  r->group_opened = true;
}

void close_group(rtf_reader* r, const rtf_sinks& s)
{
  // Closing a nested destination's group resumes the data. Closing the \objdata group ends the
  // object and drops an unpaired hex digit.
  if (r->other_depth != 0 && r->depth <= r->other_depth) r->other_depth = 0;
  if (r->in_data && r->depth <= r->data_depth) {
    r->in_data = false;
    r->nibble = -1;
    object_end(r, s);
  }
  if (r->depth > 0) --r->depth;
  r->group_opened = false;
}

// A control word has ended.
void word_done(rtf_reader* r, const rtf_sinks& s)
{
  const std::string_view word(r->word, r->word_len);
  if (word == "objdata"sv) {
    if (r->in_data) object_end(r, s);
    r->in_data = true;
    // The object belongs to this group, and closing the group at this depth ends the object.
    r->data_depth = r->depth;
    r->other_depth = 0;
    r->nibble = -1;
    object_start(r);
  } else if (r->group_opened && taking_data(r)) {
    r->other_depth = r->depth; // another destination inside the data
  }
  // \bin with a positive parameter takes that many bytes raw. They go to the object unchanged
  // instead of being paired as hex.
  if (word == "bin"sv && !r->negative && r->param > 0) {
    r->raw_left = r->param;
    r->lex = l_raw;
  } else {
    r->lex = l_text;
  }
  r->group_opened = false;
}

void text_byte(rtf_reader* r, char c, const rtf_sinks& s)
{
  if (c == '{') {
    open_group(r);
    return;
  }
  if (c == '}') {
    close_group(r, s);
    return;
  }
  if (c == '\\') {
    r->lex = l_backslash;
    return;
  }
  r->group_opened = false;
  if (!taking_data(r)) return;
  const int v = hex_value(c);
  // Bytes that are not hex digits, such as line breaks, are skipped without losing a pending high
  // digit.
  if (v == -1) return;
  if (r->nibble == -1) {
    r->nibble = v;
    return;
  }
  const char b = static_cast<char>(r->nibble << 4 | v);
  r->nibble = -1;
  object_byte(r, b, s);
}

void byte(rtf_reader* r, char c, const rtf_sinks& s)
{
  switch (r->lex) {
  case l_raw:
    data_byte(r, c, s);
    if (--r->raw_left == 0) r->lex = l_text;
    return;
  case l_backslash:
    if (is_letter(c)) {
      r->word_len = 0;
      r->negative = false;
      r->digits = 0;
      r->param = 0;
      r->word[r->word_len++] = c;
      r->lex = l_word;
    } else if (c == '\'') {
      r->lex = l_escape1;
    } else {
      // \* marks the destination that follows as optional: the group it
      // opens is still the one the next word names.
      if (c != '*') r->group_opened = false;
      r->lex = l_text;
    }
    return;
  case l_word:
    if (is_letter(c)) {
      if (r->word_len < rtf_word_max) r->word[r->word_len++] = c;
      return;
    }
    if (c == '-' || is_digit(c)) {
      r->negative = c == '-';
      if (is_digit(c)) {
        r->param = static_cast<std::uint64_t>(c - '0');
        r->digits = 1;
      }
      r->lex = l_param;
      return;
    }
    word_done(r, s);
    // A space delimits the word and is consumed; any other byte is read again in its new state.
    if (c != ' ') byte(r, c, s);
    return;
  case l_param:
    if (is_digit(c) && r->digits < param_digits_max) {
      r->param = r->param * 10 + static_cast<std::uint64_t>(c - '0');
      ++r->digits;
      return;
    }
    word_done(r, s);
    if (c != ' ') byte(r, c, s);
    return;
  // The two characters of a \' escape are skipped and never reach the data.
  case l_escape1: r->lex = l_escape2; return;
  case l_escape2:
    r->lex = l_text;
    r->group_opened = false;
    return;
  default: text_byte(r, c, s); return;
  }
}

} // namespace

bool rtf_recognised(const char* head, std::size_t len)
{
  return len >= rtf_head_bytes && std::string_view(head, rtf_head_bytes) == "{\\rt"sv;
}

void rtf_start(rtf_reader* r)
{
  r->lex = l_text;
  r->depth = 0;
  r->data_depth = 0;
  r->other_depth = 0;
  r->group_opened = false;
  r->in_data = false;
  r->word_len = 0;
  r->raw_left = 0;
  r->nibble = -1;
  r->stopped = false;
  r->stopped_by = 0;
  object_start(r);
  // No object exists until \objdata; o_ignore makes object_byte drop anything before it.
  r->object = o_ignore;
}

std::size_t rtf_feed(rtf_reader* r, const char* bytes, std::size_t len, const rtf_sinks& sinks)
{
  for (std::size_t i = 0; i < len; ++i) {
    // The byte that caused the stop counts as read, so the return is the number of bytes consumed.
    if (r->stopped) return i;
    byte(r, bytes[i], sinks);
  }
  return len;
}

int rtf_finish(rtf_reader* r, const rtf_sinks& sinks)
{
  // A control word cut off by the end of input is completed, and an open \objdata is ended, so a
  // streaming file still gets its end event.
  if (!r->stopped && (r->lex == l_word || r->lex == l_param)) word_done(r, sinks);
  if (!r->stopped && r->in_data) {
    r->in_data = false;
    object_end(r, sinks);
  }
  return r->stopped ? r->stopped_by : 0;
}

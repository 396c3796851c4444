#include "check/mbox.h"

#include <cstring>

namespace {

enum state { at_head, after_cr, in_body, in_from_line };

constexpr char from_text[] = "From ";
constexpr std::size_t from_len = sizeof(from_text) - 1;

void emit(mbox_reader* r, const mbox_sink& sink, const char* bytes, std::size_t n)
{
  if (r->in_message && sink.data != nullptr && n > 0) sink.data(sink.context, bytes, n);
}

// A run of '>' of any length, without a buffer of its length.
void emit_quotes(mbox_reader* r, const mbox_sink& sink, std::uint64_t count)
{
  static constexpr char quotes[] = ">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>";
  while (count > 0) {
    const std::size_t n = count < sizeof(quotes) - 1 ? static_cast<std::size_t>(count) : sizeof(quotes) - 1;
    emit(r, sink, quotes, n);
    count -= n;
  }
}

// The blank line held back turned out to be the message's own.
void release_held(mbox_reader* r, const mbox_sink& sink)
{
  if (r->held == 1) emit(r, sink, "\n", 1);
  if (r->held == 2) emit(r, sink, "\r\n", 2);
  r->held = 0;
}

// The start of the line was not a From_ line after all: what it held back
// goes out as it came.
void release_head(mbox_reader* r, const mbox_sink& sink)
{
  release_held(r, sink);
  emit_quotes(r, sink, r->quotes);
  emit(r, sink, from_text, r->matched);
  r->quotes = 0;
  r->matched = 0;
}

void line_starts(mbox_reader* r)
{
  r->state = at_head;
  r->quotes = 0;
  r->matched = 0;
}

// One byte at the start of a line. Returns true when it completed an event.
bool head_byte(mbox_reader* r, char c, const mbox_sink& sink)
{
  if (r->state == after_cr) {
    if (c == '\n') {
      release_held(r, sink);
      r->held = 2;
      line_starts(r);
      return false;
    }
    release_held(r, sink);
    emit(r, sink, "\r", 1);
    r->state = in_body;
    // c starts the body: it is not '\n', so the line goes on.
    emit(r, sink, &c, 1);
    return false;
  }
  if (r->matched == 0 && c == '>') {
    ++r->quotes;
    return false;
  }
  if (c == from_text[r->matched]) {
    if (++r->matched < from_len) return false;
    if (r->quotes > 0) {
      --r->quotes;
      release_head(r, sink);
      r->state = in_body;
      return false;
    }
    // A From_ line: the blank line before it was the separator's.
    r->held = 0;
    r->state = in_from_line;
    if (!r->in_message) return false;
    r->in_message = false;
    r->event = mbox_event::message_ends;
    return true;
  }
  if (r->quotes == 0 && r->matched == 0 && c == '\n') {
    release_held(r, sink);
    r->held = 1;
    return false;
  }
  if (r->quotes == 0 && r->matched == 0 && c == '\r') {
    r->state = after_cr;
    return false;
  }
  release_head(r, sink);
  emit(r, sink, &c, 1);
  if (c == '\n') line_starts(r);
  else r->state = in_body;
  return false;
}

} // namespace

void mbox_start(mbox_reader* r, std::uint64_t offset, bool inside_message)
{
  std::memset(r, 0, sizeof *r);
  r->offset = offset;
  r->in_message = inside_message;
  r->message_start = offset;
  r->event = mbox_event::none;
  line_starts(r);
}

std::size_t mbox_feed(mbox_reader* r, const char* bytes, std::size_t len, const mbox_sink& sink)
{
  r->event = mbox_event::none;
  std::size_t i = 0;
  while (i < len) {
    if (r->state == in_body || r->state == in_from_line) {
      const void* nl = std::memchr(bytes + i, '\n', len - i);
      const std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - bytes) + 1 : len;
      if (r->state == in_body) emit(r, sink, bytes + i, end - i);
      r->offset += end - i;
      i = end;
      if (nl == nullptr) break;
      const bool from_line = r->state == in_from_line;
      line_starts(r);
      if (from_line) {
        r->in_message = true;
        r->message_start = r->offset;
        r->event = mbox_event::message_begins;
        return i;
      }
      continue;
    }
    const bool event = head_byte(r, bytes[i], sink);
    ++i;
    ++r->offset;
    if (event) return i;
  }
  return i;
}

void mbox_finish(mbox_reader* r, const mbox_sink& sink)
{
  r->event = mbox_event::none;
  switch (r->state) {
  case at_head:
    // A blank last line is the separator's; a started line is content.
    if (r->quotes > 0 || r->matched > 0) release_head(r, sink);
    break;
  case after_cr:
    release_held(r, sink);
    emit(r, sink, "\r", 1);
    break;
  case in_from_line:
    r->in_message = true;
    r->message_start = r->offset;
    r->event = mbox_event::message_begins;
    break;
  default: break;
  }
  r->held = 0;
  line_starts(r);
}

/*
 * Two separate stream readers for PDFs. pdf_probe scans for names (text after a '/'), decodes
 * their #xx escapes, and sets may_embed on the first name matching one of the listed ones, after
 * which feeding stops short. pdf_listing cuts a text listing into lines, passes over the first
 * line, strips a "<digits>: " prefix and hands back one non-empty name per feed that returns
 * early. Each reader's start must come before its feeds and its finish after them, to close a name
 * or line the data cut short.
 */
#include "readers/pdf_probe.h"

#include "readers/mime_decode.h"

#include <cstring>
#include <string_view>

using namespace std::string_view_literals;

namespace {

// pdf_recognised accepts this anywhere in the first pdf_head_bytes, not only at byte 0.
constexpr std::string_view header = "%PDF-"sv;

// The names whose presence means the file may hold an embedded file.
constexpr std::string_view telling[] = {
    "EmbeddedFiles"sv, "EmbeddedFile"sv, "FileAttachment"sv, "EF"sv, "ObjStm"sv, "First"sv,
};

// PDF whitespace and delimiter characters: each ends a name, and a '/' also begins the next one.
bool is_delimiter(char c)
{
  switch (c) {
  case '\0':
  case '\t':
  case '\n':
  case '\f':
  case '\r':
  case ' ':
  case '(':
  case ')':
  case '<':
  case '>':
  case '[':
  case ']':
  case '{':
  case '}':
  case '/':
  case '%': return true;
  default: return false;
  }
}

// name_len stops at pdf_name_max + 1, marking a name too long to keep; name_end then matches
// nothing against it.
void name_add(pdf_probe* p, char c)
{
  if (p->name_len < pdf_name_max) p->name[p->name_len] = c;
  if (p->name_len <= pdf_name_max) ++p->name_len;
}

// Matches are exact: "/EF" counts, "/EFx" does not.
void name_end(pdf_probe* p)
{
  // An escape cut short stands as written.
  if (p->escape >= 1) name_add(p, '#');
  if (p->escape == 2) name_add(p, "0123456789ABCDEF"[p->escape_high]);
  p->escape = 0;
  p->in_name = false;
  if (p->name_len > pdf_name_max) return;
  const std::string_view name(p->name, p->name_len);
  for (std::string_view t : telling)
    if (name == t) p->may_embed = true;
}

// The listing's line states.
enum : int { first_line, line_prefix, line_name };
// At most 20 digits are gathered before the colon.
constexpr int prefix_digits_max = 20;

// Prefix characters that turn out not to be a prefix become the start of the name.
void flush_prefix(pdf_listing* l)
{
  long_name_add(&l->name, std::string_view(l->prefix, static_cast<std::size_t>(l->prefix_len)));
  l->prefix_len = 0;
}

} // namespace

bool pdf_recognised(const char* head, std::size_t len)
{
  const std::size_t n = len < pdf_head_bytes ? len : pdf_head_bytes;
  return std::string_view(head, n).find(header) != std::string_view::npos;
}

void pdf_probe_start(pdf_probe* p)
{
  p->may_embed = false;
  p->in_name = false;
  p->escape = 0;
  p->escape_high = 0;
  p->name_len = 0;
}

// Returns the index where may_embed was found set, so the bytes from there are left unread.
std::size_t pdf_probe_feed(pdf_probe* p, const char* bytes, std::size_t len)
{
  for (std::size_t i = 0; i < len; ++i) {
    if (p->may_embed) return i;
    if (!p->in_name) {
      // Most of a PDF is stream data, passed over a slash at a time.
      const void* slash = std::memchr(bytes + i, '/', len - i);
      if (slash == nullptr) return len;
      i = static_cast<std::size_t>(static_cast<const char*>(slash) - bytes);
      p->in_name = true;
      p->name_len = 0;
      continue;
    }
    const char c = bytes[i];
    if (is_delimiter(c)) {
      name_end(p);
      if (c == '/') {
        p->in_name = true;
        p->name_len = 0;
      }
      continue;
    }
    // After '#', two hex digits give one byte: "/E#46" reads as "EF". A non-hex character writes
    // the '#' literally, and a second '#' begins a new escape.
    if (p->escape == 1) {
      if (hex_value(c) != -1) {
        p->escape_high = hex_value(c);
        p->escape = 2;
      } else {
        name_add(p, '#');
        p->escape = 0;
        if (c == '#') p->escape = 1;
        else name_add(p, c);
      }
    } else if (p->escape == 2) {
      p->escape = 0;
      if (hex_value(c) != -1) {
        name_add(p, static_cast<char>(p->escape_high << 4 | hex_value(c)));
      } else {
        name_add(p, '#');
        name_add(p, "0123456789ABCDEF"[p->escape_high]);
        if (c == '#') p->escape = 1;
        else name_add(p, c);
      }
    } else if (c == '#') {
      p->escape = 1;
    } else {
      name_add(p, c);
    }
  }
  return len;
}

void pdf_probe_finish(pdf_probe* p)
{
  if (p->in_name) name_end(p);
}

void pdf_listing_start(pdf_listing* l)
{
  l->state = first_line;
  l->name_done = false;
  l->prefix_len = 0;
  long_name_clear(&l->name);
}

// A name is handed back by returning just past its newline; it stays in l->name until the next
// feed or finish clears it.
std::size_t pdf_listing_feed(pdf_listing* l, const char* bytes, std::size_t len)
{
  if (l->name_done) {
    long_name_clear(&l->name);
    l->name_done = false;
  }
  for (std::size_t i = 0; i < len; ++i) {
    const char c = bytes[i];
    if (c == '\n') {
      // The first line never yields a name, whatever it holds.
      const bool named = l->state != first_line;
      flush_prefix(l);
      l->state = line_prefix;
      // A line left empty, e.g. "12: " alone, yields nothing; "12" with no colon yields "12".
      if (named && l->name.length > 0) {
        l->name_done = true;
        return i + 1;
      }
      long_name_clear(&l->name);
      continue;
    }
    if (l->state == first_line) continue;
    if (l->state == line_name) {
      long_name_add(&l->name, c);
      continue;
    }
    // "<digits>: " ends the prefix; anything else makes it part of a name.
    const bool colon_seen = l->prefix_len > 0 && l->prefix[l->prefix_len - 1] == ':';
    if (colon_seen && c == ' ') {
      l->prefix_len = 0;
      l->state = line_name;
    } else if (!colon_seen &&
               ((c >= '0' && c <= '9' && l->prefix_len < prefix_digits_max) || (c == ':' && l->prefix_len > 0))) {
      l->prefix[l->prefix_len++] = c;
    } else {
      flush_prefix(l);
      long_name_add(&l->name, c);
      l->state = line_name;
    }
  }
  return len;
}

// A last line with no newline is yielded here, left in l->name, when it holds anything.
bool pdf_listing_finish(pdf_listing* l)
{
  if (l->name_done) {
    long_name_clear(&l->name);
    l->name_done = false;
  }
  const bool named = l->state != first_line;
  flush_prefix(l);
  l->state = first_line;
  return named && l->name.length > 0;
}

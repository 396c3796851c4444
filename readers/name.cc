#include "readers/name.h"

#include "common/diag.h"
#include "common/lowercase.h"

#include <cstring>

namespace {

bool is_trailing(char c) { return c == '.' || c == ' '; }

// Appends to a window that keeps at least the last long_name_tail bytes:
// when it is full, its older half goes, so each byte moves once at most.
void window_add(std::array<char, 2 * long_name_tail>& w, std::size_t& used, char c)
{
  if (used == w.size()) {
    std::memmove(w.data(), w.data() + long_name_tail, long_name_tail);
    used = long_name_tail;
  }
  w[used++] = c;
}

} // namespace

void long_name_clear(long_name* n, name_trailing rule)
{
  n->length = 0;
  n->run = 0;
  n->tail_used = 0;
  n->kept_used = 0;
  n->rule = rule;
  n->seq_need = 0;
  n->seq_len = 0;
}

namespace {

// Python's get_filename strips Unicode white space, and a control
// character at the end of a name is invisible: clients save without them.
bool is_client_trailing(std::uint32_t code)
{
  return code <= 0x20 || code == '.' || (code >= 0x7f && code <= 0xa0) || code == 0x1680 ||
         (code >= 0x2000 && code <= 0x200a) || code == 0x2028 || code == 0x2029 || code == 0x202f || code == 0x205f ||
         code == 0x3000;
}

// The last `bytes` bytes of the tail are one character: trailing, they
// lengthen the run; otherwise the run was not trailing after all and joins
// the saved form with them, as far back as that form is kept.
void settle(long_name* n, bool trailing, std::size_t bytes)
{
  if (trailing) {
    n->run += bytes;
    return;
  }
  const std::uint64_t count = n->run + bytes < n->tail_used ? n->run + bytes : n->tail_used;
  for (std::size_t i = n->tail_used - static_cast<std::size_t>(count); i < n->tail_used; ++i)
    window_add(n->kept, n->kept_used, n->tail[i]);
  n->run = 0;
}

} // namespace

void long_name_add(long_name* n, char c)
{
  c = lowercase_byte(c);
  const auto u = static_cast<unsigned char>(c);
  const bool continues = n->seq_need > 0 && (u & 0xc0) == 0x80;
  if (n->seq_need > 0 && !continues) {
    // A sequence cut short is no white space.
    settle(n, false, n->seq_len);
    n->seq_need = 0;
  }
  if (n->length < long_name_head) n->head[n->length] = c;
  ++n->length;
  window_add(n->tail, n->tail_used, c);
  if (n->rule == name_trailing::windows) {
    settle(n, is_trailing(c), 1);
    return;
  }
  if (continues) {
    n->seq_code = (n->seq_code << 6) | (u & 0x3f);
    ++n->seq_len;
    if (--n->seq_need > 0) return;
    // An overlong form is not the character it spells.
    const bool shortest = n->seq_len == 2 || (n->seq_len == 3 && n->seq_code >= 0x800);
    settle(n, shortest && is_client_trailing(n->seq_code), n->seq_len);
    return;
  }
  if (u < 0x80) {
    settle(n, is_client_trailing(u), 1);
  } else if (u >= 0xc2 && u <= 0xf4) {
    n->seq_need = u >= 0xf0 ? 3 : u >= 0xe0 ? 2 : 1;
    n->seq_len = 1;
    n->seq_code = u & (0x7fu >> (n->seq_need + 1));
  } else {
    settle(n, false, 1);
  }
}

void long_name_add(long_name* n, std::string_view bytes)
{
  for (char c : bytes) long_name_add(n, c);
}

name_ends long_name_ends(const long_name& n)
{
  const std::string_view as_given(n.tail.data(), n.tail_used);
  // A name that ends inside a UTF-8 sequence ends in no white space.
  if (n.seq_need > 0) return {as_given, as_given};
  return {as_given, std::string_view(n.kept.data(), n.kept_used)};
}

namespace {

// The first length bytes of the name, its last ones from window: the
// tail for the name as given, the kept bytes for the name as saved.
void shown_of(const long_name& n, std::uint64_t length, const std::array<char, 2 * long_name_tail>& window,
              std::size_t used, std::array<char, long_name_shown_max>& out)
{
  std::size_t len = 0;
  auto put = [&](char c) { out[len++] = shown_byte(c); };
  const std::size_t head = length < long_name_head ? static_cast<std::size_t>(length) : long_name_head;
  for (std::size_t i = 0; i < head; ++i) put(n.head[i]);
  if (length > long_name_head) {
    // Past the head, the rest of the name when the window still holds it
    // all; otherwise the cut shows. Either window holds at least the last
    // long_name_tail bytes of its form, or all of a shorter one.
    const std::uint64_t rest = length - long_name_head;
    std::size_t from = used - (rest < long_name_tail ? static_cast<std::size_t>(rest) : long_name_tail);
    if (rest > long_name_tail) {
      len -= 3;
      for (int i = 0; i < 3; ++i) put('.');
      from += 3;
    }
    for (std::size_t i = from; i < used; ++i) put(window[i]);
  }
  out[len] = '\0';
}

} // namespace

void long_name_shown(const long_name& n, std::array<char, long_name_shown_max>& out)
{
  shown_of(n, n.length, n.tail, n.tail_used, out);
}

void long_name_saved_shown(const long_name& n, std::array<char, long_name_shown_max>& out)
{
  // A name that ends inside a UTF-8 sequence is saved as given.
  if (n.seq_need > 0) return long_name_shown(n, out);
  shown_of(n, n.length - n.run, n.kept, n.kept_used, out);
}

#include "scanner/name.h"

#include "common/lowercase.h"
#include "scanner/diag.h"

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

void long_name_clear(long_name* n)
{
  n->length = 0;
  n->run = 0;
  n->tail_used = 0;
  n->kept_used = 0;
}

void long_name_add(long_name* n, char c)
{
  c = lowercase_byte(c);
  if (n->length < long_name_head) n->head[n->length] = c;
  ++n->length;
  window_add(n->tail, n->tail_used, c);
  if (is_trailing(c)) {
    ++n->run;
    return;
  }
  // The run was trailing until now: it joins the saved form, as far back as
  // that form is kept.
  const std::size_t back = n->run < n->tail_used - 1 ? static_cast<std::size_t>(n->run) : n->tail_used - 1;
  for (std::size_t i = n->tail_used - 1 - back; i < n->tail_used; ++i)
    window_add(n->kept, n->kept_used, n->tail[i]);
  n->run = 0;
}

void long_name_add(long_name* n, std::string_view bytes)
{
  for (char c : bytes) long_name_add(n, c);
}

name_ends long_name_ends(const long_name& n)
{
  return {std::string_view(n.tail.data(), n.tail_used), std::string_view(n.kept.data(), n.kept_used)};
}

void long_name_shown(const long_name& n, std::array<char, long_name_shown_max>& out)
{
  std::size_t len = 0;
  auto put = [&](char c) { out[len++] = shown_byte(c); };
  const std::size_t head = n.length < long_name_head ? static_cast<std::size_t>(n.length) : long_name_head;
  for (std::size_t i = 0; i < head; ++i) put(n.head[i]);
  if (n.length > long_name_head) {
    // Past the head, the rest of the name when the tail still holds it all;
    // otherwise the cut shows.
    const std::uint64_t rest = n.length - long_name_head;
    std::size_t from = n.tail_used - (rest < long_name_tail ? static_cast<std::size_t>(rest) : long_name_tail);
    if (rest > long_name_tail) {
      len -= 3;
      for (int i = 0; i < 3; ++i) put('.');
      from += 3;
    }
    for (std::size_t i = from; i < n.tail_used; ++i) put(n.tail[i]);
  }
  out[len] = '\0';
}

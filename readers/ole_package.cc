#include "readers/ole_package.h"

namespace {

// The fields in their order. Numbers are little-endian, 4 bytes but the
// signature; ANSI fields end in a NUL; UTF-16 fields are preceded by their
// length in units.
enum : int {
  s_size,        // the stream form's object size
  s_signature,   // 2 bytes
  s_label,       // ANSI, NUL-ended
  s_source,      // ANSI, NUL-ended: the path the file was taken from
  s_kind,        // 4 bytes
  s_temp_length, // 4 bytes
  s_temp,        // that many bytes, the path up to a NUL
  s_data_length, // 4 bytes
  s_data,        // skipped
  s_wide_temp_length,
  s_wide_temp,
  s_wide_label_length,
  s_wide_label,
  s_wide_source_length,
  s_wide_source,
  s_end,
};

// A path's file name is what follows its last separator; the label is
// shown whole.
bool is_path(int state)
{
  return state == s_source || state == s_temp || state == s_wide_temp || state == s_wide_source;
}

bool is_number(int state)
{
  return state == s_size || state == s_signature || state == s_kind || state == s_temp_length ||
         state == s_data_length || state == s_wide_temp_length || state == s_wide_label_length ||
         state == s_wide_source_length;
}

std::uint32_t number_bytes(int state) { return state == s_signature ? 2 : 4; }

// Yields the name gathered so far, if any; true when the sink stopped.
bool yield(package_reader* p, const name_sink& sink)
{
  bool stop = false;
  if (p->name.length > 0) stop = sink.name(sink.ctx, p->name) == 1;
  long_name_clear(&p->name);
  if (stop) p->stopped = true;
  return stop;
}

void enter(package_reader* p, int state)
{
  p->state = state;
  p->count = 0;
  p->number = 0;
  long_name_clear(&p->name);
  utf16_start(&p->wide);
}

// A number has been read whole: where it leads.
void number_done(package_reader* p)
{
  const std::uint32_t n = p->number;
  switch (p->state) {
  case s_size: enter(p, s_signature); break;
  case s_signature: enter(p, s_label); break;
  case s_kind: enter(p, s_temp_length); break;
  case s_temp_length:
    enter(p, n == 0 ? s_data_length : s_temp);
    p->count = n;
    break;
  case s_data_length:
    enter(p, n == 0 ? s_wide_temp_length : s_data);
    p->count = n;
    break;
  default: {
    // A UTF-16 length counts units; an absurd one simply runs to the end.
    const int field = p->state + 1;
    enter(p, n == 0 ? field + 1 : field);
    p->units = n > 0x7fffffffu ? 0xffffffffu : n * 2;
    break;
  }
  }
}

void name_byte(package_reader* p, char c)
{
  if (is_path(p->state) && (c == '\\' || c == '/')) long_name_clear(&p->name);
  else long_name_add(&p->name, c);
}

} // namespace

void utf16_start(utf16_name* u)
{
  u->have = 0;
  u->low = 0;
  u->high = 0;
}

namespace {

void add_code_point(long_name* n, std::uint32_t cp)
{
  if (cp < 0x80) {
    long_name_add(n, static_cast<char>(cp));
  } else if (cp < 0x800) {
    long_name_add(n, static_cast<char>(0xc0 | cp >> 6));
    long_name_add(n, static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    long_name_add(n, static_cast<char>(0xe0 | cp >> 12));
    long_name_add(n, static_cast<char>(0x80 | (cp >> 6 & 0x3f)));
    long_name_add(n, static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    long_name_add(n, static_cast<char>(0xf0 | cp >> 18));
    long_name_add(n, static_cast<char>(0x80 | (cp >> 12 & 0x3f)));
    long_name_add(n, static_cast<char>(0x80 | (cp >> 6 & 0x3f)));
    long_name_add(n, static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

constexpr std::uint32_t replacement = 0xfffd;

} // namespace

bool utf16_byte(utf16_name* u, long_name* n, char c)
{
  if (u->have == 0) {
    u->low = static_cast<unsigned char>(c);
    u->have = 1;
    return false;
  }
  u->have = 0;
  const std::uint32_t unit = u->low | static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 8;
  if (unit >= 0xdc00 && unit <= 0xdfff && u->high != 0) {
    add_code_point(n, 0x10000 + ((u->high - 0xd800) << 10) + (unit - 0xdc00));
    u->high = 0;
    return false;
  }
  if (u->high != 0) {
    add_code_point(n, replacement);
    u->high = 0;
  }
  if (unit == 0) return true;
  if (unit >= 0xd800 && unit <= 0xdbff) u->high = unit;
  else if (unit >= 0xdc00 && unit <= 0xdfff) add_code_point(n, replacement);
  else add_code_point(n, unit);
  return false;
}

void utf16_finish(utf16_name* u, long_name* n)
{
  if (u->high != 0) add_code_point(n, replacement);
  u->high = 0;
  u->have = 0;
}

void package_start(package_reader* p, bool with_size)
{
  p->stopped = false;
  p->units = 0;
  enter(p, with_size ? s_size : s_signature);
}

std::size_t package_feed(package_reader* p, const char* bytes, std::size_t len, const name_sink& sink)
{
  std::size_t i = 0;
  while (i < len && !p->stopped) {
    const int state = p->state;
    if (state == s_end) return len;
    if (is_number(state)) {
      p->number |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i++])) << (8 * p->count);
      if (++p->count == number_bytes(state)) number_done(p);
      continue;
    }
    if (state == s_data) {
      const std::size_t n = len - i < p->count ? len - i : p->count;
      i += n;
      p->count -= static_cast<std::uint32_t>(n);
      if (p->count == 0) enter(p, s_wide_temp_length);
      continue;
    }
    const char c = bytes[i++];
    if (state == s_label || state == s_source) {
      if (c != '\0') {
        name_byte(p, c);
        continue;
      }
      if (yield(p, sink)) return i;
      enter(p, state == s_label ? s_source : s_kind);
      continue;
    }
    if (state == s_temp) {
      // The path ends at its NUL; the field's length runs on.
      if (c == '\0' && p->number != 1) {
        p->number = 1;
        if (yield(p, sink)) return i;
      } else if (p->number != 1) {
        name_byte(p, c);
      }
      if (--p->count == 0) {
        if (p->number != 1 && yield(p, sink)) return i;
        enter(p, s_data_length);
      }
      continue;
    }
    // A UTF-16 field, ending at its length; a NUL unit ends the name, and
    // the rest of the field is passed over.
    if (p->number == 1) {
      if (--p->units == 0) enter(p, state + 1);
      continue;
    }
    const bool nul = utf16_byte(&p->wide, &p->name, c);
    if (!nul && p->wide.have == 0 && is_path(state) && p->name.length > 0) {
      const char last = long_name_ends(p->name).as_given.back();
      if (last == '\\' || last == '/') long_name_clear(&p->name);
    }
    if (nul) {
      p->number = 1;
      if (yield(p, sink)) return i;
    }
    if (--p->units == 0) {
      if (p->number != 1) {
        utf16_finish(&p->wide, &p->name);
        if (yield(p, sink)) return i;
      }
      enter(p, state + 1);
    }
  }
  return i;
}

std::uint32_t package_skippable(const package_reader* p) { return p->state == s_data ? p->count : 0; }

void package_skip(package_reader* p, std::uint32_t n)
{
  if (p->state != s_data || n > p->count) return;
  p->count -= n;
  if (p->count == 0) enter(p, s_wide_temp_length);
}

int package_finish(package_reader* p, const name_sink& sink)
{
  if (p->stopped) return 1;
  const int state = p->state;
  if (state == s_label || state == s_source || (state == s_temp && p->number != 1) ||
      ((state == s_wide_temp || state == s_wide_label || state == s_wide_source) && p->number != 1)) {
    utf16_finish(&p->wide, &p->name);
    if (yield(p, sink)) return 1;
  }
  enter(p, s_end);
  return 0;
}

#include "readers/mime_decode.h"

#include "common/lowercase.h"
#include "common/text.h"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

constexpr char replacement[] = "\xEF\xBF\xBD"; // U+FFFD, as clients show a byte they cannot read
constexpr std::size_t convert_chunk = 512;

// The charset name without an RFC 2231 language suffix.
std::size_t charset_length(const char* charset, std::size_t n)
{
  const void* star = std::memchr(charset, '*', n);
  return star ? static_cast<std::size_t>(static_cast<const char*>(star) - charset) : n;
}

iconv_t no_converter() { return reinterpret_cast<iconv_t>(-1); }

// Labels mail clients accept that the C library's iconv does not know, and
// the name it knows them by. Read raw, a name in one of them would keep its
// bytes as they are: a UTF-16 name's NULs would hide its ending.
struct charset_alias {
  const char* label;
  const char* name;
};
constexpr charset_alias aliases[] = {
    {"chinese", "GBK"},
    {"csbig5", "BIG5-HKSCS"},
    {"csiso58gb231280", "GBK"},
    {"csiso88596e", "ISO-8859-6"},
    {"csiso88596i", "ISO-8859-6"},
    {"csiso88598e", "ISO-8859-8"},
    {"csiso88598i", "ISO-8859-8"},
    {"csisolatin9", "ISO-8859-15"},
    {"csksc56011987", "CP949"},
    {"csunicode11utf7", "UTF-7"},
    {"dos-874", "CP874"},
    {"gb_2312", "GBK"},
    {"gb_2312-80", "GBK"},
    {"iso-8859-6-e", "ISO-8859-6"},
    {"iso-8859-6-i", "ISO-8859-6"},
    {"iso-8859-8-e", "ISO-8859-8"},
    {"iso-8859-8-i", "ISO-8859-8"},
    {"iso-ir-149", "CP949"},
    {"iso-ir-58", "GBK"},
    {"koi", "KOI8-R"},
    {"koi8_r", "KOI8-R"},
    {"korean", "CP949"},
    {"ks_c_5601", "CP949"},
    {"ks_c_5601-1987", "CP949"},
    {"ks_c_5601-1989", "CP949"},
    {"ksc5601", "CP949"},
    {"ksc_5601", "CP949"},
    {"l9", "ISO-8859-15"},
    {"logical", "ISO-8859-8"},
    {"sun_eu_greek", "ISO-8859-7"},
    {"unicode-1-1-utf-7", "UTF-7"},
    {"unicode-2-0-utf-7", "UTF-7"},
    {"visual", "ISO-8859-8"},
    {"windows-949", "CP949"},
    {"x-cp1250", "CP1250"},
    {"x-cp1251", "CP1251"},
    {"x-cp1252", "CP1252"},
    {"x-cp1253", "CP1253"},
    {"x-cp1254", "CP1254"},
    {"x-cp1255", "CP1255"},
    {"x-cp1256", "CP1256"},
    {"x-cp1257", "CP1257"},
    {"x-cp1258", "CP1258"},
    {"x-euc-jp", "EUC-JP"},
    {"x-euc-tw", "EUC-TW"},
    {"x-gbk", "GBK"},
    {"x-mac-ce", "MAC-CENTRALEUROPE"},
    {"x-mac-cyrillic", "MAC-CYRILLIC"},
    {"x-mac-icelandic", "MAC-IS"},
    {"x-mac-roman", "MACINTOSH"},
    {"x-mac-ukrainian", "MAC-UK"},
    {"x-sjis", "CP932"},
    {"x-unicode-2-0-utf-7", "UTF-7"},
    {"x-utf-7", "UTF-7"},
    {"x-windows-949", "CP949"},
    {"x-x-big5", "BIG5-HKSCS"},
};

// Labels that pass as they are: UTF-8 under every name clients give it.
constexpr const char* utf8_labels[] = {"utf-8",         "utf8",          "us-ascii",       "unicode-1-1-utf-8",
                                       "unicode11utf8", "unicode20utf8", "x-unicode20utf8"};

// Charsets of 16-bit and 32-bit code units, under the labels of glibc and
// of clients. A byte-order mark at the start of a name decides its order and
// is dropped; without one, the order is the label's (glibc's for the
// unmarked labels). Each name is converted with an explicit order, so that
// the mark of one name never carries over to the next through a converter
// kept open.
struct wide_charset {
  const char* label;
  unsigned char unit;
  bool big_endian;
};
constexpr wide_charset wide_charsets[] = {
    {"utf-16", 2, false},     {"utf16", 2, false},     {"ucs-2", 2, false},           {"ucs2", 2, false},
    {"unicode", 2, false},    {"csunicode", 2, false}, {"iso-10646-ucs-2", 2, false}, {"unicodefeff", 2, false},
    {"utf-16le", 2, false},   {"utf16le", 2, false},   {"ucs-2le", 2, false},         {"unicodelittle", 2, false},
    {"utf-16be", 2, true},    {"utf16be", 2, true},    {"ucs-2be", 2, true},          {"unicodebig", 2, true},
    {"unicodefffe", 2, true}, {"utf-32", 4, false},    {"utf32", 4, false},           {"utf-32le", 4, false},
    {"utf32le", 4, false},    {"ucs-4le", 4, false},   {"utf-32be", 4, true},         {"utf32be", 4, true},
    {"ucs-4", 4, true},       {"ucs4", 4, true},       {"ucs-4be", 4, true},
};

bool same_label(const char* label, const char* charset, std::size_t n)
{
  return same_nocase(label, std::strlen(label), charset, n);
}

// The converter from name (NUL-terminated, at most charset_name_max bytes)
// to UTF-8, or no_converter().
iconv_t open_converter(text_decoder* d, const char* name)
{
  const std::size_t n = std::strlen(name);
  for (text_decoder::converter& c : d->converters) {
    if (!c.used) break;
    if (same_nocase(c.name.data(), std::strlen(c.name.data()), name, n)) return c.cd;
  }
  text_decoder::converter& c = d->converters[d->converters_next];
  d->converters_next = (d->converters_next + 1) % d->converters.size();
  if (c.used && c.cd != no_converter()) iconv_close(c.cd);
  std::memcpy(c.name.data(), name, n + 1);
  c.used = true;
  c.cd = iconv_open("UTF-8", c.name.data());
  return c.cd;
}

void conversion_use(text_decoder::conversion* c, iconv_t cd)
{
  c->cd = cd;
  c->raw = cd == no_converter();
  if (!c->raw) iconv(cd, nullptr, nullptr, nullptr, nullptr);
}

void conversion_start(text_decoder* d, text_decoder::conversion* c, const char* charset, std::size_t n)
{
  n = charset_length(charset, n);
  c->raw = true;
  c->wide_pending = false;
  c->unit = 1;
  c->cd = no_converter();
  if (n == 0 || n > charset_name_max) return;
  for (const char* label : utf8_labels)
    if (same_label(label, charset, n)) return;
  for (const wide_charset& w : wide_charsets) {
    if (same_label(w.label, charset, n)) {
      c->raw = false;
      c->wide_pending = true;
      c->big_endian = w.big_endian;
      c->unit = w.unit;
      return;
    }
  }
  std::array<char, charset_name_max + 1> name;
  const char* alias = nullptr;
  for (const charset_alias& a : aliases)
    if (same_label(a.label, charset, n)) alias = a.name;
  if (alias != nullptr) {
    std::memcpy(name.data(), alias, std::strlen(alias) + 1);
  } else {
    std::memcpy(name.data(), charset, n);
    name[n] = '\0';
  }
  conversion_use(c, open_converter(d, name.data()));
}

// The first piece of a wide name: its mark, if any, picks the order.
// Returns how many bytes the mark took.
std::size_t conversion_pick_order(text_decoder* d, text_decoder::conversion* c, const char* bytes, std::size_t n)
{
  c->wide_pending = false;
  bool big = c->big_endian;
  std::size_t mark = 0;
  const auto* u = reinterpret_cast<const unsigned char*>(bytes);
  if (c->unit == 2 && n >= 2 && ((u[0] == 0xFE && u[1] == 0xFF) || (u[0] == 0xFF && u[1] == 0xFE))) {
    big = u[0] == 0xFE;
    mark = 2;
  } else if (c->unit == 4 && n >= 4 && u[0] == 0 && u[1] == 0 && u[2] == 0xFE && u[3] == 0xFF) {
    big = true;
    mark = 4;
  } else if (c->unit == 4 && n >= 4 && u[0] == 0xFF && u[1] == 0xFE && u[2] == 0 && u[3] == 0) {
    big = false;
    mark = 4;
  }
  const char* name = c->unit == 2 ? (big ? "UTF-16BE" : "UTF-16LE") : (big ? "UTF-32BE" : "UTF-32LE");
  conversion_use(c, open_converter(d, name));
  return mark;
}

// Longest byte sequence of one character in any charset iconv reads (an
// escape sequence and a character in ISO-2022, say): an incomplete one at
// the end of a piece waits for the next piece; a longer one cannot be.
constexpr std::size_t incomplete_max = 16;

// Converts a piece of the name. Unless last, an incomplete sequence at its
// end is not converted: returns its length, and the caller gives those
// bytes again in front of the next piece. At the last piece the converter
// goes back to its initial state, ready for the next name.
std::size_t conversion_feed(text_decoder* d, text_decoder::conversion* c, const char* bytes, std::size_t n, bool last,
                            const byte_sink& out)
{
  if (c->wide_pending) {
    const std::size_t mark = conversion_pick_order(d, c, bytes, n);
    bytes += mark;
    n -= mark;
  }
  if (c->raw) {
    sink_put(out, bytes, n);
    return 0;
  }
  char* in = const_cast<char*>(bytes);
  std::size_t in_left = n;
  std::array<char, convert_chunk> chunk;
  while (in_left > 0) {
    char* o = chunk.data();
    std::size_t o_left = chunk.size();
    const std::size_t r = iconv(c->cd, &in, &in_left, &o, &o_left);
    const int err = errno;
    sink_put(out, chunk.data(), chunk.size() - o_left);
    if (r != static_cast<std::size_t>(-1)) break;
    if (err == E2BIG) continue;
    if (err == EINVAL && !last && in_left <= incomplete_max) return in_left;
    // One code unit clients cannot read shows as a replacement character,
    // and the units after it are read in step.
    sink_put(out, replacement, sizeof replacement - 1);
    if (err != EILSEQ && err != EINVAL) break;
    const std::size_t skip = c->unit < in_left ? c->unit : in_left;
    in += skip;
    in_left -= skip;
  }
  if (last) {
    char* o = chunk.data();
    std::size_t o_left = chunk.size();
    iconv(c->cd, nullptr, nullptr, &o, &o_left); // the shift back to the initial state
    sink_put(out, chunk.data(), chunk.size() - o_left);
  }
  return 0;
}

// Converts what the run holds. A run longer than its buffer goes in pieces
// through one conversion, so that a mark at its start and a character
// across a piece's end are read as in one piece.
void run_flush(text_decoder* d, bool last, const byte_sink& out)
{
  text_decoder::word_run& run = d->words;
  if (run.used == 0) return;
  const std::size_t left = conversion_feed(d, &run.conv, run.bytes.data(), run.used, last, out);
  std::memmove(run.bytes.data(), run.bytes.data() + run.used - left, left);
  run.used = left;
}

void run_close(text_decoder* d, const byte_sink& out)
{
  if (d->words.open) run_flush(d, true, out);
  d->words.used = 0;
  d->words.open = false;
}

void run_add(text_decoder* d, char c, const byte_sink& out)
{
  if (d->words.used == d->words.bytes.size()) run_flush(d, false, out);
  d->words.bytes[d->words.used++] = c;
}

// Where a B word's decoded bytes go: into the run, byte by byte.
struct run_target {
  text_decoder* d;
  const byte_sink& out;
};

void add_to_run(void* ctx, const char* bytes, std::size_t n)
{
  const auto* t = static_cast<const run_target*>(ctx);
  for (std::size_t i = 0; i < n; ++i) run_add(t->d, bytes[i], t->out);
}

// Parses an encoded word starting at v[0] ("=?"): its charset, encoding
// letter and text. Returns its length, or 0 when it is not one.
struct encoded_word {
  const char* charset;
  std::size_t charset_len;
  char encoding;
  const char* text;
  std::size_t text_len;
};

std::size_t parse_word(const char* v, std::size_t n, encoded_word* w)
{
  if (n < 7 || v[0] != '=' || v[1] != '?') return 0;
  std::size_t i = 2;
  while (i < n && v[i] != '?' && !is_white(v[i])) ++i;
  if (i + 2 >= n || v[i] != '?' || v[i + 2] != '?') return 0;
  const char enc = lowercase_byte(v[i + 1]);
  if (enc != 'b' && enc != 'q') return 0;
  const std::size_t text = i + 3;
  std::size_t k = text;
  while (k < n && v[k] != '?') ++k;
  if (k + 1 >= n || v[k + 1] != '=') return 0;
  // An empty or overlong charset name is still a word, as clients read it:
  // its bytes are kept as they are, like those of any charset not known.
  w->charset = v + 2;
  w->charset_len = charset_length(v + 2, i - 2);
  if (w->charset_len > charset_name_max) w->charset_len = 0;
  w->encoding = enc;
  w->text = v + text;
  w->text_len = k - text;
  return k + 2;
}

// One byte of an escape-and-two-hex-digits text at in[i] ("=3D", "%2E"):
// the byte it spells, with *i past the escape, or the byte at in[i] as it
// is. An escape without two hex digits after it stands for itself.
char unescaped(const char* in, std::size_t n, std::size_t* i, char mark)
{
  const std::size_t at = *i;
  if (in[at] == mark && at + 2 < n) {
    const int b = hex_pair(in[at + 1], in[at + 2]);
    if (b >= 0) {
      *i += 2;
      return static_cast<char>(b);
    }
  }
  return in[at];
}

void word_decode(const encoded_word& w, text_decoder* d, const byte_sink& out)
{
  if (w.encoding == 'b') {
    base64_state b64;
    base64_reset(&b64);
    run_target target{d, out};
    base64_feed(&b64, w.text, w.text_len, byte_sink{add_to_run, &target});
    return;
  }
  for (std::size_t i = 0; i < w.text_len; ++i) {
    const bool raw_underscore = w.text[i] == '_';
    const char c = unescaped(w.text, w.text_len, &i, '=');
    run_add(d, raw_underscore ? ' ' : c, out);
  }
}

} // namespace

std::size_t unquote_in_place(char* p, std::size_t n, std::size_t* used)
{
  std::size_t r = 1;
  std::size_t w = 0;
  while (r < n && p[r] != '"') {
    if (p[r] == '\\' && r + 1 < n) ++r;
    p[w++] = p[r++];
  }
  *used = r < n ? r + 1 : r;
  return w;
}

void convert_to_utf8(text_decoder* d, const char* charset, std::size_t charset_len, const char* bytes, std::size_t n,
                     const byte_sink& out)
{
  conversion_start(d, &d->whole, charset, charset_len);
  conversion_feed(d, &d->whole, bytes, n, true, out);
}

void decode_words(text_decoder* d, const char* value, std::size_t n, const byte_sink& out)
{
  text_decoder::word_run& words = d->words;
  // Most values hold no encoded word: they pass as they are, and the run
  // buffer's page is never touched.
  if (memmem(value, n, "=?", 2) == nullptr) {
    sink_put(out, value, n);
    return;
  }
  words.used = 0;
  words.open = false;
  std::size_t blank_from = 0, blank_len = 0;
  bool after_word = false;
  std::size_t i = 0;
  while (i < n) {
    encoded_word w{};
    const std::size_t len = value[i] == '=' ? parse_word(value + i, n - i, &w) : 0;
    if (len > 0) {
      // Blanks between two encoded words are folding, not text.
      if (!after_word) {
        run_close(d, out);
        sink_put(out, value + blank_from, blank_len);
      }
      if (words.open && !same_nocase(words.charset.data(), words.charset_len, w.charset, w.charset_len))
        run_close(d, out);
      if (!words.open) {
        words.charset_len = w.charset_len;
        std::memcpy(words.charset.data(), w.charset, w.charset_len);
        words.open = true;
        conversion_start(d, &words.conv, w.charset, w.charset_len);
      }
      word_decode(w, d, out);
      blank_len = 0;
      after_word = true;
      i += len;
      continue;
    }
    if (is_white(value[i])) {
      if (blank_len == 0) blank_from = i;
      ++blank_len;
      ++i;
      continue;
    }
    run_close(d, out);
    sink_put(out, value + blank_from, blank_len);
    blank_len = 0;
    after_word = false;
    sink_put(out, value + i, 1);
    ++i;
  }
  run_close(d, out);
  sink_put(out, value + blank_from, blank_len);
}

std::size_t percent_decode(const char* in, std::size_t n, char* out)
{
  std::size_t w = 0;
  for (std::size_t r = 0; r < n; ++r) out[w++] = unescaped(in, n, &r, '%');
  return w;
}

void base64_reset(base64_state* s)
{
  s->bits = 0;
  s->count = 0;
  s->pad = false;
}

namespace {

// base64_value for every byte, looked up rather than worked out: a body is
// decoded a character at a time.
constexpr std::array<std::int8_t, 256> base64_table = [] {
  std::array<std::int8_t, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(base64_value(static_cast<char>(c)));
  return t;
}();

int base64_of(char c) { return base64_table[static_cast<unsigned char>(c)]; }

} // namespace

void base64_feed(base64_state* s, const char* in, std::size_t n, const byte_sink& out)
{
  std::array<char, 256> chunk;
  std::size_t used = 0;
  // The state in locals: the chunk's bytes may alias anything, and would
  // make every use of *s a load.
  std::uint32_t bits = s->bits;
  int count = s->count;
  bool pad = s->pad;
  for (std::size_t i = 0; i < n;) {
    if (used > chunk.size() - 3) {
      sink_put(out, chunk.data(), used);
      used = 0;
    }
    // A whole group of four valid characters at a group's start, as nearly
    // all of a body is: three bytes at once.
    if (count == 0 && i + 4 <= n) {
      const int a = base64_of(in[i]), b = base64_of(in[i + 1]), c = base64_of(in[i + 2]), d = base64_of(in[i + 3]);
      if ((a | b | c | d) >= 0) {
        const auto group = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
        chunk[used] = static_cast<char>(group >> 16);
        chunk[used + 1] = static_cast<char>(group >> 8);
        chunk[used + 2] = static_cast<char>(group);
        used += 3;
        pad = false;
        i += 4;
        continue;
      }
    }
    const char ch = in[i++];
    if (ch == '=') {
      // Padding where a group may end ends it, and what follows starts on a
      // fresh one, as in a body made of several encoded pieces. Elsewhere
      // the '=' is stray and skipped, as lenient readers skip it: one '='
      // in the first two places of a group, or a single one in its third
      // place with data after it.
      if (count == 2 || (count == 4 && pad)) {
        count = 0;
        pad = false;
      } else if (count == 4) {
        pad = true;
      }
      continue;
    }
    const int v = base64_of(ch);
    if (v < 0) continue;
    pad = false;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      chunk[used++] = static_cast<char>((bits >> count) & 0xff);
    }
  }
  s->bits = bits;
  s->count = count;
  s->pad = pad;
  sink_put(out, chunk.data(), used);
}

void qp_reset(qp_state* s) { s->pending = 0; }

void qp_feed(qp_state* s, const char* in, std::size_t n, const byte_sink& out)
{
  std::array<char, 256> chunk;
  std::size_t used = 0;
  auto put = [&](char c) {
    chunk[used++] = c;
    if (used == chunk.size()) {
      sink_put(out, chunk.data(), used);
      used = 0;
    }
  };
  for (std::size_t i = 0; i < n; ++i) {
    const char c = in[i];
    if (s->pending == 3) {
      if (c == ' ' || c == '\t') {
        ++s->blanks;
        continue;
      }
      // Text after the blanks: the '=' was not a soft break.
      put('=');
      for (std::size_t k = 0; k < s->blanks; ++k) put(' ');
      s->pending = 0;
    }
    if (s->pending == 0) {
      if (c == '=') {
        s->held[0] = c;
        s->pending = 1;
      } else {
        put(c);
      }
      continue;
    }
    if (s->pending == 1) {
      if (c == ' ' || c == '\t') {
        s->pending = 3;
        s->blanks = 1;
        continue;
      }
      if (hex_value(c) >= 0) {
        s->held[1] = c;
        s->pending = 2;
      } else {
        // Not an escape: the '=' stands for itself.
        put('=');
        s->pending = 0;
        if (c == '=') s->pending = 1;
        else put(c);
      }
      continue;
    }
    s->pending = 0;
    const int b = hex_pair(s->held[1], c);
    if (b >= 0) {
      put(static_cast<char>(b));
    } else {
      put('=');
      put(s->held[1]);
      if (c == '=') s->pending = 1;
      else put(c);
    }
  }
  sink_put(out, chunk.data(), used);
}

void qp_line_end(qp_state* s, const byte_sink& out)
{
  // "=", and any blanks after it, at the line's end: a soft break.
  if (s->pending == 1 || s->pending == 3) {
    s->pending = 0;
    return;
  }
  if (s->pending == 2) sink_put(out, s->held, 2);
  s->pending = 0;
  sink_put(out, "\n", 1);
}

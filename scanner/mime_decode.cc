#include "scanner/mime_decode.h"

#include "common/lowercase.h"
#include "common/text.h"

#include <iconv.h>

#include <array>
#include <cerrno>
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

iconv_t open_converter(text_decoder::converter& cached, const char* charset, std::size_t n)
{
  if (n > charset_name_max) return no_converter();
  if (cached.open && same_nocase(cached.name.data(), std::strlen(cached.name.data()), charset, n)) return cached.cd;
  if (cached.open) iconv_close(cached.cd);
  std::memcpy(cached.name.data(), charset, n);
  cached.name[n] = '\0';
  cached.cd = iconv_open("UTF-8", cached.name.data());
  cached.open = cached.cd != no_converter();
  return cached.cd;
}

void run_flush(text_decoder* d, const byte_sink& out)
{
  text_decoder::word_run& run = d->words;
  if (run.used > 0) convert_to_utf8(d, run.charset.data(), run.charset_len, run.bytes.data(), run.used, out);
  run.used = 0;
}

void run_close(text_decoder* d, const byte_sink& out)
{
  run_flush(d, out);
  d->words.open = false;
}

void run_add(text_decoder* d, char c, const byte_sink& out)
{
  if (d->words.used == d->words.bytes.size()) run_flush(d, out);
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
  if (n < 8 || v[0] != '=' || v[1] != '?') return 0;
  std::size_t i = 2;
  while (i < n && v[i] != '?' && !is_white(v[i])) ++i;
  if (i == 2 || i - 2 > charset_name_max || i + 2 >= n || v[i] != '?' || v[i + 2] != '?') return 0;
  const char enc = lowercase_byte(v[i + 1]);
  if (enc != 'b' && enc != 'q') return 0;
  const std::size_t text = i + 3;
  std::size_t k = text;
  while (k < n && v[k] != '?') ++k;
  if (k + 1 >= n || v[k + 1] != '=') return 0;
  w->charset = v + 2;
  w->charset_len = charset_length(v + 2, i - 2);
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
  charset_len = charset_length(charset, charset_len);
  if (charset_len == 0 || same_nocase(charset, charset_len, "utf-8", 5) || same_nocase(charset, charset_len, "us-ascii", 8) ||
      same_nocase(charset, charset_len, "utf8", 4)) {
    sink_put(out, bytes, n);
    return;
  }
  iconv_t cd = open_converter(d->cached, charset, charset_len);
  if (cd == no_converter()) {
    sink_put(out, bytes, n);
    return;
  }
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char* in = const_cast<char*>(bytes);
  std::size_t in_left = n;
  std::array<char, convert_chunk> chunk;
  while (in_left > 0) {
    char* o = chunk.data();
    std::size_t o_left = chunk.size();
    const std::size_t r = iconv(cd, &in, &in_left, &o, &o_left);
    const int err = errno;
    sink_put(out, chunk.data(), chunk.size() - o_left);
    if (r != static_cast<std::size_t>(-1)) break;
    if (err == E2BIG) continue;
    sink_put(out, replacement, sizeof replacement - 1);
    if (err != EILSEQ) break; // an incomplete sequence at the end
    ++in;
    --in_left;
  }
  char* o = chunk.data();
  std::size_t o_left = chunk.size();
  iconv(cd, nullptr, nullptr, &o, &o_left); // the shift back to the initial state
  sink_put(out, chunk.data(), chunk.size() - o_left);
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
      if (words.open && !same_nocase(words.charset.data(), words.charset_len, w.charset, w.charset_len)) run_close(d, out);
      if (!words.open) {
        words.charset_len = w.charset_len;
        std::memcpy(words.charset.data(), w.charset, w.charset_len);
        words.open = true;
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
}

void base64_feed(base64_state* s, const char* in, std::size_t n, const byte_sink& out)
{
  std::array<char, 256> chunk;
  std::size_t used = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Padding ends a group: what follows starts on a fresh one, as in a
    // body made of several encoded pieces.
    if (in[i] == '=') s->count = 0;
    const int v = base64_value(in[i]);
    if (v < 0) continue;
    s->bits = (s->bits << 6) | static_cast<std::uint32_t>(v);
    s->count += 6;
    if (s->count >= 8) {
      s->count -= 8;
      chunk[used++] = static_cast<char>((s->bits >> s->count) & 0xff);
      if (used == chunk.size()) {
        sink_put(out, chunk.data(), used);
        used = 0;
      }
    }
  }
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

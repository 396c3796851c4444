#include "scanner/mime_decode.h"

#include "common/lowercase.h"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace {

constexpr char replacement[] = "\xEF\xBF\xBD"; // U+FFFD, as clients show a byte they cannot read
constexpr std::size_t convert_chunk = 512;
// Decoded bytes of adjacent encoded words wait here for one conversion; a
// longer run is converted in pieces of this size.
constexpr std::size_t word_run_max = 8192;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool same_name(const char* a, std::size_t an, const char* b, std::size_t bn)
{
  if (an != bn) return false;
  for (std::size_t i = 0; i < an; ++i)
    if (lowercase_byte(a[i]) != lowercase_byte(b[i])) return false;
  return true;
}

int base64_value(char c)
{
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The charset name without an RFC 2231 language suffix.
std::size_t charset_length(const char* charset, std::size_t n)
{
  const void* star = std::memchr(charset, '*', n);
  return star ? static_cast<std::size_t>(static_cast<const char*>(star) - charset) : n;
}

iconv_t no_converter() { return reinterpret_cast<iconv_t>(-1); }

// One iconv descriptor kept for the last charset asked for: names in one
// message mostly share a charset, and opening one loads tables. Plain
// zero-initialised state, so that no guard or constructor from the C++
// runtime is needed.
struct converter {
  std::array<char, charset_name_max + 1> name;
  bool open;
  iconv_t cd;
};
converter cached;

iconv_t open_converter(const char* charset, std::size_t n)
{
  if (n > charset_name_max) return no_converter();
  if (cached.open && same_name(cached.name.data(), std::strlen(cached.name.data()), charset, n)) return cached.cd;
  if (cached.open) iconv_close(cached.cd);
  std::memcpy(cached.name.data(), charset, n);
  cached.name[n] = '\0';
  cached.cd = iconv_open("UTF-8", cached.name.data());
  cached.open = cached.cd != no_converter();
  return cached.cd;
}

// Decoded bytes of a run of adjacent encoded words in one charset.
struct word_run {
  std::array<char, charset_name_max + 1> charset;
  std::size_t charset_len;
  std::array<char, word_run_max> bytes;
  std::size_t used;
  bool open;
};
word_run words;

void run_flush(word_run& run, const byte_sink& out)
{
  if (run.used > 0) convert_to_utf8(run.charset.data(), run.charset_len, run.bytes.data(), run.used, out);
  run.used = 0;
}

void run_close(word_run& run, const byte_sink& out)
{
  run_flush(run, out);
  run.open = false;
}

void run_add(word_run& run, char c, const byte_sink& out)
{
  if (run.used == run.bytes.size()) run_flush(run, out);
  run.bytes[run.used++] = c;
}

// A B word's bytes go through the body decoder, so that both read a stray
// '=' alike.
struct run_target {
  word_run* run;
  const byte_sink* out;
};

void add_to_run(void* ctx, const char* bytes, std::size_t n)
{
  const run_target* t = static_cast<const run_target*>(ctx);
  for (std::size_t i = 0; i < n; ++i) run_add(*t->run, bytes[i], *t->out);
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
  while (i < n && v[i] != '?' && !is_blank(v[i])) ++i;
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

void word_decode(const encoded_word& w, word_run& run, const byte_sink& out)
{
  if (w.encoding == 'b') {
    run_target target{&run, &out};
    base64_state b{};
    base64_feed(&b, w.text, w.text_len, byte_sink{add_to_run, &target});
    return;
  }
  for (std::size_t i = 0; i < w.text_len; ++i) {
    const char c = w.text[i];
    if (c == '_') {
      run_add(run, ' ', out);
    } else if (c == '=' && i + 2 < w.text_len && hex_value(w.text[i + 1]) >= 0 && hex_value(w.text[i + 2]) >= 0) {
      run_add(run, static_cast<char>(hex_value(w.text[i + 1]) * 16 + hex_value(w.text[i + 2])), out);
      i += 2;
    } else {
      run_add(run, c, out);
    }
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

void convert_to_utf8(const char* charset, std::size_t charset_len, const char* bytes, std::size_t n,
                     const byte_sink& out)
{
  charset_len = charset_length(charset, charset_len);
  if (charset_len == 0 || same_name(charset, charset_len, "utf-8", 5) || same_name(charset, charset_len, "us-ascii", 8) ||
      same_name(charset, charset_len, "utf8", 4)) {
    sink_put(out, bytes, n);
    return;
  }
  iconv_t cd = open_converter(charset, charset_len);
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

void decode_words(const char* value, std::size_t n, const byte_sink& out)
{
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
        run_close(words, out);
        sink_put(out, value + blank_from, blank_len);
      }
      if (words.open && !same_name(words.charset.data(), words.charset_len, w.charset, w.charset_len)) run_close(words, out);
      if (!words.open) {
        words.charset_len = w.charset_len;
        std::memcpy(words.charset.data(), w.charset, w.charset_len);
        words.open = true;
      }
      word_decode(w, words, out);
      blank_len = 0;
      after_word = true;
      i += len;
      continue;
    }
    if (is_blank(value[i])) {
      if (blank_len == 0) blank_from = i;
      ++blank_len;
      ++i;
      continue;
    }
    run_close(words, out);
    sink_put(out, value + blank_from, blank_len);
    blank_len = 0;
    after_word = false;
    sink_put(out, value + i, 1);
    ++i;
  }
  run_close(words, out);
  sink_put(out, value + blank_from, blank_len);
}

std::size_t percent_decode(const char* in, std::size_t n, char* out)
{
  std::size_t w = 0;
  for (std::size_t r = 0; r < n; ++r) {
    if (in[r] == '%' && r + 2 < n && hex_value(in[r + 1]) >= 0 && hex_value(in[r + 2]) >= 0) {
      out[w++] = static_cast<char>(hex_value(in[r + 1]) * 16 + hex_value(in[r + 2]));
      r += 2;
      continue;
    }
    out[w++] = in[r];
  }
  return w;
}

void base64_reset(base64_state* s)
{
  s->bits = 0;
  s->count = 0;
  s->pad = false;
}

void base64_feed(base64_state* s, const char* in, std::size_t n, const byte_sink& out)
{
  std::array<char, 256> chunk;
  std::size_t used = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (in[i] == '=') {
      // Padding where a group may end ends it, and what follows starts on a
      // fresh one, as in a body made of several encoded pieces. Elsewhere
      // the '=' is stray and skipped, as lenient readers skip it: one '='
      // in the first two places of a group, or a single one in its third
      // place with data after it.
      if (s->count == 2 || (s->count == 4 && s->pad)) {
        s->count = 0;
        s->pad = false;
      } else if (s->count == 4) {
        s->pad = true;
      }
      continue;
    }
    const int v = base64_value(in[i]);
    if (v < 0) continue;
    s->pad = false;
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
    if (hex_value(c) >= 0) {
      put(static_cast<char>(hex_value(s->held[1]) * 16 + hex_value(c)));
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

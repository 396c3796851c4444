// The declared-name step on arbitrary bytes, two ways. The input itself as a
// message, fed in pieces of a size it chooses: the step must end and stay
// in bounds. And a name drawn from the input, spelled by a small model of
// the encodings (quoted string with quoted-pairs, RFC 2047 B and Q words,
// RFC 2231 pieces in any order, a uuencode line in plain or encoded text)
// inside forwarded messages in 7bit, base64 or quoted-printable: the step
// must report exactly that name, lowercased. And several names in the parts
// of one message, each spelled in encoded words that cycle through
// charsets (UTF-16 and UTF-32 under glibc's labels and the ones only
// clients know, with and without byte-order marks, with an invalid code
// unit; Latin-1, UTF-8, a label no one knows), inside multiparts that carry
// a transfer encoding they may not have: each name must come out as
// clients read it, whatever the names before it left in the converters.
#include "scanner/declared.h"
#include "tests/mime_encode.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what)
{
  std::fprintf(stderr, "fuzz_declared: %s\n", what);
  std::abort();
}

std::vector<std::string> seen;

// The reader's sink: every name is taken, and the reading goes on.
bool remember(void*, const long_name& n)
{
  if (n.length > long_name_head) {
    seen.emplace_back("<long>");
    return false;
  }
  seen.emplace_back(n.head.data(), static_cast<std::size_t>(n.length));
  return false;
}

mime_reader mime;

struct reader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  std::uint8_t byte() { return at < size ? data[at++] : 0; }
};

const char hex[] = "0123456789ABCDEF";

std::string escaped(const std::string& name, char mark)
{
  std::string out;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    out += mark;
    out += hex[u >> 4];
    out += hex[u & 15];
  }
  return out;
}

// The parameter that spells the name, in one of the model's ways.
std::string spelled(const std::string& name, reader& r)
{
  switch (r.byte() % 4) {
  case 0: { // quoted string; the model keeps to bytes a quoted string can hold
    std::string v;
    for (char c : name) {
      if (c == '\n' || c == '\r' || c == '=') return "filename=\"=?UTF-8?B?" + test_mime::base64(name, 0) + "?=\"";
      if (c == '"' || c == '\\') v += '\\';
      v += c;
    }
    return "filename=\"" + v + "\"";
  }
  case 1: return "name=\"=?UTF-8?B?" + test_mime::base64(name, 0) + "?=\"";
  case 2: return "filename==?utf-8?q?" + escaped(name, '=') + "?=";
  default: { // RFC 2231 pieces, written in an order the input picks
    const std::size_t count = 1 + r.byte() % 4;
    std::vector<std::string> pieces;
    const std::size_t per = (name.size() + count - 1) / count;
    for (std::size_t k = 0; k * per < name.size(); ++k) {
      const std::string bytes = escaped(name.substr(k * per, per), '%');
      pieces.push_back("filename*" + std::to_string(k) + "*=" + (k == 0 ? "UTF-8''" : "") + bytes);
    }
    for (std::size_t k = pieces.size(); k > 1; --k) std::swap(pieces[k - 1], pieces[r.byte() % k]);
    std::string v;
    for (const std::string& p : pieces) v += (v.empty() ? "" : ";\n ") + p;
    return v;
  }
  }
}

std::string lowered(std::string s)
{
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// ---- names in many charsets

// U+FFFD, which a code unit no client can read becomes.
const std::string replacement = "\xEF\xBF\xBD";

void put_utf8(std::string& out, std::uint32_t cp)
{
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void put_unit(std::string& out, std::uint32_t v, int unit, bool big)
{
  for (int i = 0; i < unit; ++i) {
    const int shift = 8 * (big ? unit - 1 - i : i);
    out += static_cast<char>((v >> shift) & 0xFF);
  }
}

// How a piece of a name is spelled: its label, and the code unit and byte
// order that label means without a mark (unit 0: bytes as they are).
struct charset_form {
  const char* label;
  int unit;
  bool big;
  bool latin1; // a byte stands for the code point of its value
};
constexpr charset_form forms[] = {
  {"UTF-16", 2, false, true},     {"UTF-16LE", 2, false, true},        {"UTF-16BE", 2, true, true},
  {"unicodeFEFF", 2, false, true}, {"unicodeFFFE", 2, true, true},     {"iso-10646-ucs-2", 2, false, true},
  {"csUnicode", 2, false, true},  {"UCS-2", 2, false, true},           {"UTF-32", 4, false, true},
  {"UTF-32BE", 4, true, true},    {"UCS-4", 4, true, true},            {"ISO-8859-1", 0, false, true},
  {"UTF-8", 0, false, false},     {"x-no-such-charset", 0, false, false},
};

// One piece: the encoded word's decoded bytes, and what a client shows.
struct spelled_piece {
  std::string bytes;
  std::string shown;
};

// first_of_label: the piece starts a run of one charset; else *big is the
// order the run's start chose, and stays.
spelled_piece spell_piece(const std::string& piece, const charset_form& f, bool first_of_label, bool* big_run, reader& r)
{
  spelled_piece out;
  if (f.unit == 0) {
    out.bytes = piece;
    if (f.latin1) {
      for (char c : piece) put_utf8(out.shown, static_cast<unsigned char>(c));
    } else {
      out.shown = piece; // UTF-8 and an unknown label pass as they are
    }
    return out;
  }
  bool big = first_of_label ? f.big : *big_run;
  // A mark decides the order of its own name; only the first piece of a
  // run in one charset can carry one, as the run is joined before reading.
  if (first_of_label && r.byte() % 2 == 0) {
    big = r.byte() % 2 == 0;
    put_unit(out.bytes, 0xFEFF, f.unit, big);
  }
  *big_run = big;
  // Never first in a run's later piece: a low surrogate there would pair
  // with a high one that ended the piece before.
  std::size_t bad_at = r.byte() % 4 == 0 ? r.byte() % (piece.size() + 1) : piece.size() + 1;
  if (bad_at == 0 && !first_of_label) bad_at = 1;
  for (std::size_t i = 0; i <= piece.size(); ++i) {
    if (i == bad_at) {
      // A lone surrogate, or beyond U+10FFFF: one unit no client reads.
      const std::uint32_t bad = f.unit == 2 ? (r.byte() % 2 ? 0xD800 : 0xDC00) : (r.byte() % 2 ? 0x110000 : 0xDFFF);
      put_unit(out.bytes, bad, f.unit, big);
      out.shown += replacement;
    }
    if (i == piece.size()) break;
    const auto c = static_cast<unsigned char>(piece[i]);
    put_unit(out.bytes, c, f.unit, big);
    put_utf8(out.shown, c);
  }
  return out;
}

// A name cut into pieces, each an encoded word (or several) in a charset
// the input picks. Returns the parameter and sets *shown.
std::string spell_cycling(const std::string& name, reader& r, std::string* shown)
{
  std::string value;
  const charset_form* previous = nullptr;
  bool big_run = false;
  for (std::size_t at = 0; at < name.size();) {
    const std::size_t len = 1 + r.byte() % (name.size() - at);
    const charset_form& f = forms[r.byte() % (sizeof forms / sizeof forms[0])];
    const spelled_piece p = spell_piece(name.substr(at, len), f, &f != previous, &big_run, r);
    *shown += p.shown;
    // The bytes of one piece may go in several adjacent words, cut anywhere:
    // adjacent words of one charset are joined before conversion.
    std::size_t from = 0;
    while (from < p.bytes.size()) {
      const std::size_t take = r.byte() % 3 == 0 ? 1 + r.byte() % (p.bytes.size() - from) : p.bytes.size() - from;
      value += (value.empty() ? "" : " ") + std::string("=?") + f.label + "?B?" +
               test_mime::base64(p.bytes.substr(from, take), 0) + "?=";
      from += take;
    }
    previous = &f;
    at += len;
  }
  return "name=\"" + value + "\"";
}

// One to four parts, each named by spell_cycling, in a multipart that may
// carry a transfer encoding on itself, which clients ignore.
std::string cycling_message(reader& r, std::vector<std::string>* names)
{
  const std::size_t parts = 1 + r.byte() % 4;
  const int how = r.byte() % 3;
  const char* encodings[] = {"7bit", "base64", "quoted-printable"};
  const std::string b = "=_b"; // '=' would not survive a quoted-printable decoding
  std::string message = "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"" + b +
                        "\"\nContent-Transfer-Encoding: " + encodings[how] + "\n\npreamble\n";
  for (std::size_t k = 0; k < parts; ++k) {
    const std::size_t len = 1 + r.byte() % 60;
    std::string name;
    for (std::size_t i = 0; i < len; ++i) name += static_cast<char>(r.byte());
    std::string shown;
    message += "--" + b + "\nContent-Type: application/octet-stream;\n " + spell_cycling(name, r, &shown) + "\n\nbody\n";
    names->push_back(shown.size() > long_name_head ? "<long>" : lowered(shown));
  }
  return message + "--" + b + "--\n";
}

// A name with its bytes outside printable ASCII as \xHH, for a finding's
// report.
std::string visible(const std::string& s)
{
  std::string out;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F && c != '\\') {
      out += c;
    } else {
      out += "\\x";
      out += hex[u >> 4];
      out += hex[u & 15];
    }
  }
  return out;
}

void scan(const std::string& message, std::size_t step)
{
  seen.clear();
  mime.begin({remember, nullptr});
  int outcome = declared_none;
  for (std::size_t i = 0; i < message.size() && outcome == declared_none; i += step)
    outcome = mime.feed(message.data() + i, std::min(step, message.size() - i));
  if (outcome == declared_none) outcome = mime.end();
  // The sink never stops the reading: only a limit can end it early.
  if (outcome != declared_none && outcome != declared_beyond) fail("unknown outcome");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  reader r{data, size};
  const std::size_t step = 1 + r.byte();
  scan(std::string(reinterpret_cast<const char*>(data), size), step);

  if (r.byte() % 3 == 0) {
    std::vector<std::string> names;
    const std::string message = cycling_message(r, &names);
    scan(message, step);
    if (seen != names) {
      for (const std::string& n : names) std::fprintf(stderr, "expected: %s\n", visible(n).c_str());
      for (const std::string& n : seen) std::fprintf(stderr, "reported: %s\n", visible(n).c_str());
      fail("a name in many charsets reported otherwise than clients read it");
    }
    return 0;
  }

  // The model: a name of 1 to 200 bytes, its spelling, its nesting.
  const std::size_t len = 1 + r.byte() % 200;
  std::string name;
  for (std::size_t i = 0; i < len; ++i) name += static_cast<char>(r.byte());
  std::string message;
  const bool one_line = name.find_first_of("\r\n") == std::string::npos;
  if (r.byte() % 4 == 0 && one_line) {
    // A uuencode begin line in a text part, itself plain or encoded.
    const std::string text = "see below\nbegin 644 " + name + "\nM86)C\n`\nend\n";
    const int how = r.byte() % 3;
    message = std::string("Content-Type: text/plain\nContent-Transfer-Encoding: ") +
              (how == 0 ? "7bit\n\n" + text
               : how == 1 ? "base64\n\n" + test_mime::base64(text) + "\n"
                          : "quoted-printable\n\n" + test_mime::quoted_printable(text));
  } else {
    message = "Content-Type: application/octet-stream;\n " + spelled(name, r) + "\n\nbody\n";
  }
  const std::size_t depth = r.byte() % 6;
  for (std::size_t d = 0; d < depth; ++d) {
    const int how = r.byte() % 3;
    const std::string b = "b" + std::to_string(d);
    const std::string body = how == 1 ? test_mime::base64(message) + "\n" : how == 2 ? test_mime::quoted_printable(message) : message;
    const char* encodings[] = {"7bit", "base64", "quoted-printable"};
    message = "Content-Type: multipart/mixed; boundary=" + b + "\n\npreamble\n--" + b +
              "\nContent-Type: message/rfc822\nContent-Transfer-Encoding: " + encodings[how] + "\n\n" + body +
              "\n--" + b + "--\n";
  }
  scan(message, step);
  if (seen.size() != 1) fail("the model's name not reported exactly once");
  if (seen[0] != lowered(name)) fail("the model's name reported otherwise than it was spelled");
  return 0;
}

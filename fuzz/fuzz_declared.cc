// The declared-name step on arbitrary bytes, two ways. The input itself as a
// message, fed in pieces of a size it chooses: the step must end and stay
// in bounds. And a name drawn from the input, spelled by a small model of
// the encodings (quoted string with quoted-pairs, RFC 2047 B and Q words,
// also with an empty or overlong charset name or a stray '=' in the base64,
// RFC 2231 pieces in any order, also with duplicated, missing and
// zero-padded pieces read as each client reads them, encoded words inside
// RFC 2231 values, a uuencode line in plain or encoded text) inside
// forwarded messages in 7bit, base64 or quoted-printable: the step must
// report exactly the names the model's readers give, lowercased, and each
// also cut at a NUL and without CR and LF when it holds one. A name
// followed by white space or controls clients strip must match as the
// name itself would. And several names in the parts
// of one message, each spelled in encoded words that cycle through
// charsets (UTF-16 and UTF-32 under glibc's labels and the ones only
// clients know, with and without byte-order marks, with an invalid code
// unit; Latin-1, UTF-8, a label no one knows), inside multiparts that carry
// a transfer encoding they may not have: each name must come out as
// clients read it, whatever the names before it left in the converters.
// Every reading hands each leaf's decoded bytes to a part sink: parts never
// overlap, and together are no larger than the message; the model's own
// leaf, in base64, quoted-printable or 8bit, and its uuencode block come
// out as their content.
#include "readers/declared.h"
#include "tests/mime_encode.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what)
{
  std::fprintf(stderr, "fuzz_declared: %s\n", what);
  std::abort();
}

std::vector<std::string> seen;

// The reader's sink: every name is taken, and the reading goes on.
int remember(void*, const long_name& n)
{
  if (n.length > long_name_head) {
    seen.emplace_back("<long>");
    return 0;
  }
  seen.emplace_back(n.head.data(), static_cast<std::size_t>(n.length));
  return 0;
}

// A sink that stops at the first name whose saved form ends in ".exe".
int saved_as_exe(void*, const long_name& n)
{
  const std::string_view saved = long_name_ends(n).as_saved;
  return saved.size() >= 4 && saved.substr(saved.size() - 4) == ".exe" ? 1 : 0;
}

mime_reader mime;

struct parts_seen {
  bool open;
  std::size_t total;
  std::vector<std::string> parts;
} handed;

void part_start(void*)
{
  if (handed.open) fail("a part started inside another");
  handed.open = true;
  handed.parts.emplace_back();
}

bool part_bytes(void*, const char* bytes, std::size_t n)
{
  if (!handed.open) fail("part bytes outside a part");
  handed.total += n;
  // A kept part is the model's content at most: the rest is not wanted.
  if (handed.parts.back().size() < 4096) handed.parts.back().append(bytes, n);
  return true;
}

void part_end(void*)
{
  if (!handed.open) fail("a part ended that never started");
  handed.open = false;
}

const part_sink part_checks{part_start, part_bytes, part_end, nullptr};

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

// An RFC 2231 piece as the model writes it: its number as written, and
// what it holds.
struct model_piece {
  std::size_t number;
  bool encoded;
  bool padded;
  std::string raw;   // the value as written
  std::string bytes; // what it stands for
};

std::string joined(const std::vector<const model_piece*>& pieces)
{
  std::string out;
  for (const model_piece* p : pieces) out += p->bytes;
  return out;
}

// Thunderbird: the first of each number, none accepted after a duplicate or
// a padded number, joined from 0 up to the first gap.
std::string first_wins(const std::vector<model_piece>& pieces)
{
  std::vector<const model_piece*> slot(64, nullptr);
  for (const model_piece& p : pieces) {
    if (p.padded || slot[p.number]) break;
    slot[p.number] = &p;
  }
  std::vector<const model_piece*> take;
  for (std::size_t n = 0; n < slot.size() && slot[n]; ++n) take.push_back(slot[n]);
  return joined(take);
}

// Python's compat32: all pieces sorted by number, value as written, encoding.
std::string join_all(const std::vector<model_piece>& pieces)
{
  std::vector<const model_piece*> take;
  for (const model_piece& p : pieces) take.push_back(&p);
  std::sort(take.begin(), take.end(), [](const model_piece* a, const model_piece* b) {
    return std::tie(a->number, a->raw, a->encoded) < std::tie(b->number, b->raw, b->encoded);
  });
  return joined(take);
}

// Python's default policy: sorted by number, in order of appearance within
// a number; a plain piece out of step skipped, an encoded one taken.
std::string in_step(const std::vector<model_piece>& pieces)
{
  std::vector<const model_piece*> sorted;
  for (const model_piece& p : pieces) sorted.push_back(&p);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const model_piece* a, const model_piece* b) { return a->number < b->number; });
  if (sorted.size() > 1 && !sorted[0]->encoded && sorted[1]->number == 0) sorted.resize(1);
  std::vector<const model_piece*> take;
  for (const model_piece* p : sorted) {
    if (p->number != take.size() && !p->encoded) continue;
    take.push_back(p);
  }
  return joined(take);
}

// The parameter that spells the name, in one of the model's ways; the names
// the model's readers make of it go into `names`.
std::string spelled(const std::string& name, reader& r, std::set<std::string>& names)
{
  names.insert(name);
  switch (r.byte() % 8) {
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
  case 3: { // RFC 2231 pieces, written in an order the input picks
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
  case 4: { // pieces with decoys: duplicated, out of step, zero-padded
    const std::size_t count = 1 + r.byte() % 4;
    const std::size_t per = (name.size() + count - 1) / count;
    std::vector<model_piece> pieces;
    for (std::size_t k = 0; k * per < name.size(); ++k) {
      const std::string bytes = name.substr(k * per, per);
      pieces.push_back({k, true, false, (k == 0 ? "UTF-8''" : "") + escaped(bytes, '%'), bytes});
    }
    for (std::size_t k = pieces.size(); k > 1; --k) std::swap(pieces[k - 1], pieces[r.byte() % k]);
    const std::size_t true_count = pieces.size();
    for (int d = 1 + r.byte() % 2; d > 0; --d) {
      const std::uint8_t how = r.byte();
      std::string value = "dcy";
      value += static_cast<char>('a' + how % 26);
      model_piece decoy{1 + r.byte() % (true_count + 1), (how & 0x40) != 0, (how & 0x80) != 0, value, value};
      pieces.insert(pieces.begin() + static_cast<std::ptrdiff_t>(r.byte() % (pieces.size() + 1)), decoy);
    }
    names.clear();
    for (const std::string& n : {first_wins(pieces), join_all(pieces), in_step(pieces)})
      if (!n.empty()) names.insert(n);
    std::string v;
    for (const model_piece& p : pieces)
      v += (v.empty() ? "" : ";\n ") + std::string("filename*") + (p.padded ? "0" : "") + std::to_string(p.number) +
           (p.encoded ? "*" : "") + "=" + p.raw;
    return v;
  }
  case 5: { // an encoded word inside an RFC 2231 value without a charset
    const std::string word = "=?UTF-8?B?" + test_mime::base64(name, 0) + "?=";
    return r.byte() % 2 ? "filename*0=\"" + word + "\"" : "filename*=''" + word;
  }
  case 6: // a charset name clients do not know: empty, or too long to be one
    return "name=\"=?" + std::string(r.byte() % 2 ? 0 : 64 + r.byte() % 64, 'c') + "?B?" + test_mime::base64(name, 0) +
           "?=\"";
  default: { // a stray '=' in a place of a base64 group where padding cannot stand
    std::string b64 = test_mime::base64(name, 0);
    const std::size_t data = b64.find('=') == std::string::npos ? b64.size() : b64.find('=');
    std::size_t at = r.byte() % (data + 1);
    while (at % 4 >= 2 && !(at % 4 == 2 && at < data)) --at;
    b64.insert(at, "=");
    return "filename=\"=?utf-8?B?" + b64 + "?=\"";
  }
  }
}

// What Thunderbird shows of a name: up to a NUL, without CR and LF.
std::string cut_view(const std::string& name)
{
  std::string out;
  for (char c : name) {
    if (c == '\0') break;
    if (c != '\r' && c != '\n') out += c;
  }
  return out;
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
    {"UTF-16", 2, false, true},     {"UTF-16LE", 2, false, true},
    {"UTF-16BE", 2, true, true},    {"unicodeFEFF", 2, false, true},
    {"unicodeFFFE", 2, true, true}, {"iso-10646-ucs-2", 2, false, true},
    {"csUnicode", 2, false, true},  {"UCS-2", 2, false, true},
    {"UTF-32", 4, false, true},     {"UTF-32BE", 4, true, true},
    {"UCS-4", 4, true, true},       {"ISO-8859-1", 0, false, true},
    {"UTF-8", 0, false, false},     {"x-no-such-charset", 0, false, false},
};

// One piece: the encoded word's decoded bytes, and what a client shows.
struct spelled_piece {
  std::string bytes;
  std::string shown;
};

// first_of_label: the piece starts a run of one charset; else *big is the
// order the run's start chose, and stays.
spelled_piece spell_piece(const std::string& piece, const charset_form& f, bool first_of_label, bool* big_run,
                          reader& r)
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
    message +=
        "--" + b + "\nContent-Type: application/octet-stream;\n " + spell_cycling(name, r, &shown) + "\n\nbody\n";
    names->push_back(shown.size() > long_name_head ? "<long>" : lowered(shown));
    const std::string cut = cut_view(shown);
    if (shown.find_first_of(std::string("\0\r\n", 3)) != std::string::npos && !cut.empty())
      names->push_back(cut.size() > long_name_head ? "<long>" : lowered(cut));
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
  handed.open = false;
  handed.total = 0;
  handed.parts.clear();
  mime.begin({nullptr, remember}, &part_checks);
  int outcome = declared_none;
  for (std::size_t i = 0; i < message.size() && outcome == declared_none; i += step)
    outcome = mime.feed(message.data() + i, std::min(step, message.size() - i));
  if (outcome == declared_none) outcome = mime.end();
  // The sink never stops the reading: only a limit can end it early.
  if (outcome != declared_none && outcome != declared_beyond) fail("unknown outcome");
  if (outcome == declared_none && handed.open) fail("a part never ended");
  if (handed.total > message.size()) fail("parts larger than the message");
}

std::string without_line_ends(std::string s)
{
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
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
  std::set<std::string> names;
  std::optional<std::string> content_wanted;
  bool cut = true; // the cut view is reported for header names only
  const bool one_line = name.find_first_of("\r\n") == std::string::npos;
  if (r.byte() % 4 == 0 && one_line) {
    names.insert(name);
    cut = false;
    // A uuencode begin line in a text part, itself plain or encoded.
    const std::string text = "see below\nbegin 644 " + name + "\nM86)C\n`\nend\n";
    content_wanted = "abc"; // the block's data, cut where its line ends
    const int how = r.byte() % 3;
    message = std::string("Content-Type: text/plain\nContent-Transfer-Encoding: ") +
              (how == 0   ? "7bit\n\n" + text
               : how == 1 ? "base64\n\n" + test_mime::base64(text) + "\n"
                          : "quoted-printable\n\n" + test_mime::quoted_printable(text));
  } else {
    // The leaf's content. Only base64 keeps it from reading as lines of the
    // message: quoted-printable leaves a "-" as it is, so there as in 8bit
    // a line "--b1" would rightly be an enclosing boundary.
    std::string content;
    for (std::size_t k = r.byte() * 2; k > 0; --k) content += static_cast<char>(r.byte());
    const int how = r.byte() % 3;
    if (how != 0) std::replace(content.begin(), content.end(), '-', '+');
    // Quoted-printable text has canonical line breaks, here or in a layer
    // around: a CR of its own is one. (The unit tests keep an 8bit part's.)
    std::erase(content, '\r');
    content_wanted = without_line_ends(content);
    message = "Content-Type: application/octet-stream;\n " + spelled(name, r, names) + "\nContent-Transfer-Encoding: " +
              (how == 0   ? "base64\n\n" + test_mime::base64(content) + "\n"
               : how == 1 ? "quoted-printable\n\n" + test_mime::quoted_printable(content)
                          : "8bit\n\n" + content + "\n");
  }
  const std::size_t depth = r.byte() % 6;
  for (std::size_t d = 0; d < depth; ++d) {
    const int how = r.byte() % 3;
    const std::string b = "b" + std::to_string(d);
    const std::string body = how == 1   ? test_mime::base64(message) + "\n"
                             : how == 2 ? test_mime::quoted_printable(message)
                                        : message;
    const char* encodings[] = {"7bit", "base64", "quoted-printable"};
    message = "Content-Type: multipart/mixed; boundary=" + b + "\n\npreamble\n--" + b +
              "\nContent-Type: message/rfc822\nContent-Transfer-Encoding: " + encodings[how] + "\n\n" + body + "\n--" +
              b + "--\n";
  }
  scan(message, step);
  std::set<std::string> want;
  for (const std::string& n : names) {
    want.insert(lowered(n));
    if (cut && n.find_first_of(std::string("\0\r\n", 3)) != std::string::npos && !cut_view(n).empty())
      want.insert(lowered(cut_view(n)));
  }
  if (seen.empty()) fail("the model's name not reported");
  if (content_wanted && std::none_of(handed.parts.begin(), handed.parts.end(), [&](const std::string& p) {
        return p.size() < 4096 && without_line_ends(p) == *content_wanted;
      }))
    fail("the model's leaf not handed on as its content");
  if (std::set<std::string>(seen.begin(), seen.end()) != want)
    fail("names reported otherwise than the model's readers give them");

  // White space and controls after an ending: the name matches as saved.
  static const char* const trailing[] = {"\t", "\x1f", "\xc2\xa0", "\xe3\x80\x80", "\r\n", " .", "\xc2\x85"};
  std::string tail;
  for (int k = 1 + r.byte() % 3; k > 0; --k) tail += trailing[r.byte() % 7];
  mime.begin({nullptr, saved_as_exe});
  const std::string saved = "Content-Type: a/b; name==?utf-8?q?" + escaped(name + ".exe" + tail, '=') + "?=\n\nx\n";
  int outcome = mime.feed(saved.data(), saved.size());
  if (outcome == declared_none) outcome = mime.end();
  if (outcome != declared_match) fail("a name followed by what clients strip did not match as saved");
  return 0;
}

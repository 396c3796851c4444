// The encoded-file reader over arbitrary bytes in arbitrary pieces, and
// over files built here from the input (uuencode, xxencode and BinHex
// blocks among noise): the names yielded are exactly those of a model that
// holds the whole file and reads it a line at a time.
#include "readers/encoded.h"
#include "tests/mime_encode.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Aborts rather than returning, so the fuzzer records any broken check as a crash.
[[noreturn]] void fail(const char* what)
{
  std::fprintf(stderr, "fuzz_encoded: %s\n", what);
  std::abort();
}

using names = std::vector<std::string>;

// A name as the reader's sink shows it once saved.
std::string saved(const std::string& raw)
{
  // Passes the raw name through the same long_name steps and shown form that keep applies to the
  // reader's names, so model names compare byte for byte with what the reader yields.
  long_name n;
  long_name_clear(&n, name_trailing::clients);
  long_name_add(&n, raw);
  std::array<char, long_name_shown_max> shown;
  long_name_saved_shown(n, shown);
  return shown.data();
}

// Returns 0 every time, so the reader is never asked to stop; the feed and finish calls are
// checked for 0 on that basis.
int keep(void* ctx, const long_name& n)
{
  std::array<char, long_name_shown_max> shown;
  long_name_saved_shown(n, shown);
  static_cast<names*>(ctx)->push_back(shown.data());
  return 0;
}

// ---- the model

const std::string xx = "+-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
// As with xx, a character's position in the string is its 6-bit value, found with find.
const std::string hqx = "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";

// The begin line's name, or false.
bool begin_name(const std::string& line, std::string* name)
{
  // Needs "begin ", one or more octal digits, one space and a non-empty rest, which is taken whole
  // as the name: "begin 644 a b" gives "a b", while "begin 644 " gives false.
  if (line.compare(0, 6, "begin ") != 0) return false;
  std::size_t i = 6;
  while (i < line.size() && line[i] >= '0' && line[i] <= '7') ++i;
  if (i == 6 || i >= line.size() || line[i] != ' ' || i + 1 == line.size()) return false;
  *name = line.substr(i + 1);
  return true;
}

bool binhex_start(const std::string& line)
{
  // Matches only the start of the line, folding A to Z to lowercase, so any text may follow.
  const std::string want = "(this file must be converted with binhex";
  if (line.size() < want.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const char c = line[i] >= 'A' && line[i] <= 'Z' ? static_cast<char>(line[i] + 32) : line[i];
    if (c != want[i]) return false;
  }
  return true;
}

bool fits(std::size_t count, std::size_t len)
{
  // A line for count bytes has one length character plus at least ceil(4*count/3) data characters
  // and at most full 4-character groups plus 2 more: for 45 bytes that is 61 to 63 characters.
  return count <= 45 && len >= 1 + (4 * count + 2) / 3 && len <= 1 + 4 * ((count + 2) / 3) + 2;
}

bool data_line(const std::string& line)
{
  if (line.empty()) return false;
  bool uu = true;
  bool in_xx = true;
  for (char c : line) {
    uu = uu && c >= ' ' && c <= '`';
    in_xx = in_xx && xx.find(c) != std::string::npos;
  }
  // The uuencode count is the first character less ' ', masked to 6 bits so '`' gives 0; the
  // xxencode count is the first character's position in xx.
  return (uu && fits(static_cast<std::size_t>((line[0] - ' ') & 63), line.size())) ||
         (in_xx && fits(xx.find(line[0]), line.size()));
}

// BinHex data from `at` (after the ':'): the name, and where the name's
// last character or the closing ':' was, or the end.
std::size_t binhex_data(const std::string& in, std::size_t at, names* out)
{
  std::vector<unsigned char> plain;
  unsigned bits = 0;
  int count = 0;
  bool marker = false;
  unsigned char previous = 0;
  std::size_t want = 0;
  for (; at < in.size(); ++at) {
    if (in[at] == ':') return at;
    // Characters outside the alphabet, line ends included, are skipped without ending the data.
    const std::size_t v = hqx.find(in[at]);
    if (v == std::string::npos) continue;
    // bits keeps the last 24 bits and count the bits not yet taken: four characters give 24 bits,
    // which make three bytes.
    bits = (bits << 6 | static_cast<unsigned>(v)) & 0xffffff;
    count += 6;
    if (count < 8) continue;
    count -= 8;
    const auto b = static_cast<unsigned char>(bits >> count);
    std::size_t repeat = 1;
    unsigned char value = b;
    if (marker) {
      marker = false;
      if (b == 0) value = 0x90;
      else {
        // After 0x90, a 0 stands for 0x90 itself, and n repeats the previous byte n-1 more times,
        // since it was already pushed once: 'x', 0x90, 4 gives four 'x'.
        repeat = b - 1u;
        value = previous;
      }
    } else if (b == 0x90) {
      marker = true;
      continue;
    } else {
      previous = b;
    }
    for (std::size_t k = 0; k < repeat; ++k) {
      plain.push_back(value);
      if (plain.size() == 1) {
        want = plain[0];
        // The first plain byte is the name length; 0 or over 63 ends the data with no name.
        if (want == 0 || want > 63) return at;
      } else if (plain.size() == want + 1) {
        // The length byte plus want name bytes are in, so the name is complete.
        out->push_back(saved(std::string(plain.begin() + 1, plain.end())));
        return at;
      }
    }
  }
  return at;
}

names model(const std::string& in)
{
  names out;
  // colon stays set across lines that do not start with ':', so a BinHex header may be followed by
  // other lines before its data.
  enum { seeking, after_begin, colon } mode = seeking;
  std::string pending;
  std::size_t at = 0;
  bool dead = false; // the line's start was BinHex data
  while (at < in.size()) {
    std::size_t end = at;
    while (end < in.size() && in[end] != '\n' && in[end] != '\r') ++end;
    const std::string line = in.substr(at, end - at);
    std::size_t next = end;
    // CRLF ends a line as one break; a lone CR or LF ends it too.
    if (end < in.size()) next = end + (in[end] == '\r' && end + 1 < in.size() && in[end + 1] == '\n' ? 2 : 1);
    if (mode == colon && !dead && !line.empty() && line[0] == ':') {
      const std::size_t stop = binhex_data(in, at + 1, &out);
      mode = seeking;
      if (stop >= in.size()) break;
      // The rest of that line is no begin line.
      at = stop + 1;
      dead = true;
      // A CR that ended the data's last line may be followed by its LF.
      if (in[stop] == '\r' || in[stop] == '\n') fail("the data stopped at a line end");
      continue;
    }
    if (!dead) {
      if (mode == after_begin) {
        mode = seeking;
        // A begin line counts only when the very next line is a data line.
        if (data_line(line)) out.push_back(saved(pending));
      }
      std::string name;
      if (begin_name(line, &name)) {
        pending = name;
        mode = after_begin;
      } else if (binhex_start(line)) {
        mode = colon;
      }
    }
    dead = false;
    at = next;
  }
  return out;
}

// ---- the input

struct cursor {
  const std::uint8_t* p;
  std::size_t n;
  std::uint8_t byte()
  {
    // Once the input runs out, byte gives 0 and bytes gives what is left, possibly nothing.
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  std::string bytes(std::size_t k)
  {
    k = k < n ? k : n;
    std::string s(reinterpret_cast<const char*>(p), k);
    p += k;
    n -= k;
    return s;
  }
};

// A file of blocks and noise chosen by the input.
std::string built(cursor* in)
{
  std::string out;
  // One to six blocks; how%5 picks the kind and bit 7 adds a CRLF after it.
  const std::size_t blocks = 1 + in->byte() % 6;
  for (std::size_t k = 0; k < blocks; ++k) {
    const std::uint8_t how = in->byte();
    std::string name = in->bytes(in->byte() % 70);
    for (char& c : name)
      if (c == '\n' || c == '\r') c = '_';
    const std::string data = in->bytes(in->byte());
    switch (how % 5) {
    case 0: out += test_mime::uuencode(name, data); break;
    case 1: out += test_mime::xxencode(name, data); break;
    // The 63-byte cap matches the largest name length the model accepts.
    case 2: out += test_mime::binhex(name.substr(0, 63), data); break;
    case 3: out += in->bytes(in->byte() % 100); break;
    default: {
      std::string block = test_mime::uuencode(name, data);
      // Cuts the uuencode block to between 0 bytes and its full length.
      out += block.substr(0, in->byte() % (block.size() + 1));
    }
    }
    if ((how & 0x80) != 0) out += "\r\n";
  }
  return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  if (size < 2) return 0;
  cursor in{data + 2, size - 2};
  const std::string file = data[0] % 2 == 0 ? in.bytes(in.n) : built(&in);
  // Pieces of 1 to 97 bytes put piece boundaries at many places within lines and blocks.
  const std::size_t piece = 1 + data[1] % 97;
  static encoded_reader reader;
  // The static reader is reset each run before any bytes are fed.
  encoded_start(&reader);
  names found;
  const name_sink sink{&found, keep};
  for (std::size_t at = 0; at < file.size(); at += piece)
    if (encoded_feed(&reader, file.data() + at, piece < file.size() - at ? piece : file.size() - at, sink) != 0)
      fail("the sink never stops it");
  if (encoded_finish(&reader, sink) != 0) fail("the sink never stops it at the end");
  if (found != model(file)) fail("names differ from the model");
  return 0;
}

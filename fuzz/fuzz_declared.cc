// The declared-name step on arbitrary bytes, two ways. The input itself as a
// message, fed in pieces of a size it chooses: the step must end and stay
// in bounds. And a name drawn from the input, spelled by a small model of
// the encodings (quoted string with quoted-pairs, RFC 2047 B and Q words,
// RFC 2231 pieces in any order, a uuencode line in plain or encoded text, a
// yEnc line in a message without Content-Type), in a field clients read
// (with or without a disposition type, a type ended by a comma, after a
// header line that is no field, Content-Name), inside forwarded messages in
// 7bit, base64 or quoted-printable (message/rfc822 or message/news, the
// boundary plain or in RFC 2231 pieces), lines ended by LF, CR or CRLF: the
// step must report exactly that name, lowercased.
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

  // The model: a name of 1 to 200 bytes, its spelling, its nesting.
  const std::size_t len = 1 + r.byte() % 200;
  std::string name;
  for (std::size_t i = 0; i < len; ++i) name += static_cast<char>(r.byte());
  std::string message;
  const bool one_line = name.find_first_of("\r\n") == std::string::npos;
  const int form = r.byte() % 4;
  if (form == 0 && one_line) {
    // A uuencode begin line in a text part, itself plain or encoded.
    const std::string text = "see below\nbegin 644 " + name + "\nM86)C\n`\nend\n";
    const int how = r.byte() % 3;
    message = std::string("Content-Type: text/plain\nContent-Transfer-Encoding: ") +
              (how == 0 ? "7bit\n\n" + text
               : how == 1 ? "base64\n\n" + test_mime::base64(text) + "\n"
                          : "quoted-printable\n\n" + test_mime::quoted_printable(text));
  } else if (form == 1 && one_line && name.back() != ' ' && name.back() != '\t') {
    // A yEnc block in a message without Content-Type.
    message = "Subject: files\n\nhere\n=ybegin line=128 size=3 name=" + name + "\n*+,\n=yend size=3\n";
  } else {
    // The name's field, spelled as one of the clients reads it.
    const std::string octet = "Content-Type: application/octet-stream\n";
    switch (r.byte() % 5) {
    case 0: message = "Content-Type: application/octet-stream;\n " + spelled(name, r); break;
    case 1: message = octet + "Content-Disposition: " + spelled(name, r); break; // no type
    case 2: message = octet + "Content-Disposition: attachment,\n " + spelled(name, r); break;
    case 3: message = octet + "Content-Name: =?UTF-8?B?" + test_mime::base64(name, 0) + "?="; break;
    default: message = octet + "this line is no field\nContent-Disposition: attachment;\n " + spelled(name, r); break;
    }
    message += "\n\nbody\n";
  }
  const std::size_t depth = r.byte() % 6;
  for (std::size_t d = 0; d < depth; ++d) {
    const int how = r.byte() % 3;
    const std::string b = "b" + std::to_string(d);
    const std::string body = how == 1 ? test_mime::base64(message) + "\n" : how == 2 ? test_mime::quoted_printable(message) : message;
    const char* encodings[] = {"7bit", "base64", "quoted-printable"};
    const std::uint8_t shape = r.byte();
    const std::string boundary = shape & 1 ? "boundary*0=b; boundary*1=" + std::to_string(d) : "boundary=" + b;
    message = "Content-Type: multipart/mixed; " + boundary + "\n\npreamble\n--" + b +
              "\nContent-Type: " + (shape & 2 ? "message/news" : "message/rfc822") +
              "\nContent-Transfer-Encoding: " + encodings[how] + "\n\n" + body + "\n--" + b + "--\n";
  }
  // Lines ended by LF, by a CR alone, or by both.
  const int ends = r.byte() % 3;
  if (ends != 0) {
    std::string turned;
    for (char c : message) {
      if (c != '\n') turned += c;
      else turned += ends == 1 ? "\r" : "\r\n";
    }
    message = turned;
  }
  scan(message, step);
  if (seen.size() != 1) fail("the model's name not reported exactly once");
  if (seen[0] != lowered(name)) fail("the model's name reported otherwise than it was spelled");
  return 0;
}

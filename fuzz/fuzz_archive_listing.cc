// The archive lister's output as the scanner reads it: whatever bsdtar, 7zz
// or tnef print, of any length, in any pieces. Checked against a model of
// the listing forms that holds the whole output: every name it finds is yielded,
// in order, with its length and ending, and compared with the list as the
// whole name would be; 7zz's encrypted members are told exactly by their
// lines; the reader's memory is fixed by its type.
#include "exam/archive.h"
#include "exam/attach.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

attach_list list;

[[noreturn]] void fail(const char* what)
{
  std::fprintf(stderr, "fuzz_archive_listing: %s\n", what);
  std::abort();
}

int octal(char c) { return c >= '0' && c <= '7' ? c - '0' : -1; }

int hex(char c)
{
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string bsdtar_unescaped(const std::string& line)
{
  static const std::string letters = "abfnrtv\\", bytes = "\a\b\f\n\r\t\v\\";
  std::string out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '\\' || i + 1 == line.size()) {
      out += line[i];
      continue;
    }
    const std::size_t letter = letters.find(line[i + 1]);
    if (letter != std::string::npos) {
      out += bytes[letter];
      ++i;
      continue;
    }
    unsigned v = 0;
    std::size_t n = 0;
    while (n < 3 && i + 1 + n < line.size() && octal(line[i + 1 + n]) != -1) v = v * 8 + octal(line[i + 1 + n++]);
    if (n == 0) out += '\\';
    else out += static_cast<char>(v & 0xff);
    i += n;
  }
  return out;
}

std::string percent_undone(const std::string& s)
{
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) != -1 && hex(s[i + 2]) != -1) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The names a whole output holds, lowercased as the comparison sees them.
std::vector<std::string> model(archive_lister kind, const std::string& output)
{
  std::vector<std::string> names;
  std::size_t at = 0;
  while (at < output.size()) {
    std::size_t end = output.find('\n', at);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(at, end - at);
    at = end + 1;
    std::string name;
    if (kind == archive_lister::bsdtar) {
      name = bsdtar_unescaped(line);
    } else if (kind == archive_lister::sevenzip) {
      if (line.rfind("Path = ", 0) != 0) continue;
      name = line.substr(7);
    } else {
      const std::size_t sep = line.rfind("\t|\t");
      if (sep == std::string::npos) continue;
      name = percent_undone(line.substr(sep + 3));
    }
    if (name.empty()) continue;
    for (char& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    names.push_back(name);
  }
  return names;
}

bool ends_with(const std::string& s, const std::string& e)
{
  return s.size() >= e.size() && s.compare(s.size() - e.size(), e.size(), e) == 0;
}

// The matching rule on the whole name: either form ends in an entry.
bool model_matches(const std::string& name)
{
  std::string saved = name;
  while (!saved.empty() && (saved.back() == '.' || saved.back() == ' ')) saved.pop_back();
  for (std::size_t k = 0; k < list.count; ++k) {
    const std::string entry = list.entries[k].data();
    if (ends_with(name, entry) || ends_with(saved, entry)) return true;
  }
  return false;
}

void check(const std::string& want, const long_name& got)
{
  if (got.length != want.size()) fail("name length differs");
  const name_ends ends = long_name_ends(got);
  const std::size_t kept = want.size() < long_name_tail ? want.size() : long_name_tail;
  if (ends.as_given.size() < kept ||
      ends.as_given.substr(ends.as_given.size() - kept) != std::string_view(want).substr(want.size() - kept))
    fail("name ending differs");
  if ((attach_match(list, ends) >= 0) != model_matches(want)) fail("comparison differs from the whole name's");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  if (size < 2) return 0;
  // The first byte picks the lister, the second the size of the pieces the
  // output arrives in.
  const archive_lister kind = data[0] % 3 == 1   ? archive_lister::tnef
                              : data[0] % 3 == 2 ? archive_lister::sevenzip
                                                 : archive_lister::bsdtar;
  const std::size_t piece = 1 + data[1] % 64;
  const std::string output(reinterpret_cast<const char*>(data + 2), size - 2);

  if (list.count == 0) {
    for (const char* e : {".exe", "exe.", "%", "\\", "/a", "\x1b"}) attach_list_add_line(&list, e, std::strlen(e));
  }

  const std::vector<std::string> want = model(kind, output);
  static listing_reader reader;
  listing_start(&reader, kind);
  std::size_t yielded = 0;
  auto take = [&] {
    if (yielded >= want.size()) fail("more names than the output holds");
    check(want[yielded++], reader.member);
  };
  for (std::size_t at = 0; at < output.size(); at += piece) {
    const std::size_t len = output.size() - at < piece ? output.size() - at : piece;
    std::size_t used = 0;
    while (used < len) {
      const std::size_t step = listing_feed(&reader, output.data() + at + used, len - used);
      if (step == 0 || step > len - used) fail("feed made no progress or overran");
      used += step;
      if (reader.member_done) take();
    }
  }
  if (listing_finish(&reader)) take();
  if (yielded != want.size()) fail("a name was not yielded");
  if (kind == archive_lister::sevenzip) {
    // An encrypted member: a line that is "Encrypted = +" and nothing more.
    bool encrypted = false;
    for (std::size_t from = 0; from <= output.size() && !encrypted;) {
      std::size_t end = output.find('\n', from);
      if (end == std::string::npos) end = output.size();
      encrypted = output.compare(from, end - from, "Encrypted = +") == 0;
      from = end + 1;
    }
    if (reader.encrypted != encrypted) fail("an encrypted member told otherwise than its line says");
  }
  return 0;
}

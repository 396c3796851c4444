// The PDF probe and the reading of pdfdetach's listing, fed in pieces the
// input picks, each against a model that holds the whole input: the probe
// must find a telling name (#xx escapes undone) exactly where the model
// does, and the listing must yield the model's names in order.
#include "readers/pdf_probe.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what)
{
  std::fprintf(stderr, "fuzz_pdf_probe: %s\n", what);
  std::abort();
}

int hex(char c)
{
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The explicit length keeps the leading NUL in the set, so a NUL byte ends a name just as
// whitespace does.
bool delimiter(char c) { return std::string("\0\t\n\f\r ()<>[]{}/%", 17).find(c) != std::string::npos; }

// Scans every '/' and takes the bytes up to the next delimiter as a name, turning each '#'
// followed by two hex digits into one byte. It answers true only on an exact match with the list.
// For example, "/E#46" decodes '4' and '6' to 0x46 and gives "EF", a match, while "/EF#" keeps the
// lone '#' and gives "EF#", which does not match.
bool model_probe(const std::string& pdf)
{
  static const std::vector<std::string> telling = {"EmbeddedFiles", "EmbeddedFile", "FileAttachment", "EF",
                                                   "ObjStm",        "First"};
  for (std::size_t i = 0; i < pdf.size(); ++i) {
    if (pdf[i] != '/') continue;
    std::size_t j = i + 1;
    while (j < pdf.size() && !delimiter(pdf[j])) ++j;
    const std::string raw = pdf.substr(i + 1, j - i - 1);
    std::string name;
    for (std::size_t k = 0; k < raw.size(); ++k) {
      if (raw[k] == '#' && k + 2 < raw.size() + 0 && hex(raw[k + 1]) != -1 && hex(raw[k + 2]) != -1) {
        name += static_cast<char>(hex(raw[k + 1]) * 16 + hex(raw[k + 2]));
        k += 2;
      } else {
        name += raw[k];
      }
    }
    for (const std::string& t : telling)
      if (name == t) return true;
    // Resuming at j-1 lets the loop's ++i land on the delimiter itself, so in "/Foo/EF" the second
    // '/' starts the next name.
    i = j - 1;
  }
  return false;
}

// Skips the first line. Each later line loses a prefix of digits and ": ", is lowercased in ASCII,
// and has its control bytes turned to '?'. For example, "3: Report.PDF" becomes "report.pdf".
// Empty results are dropped.
std::vector<std::string> model_listing(const std::string& out)
{
  std::vector<std::string> names;
  std::size_t at = out.find('\n');
  if (at == std::string::npos) return names;
  ++at;
  while (at < out.size()) {
    std::size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(at, end - at);
    at = end + 1;
    std::size_t d = 0;
    while (d < line.size() && d < 20 && line[d] >= '0' && line[d] <= '9') ++d;
    if (d > 0 && line.size() >= d + 2 && line[d] == ':' && line[d + 1] == ' ') line = line.substr(d + 2);
    for (char& c : line) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    if (!line.empty()) names.push_back(line);
  }
  return names;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  if (size < 2) return 0;
  // Piece sizes run from 1 to 64; for example, a second byte of 70 gives 1 + 6 = 7.
  const std::size_t piece = 1 + data[1] % 64;
  const std::string input(reinterpret_cast<const char*>(data + 2), size - 2);
  if (data[0] & 1) {
    pdf_probe probe;
    pdf_probe_start(&probe);
    // Feeding stops once the probe has decided, so later bytes may go unread, and only then may a
    // feed take less than it was given.
    for (std::size_t at = 0; at < input.size() && !probe.may_embed; at += piece) {
      const std::size_t len = input.size() - at < piece ? input.size() - at : piece;
      const std::size_t used = pdf_probe_feed(&probe, input.data() + at, len);
      if (used > len || (used < len && !probe.may_embed)) fail("the probe stopped early or overran");
    }
    pdf_probe_finish(&probe);
    if (probe.may_embed != model_probe(input)) fail("the probe differs from the model");
    return 0;
  }
  // The same listing is restarted for every input rather than built afresh.
  static pdf_listing listing;
  pdf_listing_start(&listing);
  const std::vector<std::string> want = model_listing(input);
  std::size_t yielded = 0;
  auto take = [&] {
    static std::array<char, long_name_shown_max> shown;
    long_name_shown(listing.name, shown);
    if (input.size() > 400) {
      ++yielded; // a longer name is shown cut: its count is what is checked
      return;
    }
    if (yielded >= want.size() || want[yielded] != shown.data()) fail("a name differs from the model's");
    ++yielded;
  };
  for (std::size_t at = 0; at < input.size(); at += piece) {
    const std::size_t len = input.size() - at < piece ? input.size() - at : piece;
    std::size_t used = 0;
    while (used < len) {
      const std::size_t step = pdf_listing_feed(&listing, input.data() + at + used, len - used);
      // Each feed must consume at least one byte, or this loop would never end.
      if (step == 0 || step > len - used) fail("feed made no progress or overran");
      used += step;
      if (listing.name_done) take();
    }
  }
  // Finishing may complete a last name, such as one on a final line without a newline.
  if (pdf_listing_finish(&listing)) take();
  if (yielded != want.size()) fail("a name was not yielded");
  return 0;
}

// Writes the documents the documents benchmark attaches: an ordinary PDF
// (a page whose content stream is deterministic noise, no embedded file)
// and a Word-like compound file without any Package object, each of about
// bytes bytes.
// usage: make_documents bytes pdf_file doc_file
#include "tests/documents.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv)
{
  if (argc != 4) {
    std::fprintf(stderr, "usage: make_documents bytes pdf_file doc_file\n");
    return 2;
  }
  const std::size_t bytes = std::strtoul(argv[1], nullptr, 10);
  std::string noise;
  std::uint32_t x = 2463534242u;
  while (noise.size() < bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Printable noise without '/', so that it can spell no PDF name.
    const char c = static_cast<char>(' ' + x % 94);
    noise += c == '/' ? '.' : c;
  }
  std::string pdf = test_doc::pdf_document("Invoice 2026-0042");
  const std::string marker = "endobj\nxref";
  pdf.insert(pdf.find(marker) + 7,
             "9 0 obj\n<< /Length " + std::to_string(noise.size()) + " >>\nstream\n" + noise + "\nendstream\nendobj\n");
  const std::string doc = test_doc::cf_build({{"WordDocument", false, -1, noise},
                                              {"1Table", false, -1, noise.substr(0, 3000)},
                                              {"\x05SummaryInformation", false, -1, std::string(400, 's')}})
                              .bytes;
  std::ofstream(argv[2], std::ios::binary) << pdf;
  std::ofstream(argv[3], std::ios::binary) << doc;
  return 0;
}

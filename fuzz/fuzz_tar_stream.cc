// The tar stream bsdtar makes of an Office file's members, as the scanner
// splits it. The input either lays out entries (type, content) that the
// tests' writer turns into a stream, whose regular members the model knows,
// or is taken raw. Fed in pieces the input picks, the members handed on
// must be the model's, whole and in order; raw, every event must be well
// formed (bytes only inside a member, an end only after a start).
#include "exam/documents.h"

#include "tests/documents.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what)
{
  std::fprintf(stderr, "fuzz_tar_stream: %s\n", what);
  std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  if (size < 2) return 0;
  const std::size_t piece = 1 + data[1] % 700;
  const std::uint8_t* p = data + 2;
  const std::uint8_t* end = data + size;
  std::string stream;
  std::vector<std::string> want;
  const bool raw = data[0] & 1;
  if (raw) {
    stream.assign(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p));
  } else {
    static const char types[] = {'0', '\0', '7', '5', 'x', 'g', 'L', '2'};
    while (end - p >= 3) {
      const char type = types[p[0] % 8];
      const std::size_t n = (static_cast<std::size_t>(p[1]) << 8 | p[2]) % 1500;
      p += 3;
      std::string content;
      for (std::size_t k = 0; k < n; ++k) content += static_cast<char>(k * 7 + n);
      stream += test_doc::tar_entry("m", type, content);
      if ((type == '0' || type == '\0' || type == '7') && !content.empty()) want.push_back(content);
    }
    stream += test_doc::tar_end();
  }

  tar_splitter t;
  tar_start(&t);
  std::vector<std::string> got;
  bool open = false, ended = false, damaged = false;
  for (std::size_t at = 0; at < stream.size() && !ended && !damaged; at += piece) {
    const std::size_t len = stream.size() - at < piece ? stream.size() - at : piece;
    std::size_t used = 0;
    while (used < len && !ended && !damaged) {
      tar_event e = tar_event::none;
      std::size_t from = 0, n = 0;
      const char* q = stream.data() + at + used;
      const std::size_t step = tar_feed(&t, q, len - used, &e, &from, &n);
      if (step > len - used) fail("feed overran");
      if (step == 0 && e == tar_event::none) fail("feed made no progress");
      used += step;
      if (e == tar_event::member_bytes) {
        if (from + n > step || n == 0) fail("member bytes outside what was consumed");
        if (t.member_start) {
          if (open) fail("a member started inside another");
          got.emplace_back();
          open = true;
        } else if (!open) {
          fail("member bytes outside a member");
        }
        got.back().append(q + from, n);
      } else if (e == tar_event::member_end) {
        if (!open) fail("a member ended that had not started");
        open = false;
      } else if (e == tar_event::end) {
        ended = true;
      } else if (e == tar_event::damaged) {
        damaged = true;
      }
    }
  }
  if (!raw) {
    if (!ended || damaged) fail("a well-formed stream did not end well");
    if (got != want) fail("members differ from the model's");
  }
  return 0;
}

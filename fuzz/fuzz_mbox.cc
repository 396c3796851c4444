// The mbox reader as quelmar-check uses it: arbitrary bytes, fed in pieces
// the input chooses, split and unquoted, and each message read again from
// where the split found it. Checked against a model that holds the whole
// file as lines: a line that begins with "From " starts a message, the
// blank line before it and a blank last line belong to no message, a line
// of '>'s then "From " loses one '>', bytes before the first From_ line
// are no message's.
#include "check/mbox.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what)
{
  std::fprintf(stderr, "fuzz_mbox: %s\n", what);
  std::abort();
}

struct model_message {
  std::uint64_t start;
  std::string bytes;
};

bool blank(const std::string& line) { return line == "\n" || line == "\r\n"; }

bool starts_with(const std::string& s, std::size_t at, const char* prefix)
{
  return s.compare(at, std::string(prefix).size(), prefix) == 0;
}

std::vector<model_message> model(const std::string& in)
{
  std::vector<model_message> out;
  std::vector<std::string> lines;
  bool open = false;
  auto close = [&] {
    if (!open) return;
    if (!lines.empty() && blank(lines.back())) lines.pop_back();
    for (const std::string& l : lines) out.back().bytes += l;
    lines.clear();
    open = false;
  };
  std::size_t at = 0;
  while (at < in.size()) {
    const std::size_t nl = in.find('\n', at);
    const std::size_t end = nl == std::string::npos ? in.size() : nl + 1;
    std::string line = in.substr(at, end - at);
    at = end;
    if (starts_with(line, 0, "From ")) {
      close();
      out.push_back({at, ""});
      open = true;
      continue;
    }
    std::size_t q = 0;
    while (q < line.size() && line[q] == '>') ++q;
    if (q > 0 && starts_with(line, q, "From ")) line.erase(0, 1);
    if (open) lines.push_back(line);
  }
  close();
  return out;
}

void collect(void* context, const char* bytes, std::size_t n) { static_cast<std::string*>(context)->append(bytes, n); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  if (size < 1) return 0;
  // The first byte picks the piece size, so every split is tried.
  const std::size_t piece = 1 + data[0] % 17;
  const std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::vector<model_message> want = model(in);

  std::vector<model_message> got;
  std::string current;
  mbox_reader reader;
  mbox_start(&reader, 0, false);
  const mbox_sink sink{&current, collect};
  bool open = false;
  auto on_event = [&] {
    if (reader.event == mbox_event::message_ends) {
      if (!open) fail("an end without a beginning");
      got.back().bytes = current;
      open = false;
    }
    if (reader.event == mbox_event::message_begins) {
      if (open) fail("a beginning without the end before it");
      current.clear();
      got.push_back({reader.message_start, ""});
      open = true;
    }
  };
  for (std::size_t at = 0; at < in.size(); at += piece) {
    const std::size_t n = in.size() - at < piece ? in.size() - at : piece;
    std::size_t done = 0;
    while (done < n) {
      const std::size_t k = mbox_feed(&reader, in.data() + at + done, n - done, sink);
      if (k == 0) fail("no progress");
      done += k;
      on_event();
    }
  }
  mbox_finish(&reader, sink);
  on_event();
  if (open) got.back().bytes = current;
  if (reader.offset != in.size()) fail("offset is not the input's length");

  if (got.size() != want.size()) fail("number of messages");
  for (std::size_t k = 0; k < want.size(); ++k) {
    if (got[k].start != want[k].start) fail("message start");
    if (got[k].bytes != want[k].bytes) fail("message bytes");
    // Read again from its start, as a child reads its message.
    std::string again;
    mbox_reader r;
    mbox_start(&r, want[k].start, true);
    const mbox_sink s{&again, collect};
    std::size_t at = static_cast<std::size_t>(want[k].start);
    bool ended = false;
    while (at < in.size() && !ended) {
      at += mbox_feed(&r, in.data() + at, in.size() - at, s);
      ended = r.event == mbox_event::message_ends;
    }
    if (!ended) mbox_finish(&r, s);
    if (again != want[k].bytes) fail("message read again");
  }
  return 0;
}

#include "check/mbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

void collect(void* context, const char* bytes, std::size_t n) { static_cast<std::string*>(context)->append(bytes, n); }

// One pass over the whole input in pieces of `piece` bytes: the messages'
// unquoted bytes and where each began.
struct split_result {
  std::vector<std::string> messages;
  std::vector<std::uint64_t> starts;
};

split_result split(const std::string& in, std::size_t piece)
{
  split_result r;
  std::string current;
  mbox_reader reader;
  mbox_start(&reader, 0, false);
  const mbox_sink sink{&current, collect};
  bool open = false;
  auto on_event = [&] {
    if (reader.event == mbox_event::message_ends) {
      r.messages.push_back(current);
      open = false;
    }
    if (reader.event == mbox_event::message_begins) {
      current.clear();
      r.starts.push_back(reader.message_start);
      open = true;
    }
  };
  for (std::size_t at = 0; at < in.size(); at += piece) {
    const std::size_t n = std::min(piece, in.size() - at);
    std::size_t done = 0;
    while (done < n) {
      done += mbox_feed(&reader, in.data() + at + done, n - done, sink);
      on_event();
    }
  }
  mbox_finish(&reader, sink);
  on_event();
  if (open) r.messages.push_back(current);
  return r;
}

// A message read again from where the split found it, as a child reads it.
std::string reread(const std::string& in, std::uint64_t start)
{
  std::string message;
  mbox_reader reader;
  mbox_start(&reader, start, true);
  const mbox_sink sink{&message, collect};
  std::size_t at = static_cast<std::size_t>(start);
  while (at < in.size()) {
    at += mbox_feed(&reader, in.data() + at, in.size() - at, sink);
    if (reader.event == mbox_event::message_ends) return message;
  }
  mbox_finish(&reader, sink);
  return message;
}

TEST(mbox, splits_and_unquotes_in_any_pieces)
{
  const std::string quotes(1000, '>');
  struct {
    const char* name;
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"blank line before From_ is the separator's",
       "From a@b Mon\nX: 1\n\nbody\n\nFrom c@d Tue\nY: 2\n\nb2\n",
       {"X: 1\n\nbody\n", "Y: 2\n\nb2\n"}},
      {"damaged From_ lines split without a blank line", "From \nA\nFrom x\nB\n", {"A\n", "B\n"}},
      {"one quote undone, mboxrd",
       "From a\n>From x\n>>From y\n>Fromage\n> From z\n",
       {"From x\n>From y\n>Fromage\n> From z\n"}},
      {"a long run of quotes", "From a\n" + quotes + "From x\n", {quotes.substr(1) + "From x\n"}},
      {"CRLF lines", "From a\r\nA\r\n\r\nFrom b\r\nB\r\n\r\n", {"A\r\n", "B\r\n"}},
      {"only the last blank line is the separator's", "From a\nA\n\n\n\nFrom b\n", {"A\n\n\n", ""}},
      {"bytes before the first From_ belong to no message", "junk\n\nFrom a\nA\n", {"A\n"}},
      {"no line feed at the end", "From a\nA", {"A"}},
      {"a started quote at the end is content", "From a\n\n>Fr", {"\n>Fr"}},
      {"a From_ line cut off by the end", "From a\nA\nFrom b", {"A\n", ""}},
      {"a lone CR line is content", "From a\n\rX\n\r", {"\rX\n\r"}},
      {"From inside a line", "From a\nsay From x\n", {"say From x\n"}},
      {"From without its blank is not a separator", "From a\nFrom:x\nFrom\n", {"From:x\nFrom\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, c.in.size()}) {
      SCOPED_TRACE(piece);
      const split_result r = split(c.in, piece);
      EXPECT_EQ(r.messages, c.want);
      ASSERT_EQ(r.starts.size(), c.want.size());
      for (std::size_t k = 0; k < r.starts.size(); ++k) EXPECT_EQ(reread(c.in, r.starts[k]), c.want[k]) << k;
    }
  }
}

TEST(mbox, offsets_count_every_byte)
{
  const std::string in = "From a\nA\n\nFrom b\nBB\n";
  const split_result r = split(in, 4);
  ASSERT_EQ(r.starts.size(), 2u);
  EXPECT_EQ(r.starts[0], 7u);
  EXPECT_EQ(r.starts[1], in.find("BB"));
}

} // namespace

// The mbox reader: splits an mbox file into its messages and undoes the
// quoting of From_ lines, fed bytes in any split. It judges nothing.
//
// Split: every line that begins with "From " starts a message, as Python's
// mailbox module and most readers split, also when the line is damaged (no
// address or date) and when no blank line stands before it; the one blank
// line before it belongs to the separator, not to the message before. Bytes
// before the first From_ line belong to no message.
//
// Unquoting is mboxrd's: a line of one or more '>' then "From " loses one
// '>'. An mboxrd writer quotes every such line, so this restores its
// messages exactly; an mboxo writer quotes only "From " itself, and for its
// ">From " lines the two rules agree. Only a line that was ">From " before
// an mboxo writer stored it comes out one '>' short, which no name a
// recipient sees depends on.
#pragma once

#include <cstddef>
#include <cstdint>

// Where unquoted message bytes go; data may be null to only split.
struct mbox_sink {
  void* context;
  void (*data)(void* context, const char* bytes, std::size_t n);
};

enum class mbox_event {
  none,
  message_ends,   // the current message ended before the From_ line now read
  message_begins, // a From_ line ended: the message's bytes start at message_start
};

struct mbox_reader {
  int state;
  bool in_message;
  mbox_event event;
  std::uint64_t offset;        // bytes consumed so far, counted from the start given
  std::uint64_t message_start; // offset of the message's first byte
  std::uint64_t quotes;        // '>' at the start of this line
  std::size_t matched;         // bytes of "From " matched after them
  std::size_t held;            // a blank line held back: 0, 1 ("\n") or 2 ("\r\n")
  bool held_cr;                // a '\r' that may begin a blank "\r\n"
};

// Starts a reader at offset. inside_message: the bytes that follow are a
// message's own (after its From_ line), as when a message is read again from
// where a split found it.
void mbox_start(mbox_reader* r, std::uint64_t offset, bool inside_message);

// Consumes bytes up to and including the one that completes an event, or
// all of them; returns how many were consumed and sets r->event. Message
// bytes go to sink as they are known.
std::size_t mbox_feed(mbox_reader* r, const char* bytes, std::size_t len, const mbox_sink& sink);

// At the end of the input: what the reader still held goes to the open
// message, but a blank last line, which belongs to the separator. A From_
// line cut off by the end begins an empty message: r->event is then
// message_begins, else none.
void mbox_finish(mbox_reader* r, const mbox_sink& sink);

// The listing readers: pure, bounded state machines over a lister's
// output, fed bytes, yielding member names. They read no setting and no
// list and judge nothing.
#pragma once

#include "readers/container.h"
#include "readers/name.h"

#include <cstddef>

// Reads a lister's output a chunk at a time and yields the member names in
// it, of any number and length, in fixed memory.
//
// bsdtar -t prints a name per line with its unprintable bytes escaped (\n,
// \t, \\ and the like, \ooo for the rest), so a line always ends a name;
// the escapes are undone. 7-Zip's technical listing (7zz l -slt) names a
// member per "Path = <name>" line, and tells an encrypted one by an
// "Encrypted = +" line. tnef -t prints "<name>\t|\t<name as
// saved>" per line; the name as saved has '/', '%', control bytes and the other bytes
// Windows forbids as %XX and never a tab or line feed, so the text after
// the last "\t|\t" of a line, %XX undone, is the name whole, while the raw
// name in front may span lines. A line without the separator names nothing.
struct listing_reader {
  archive_lister kind;
  bool member_done;     // listing_feed completed a name: member holds it
  bool in_member;       // tnef: the separator was seen on this line
  int escape;           // a pending escape: 0 none, else its state; 7zz: bytes of "Path = " matched, -1 none
  unsigned code;        // the escape's value so far
  char pending[2];      // tnef: "%X" not yet known to be an escape
  char last[2];         // tnef: the line's two bytes before this one
  std::size_t line_len; // 7zz: bytes of the line so far
  char line_head[16];   // 7zz: its first bytes
  bool encrypted;       // 7zz: a member's content is encrypted
  long_name member;
};

void listing_start(listing_reader* r, archive_lister kind);

// Consumes bytes up to and including the end of the next name, or all of
// them: returns how many were consumed. When r->member_done is set, the
// name is in r->member until the next call. An empty name is not yielded.
std::size_t listing_feed(listing_reader* r, const char* bytes, std::size_t len);

// At the end of the output: true when a last name without its line feed is
// left, then in r->member.
bool listing_finish(listing_reader* r);

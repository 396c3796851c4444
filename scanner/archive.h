// Archive members: the names inside the archives and TNEF containers that
// unpacking left, compared with the list one level deep. ripmime does not
// open archives, and a forbidden program mostly travels inside one.
#pragma once

#include "common/spawn.h"
#include "scanner/judge.h"
#include "scanner/name.h"
#include "scanner/state.h"

#include <sys/types.h>

#include <cstddef>

// Which outside program lists a file's members: bsdtar for zip (Office
// files too), 7z, rar, cab, tar (plain or compressed) and ISO 9660 images,
// tnef for TNEF (winmail.dat).
enum class archive_lister { none, bsdtar, tnef };

// The file's start that archive_kind reads, and how far back from its end
// it looks for a zip's end record (the record and the longest comment).
constexpr std::size_t archive_head_bytes = 512;
constexpr std::size_t zip_end_search_bytes = 22 + 65535;

// Judges an open regular file of size bytes by its content alone, never by
// its name: a zip named Statement.pdf is a zip. A zip is also recognised by
// its end record alone, since zip readers find the members from the end and
// open a zip behind any prefix. Reads through buffer. -1 with errno when
// the file cannot be read.
int archive_kind(int fd, off_t size, step_buffer_t& buffer, archive_lister* kind);

// Reads a lister's output a chunk at a time and yields the member names in
// it, of any number and length, in fixed memory.
//
// bsdtar -t prints a name per line with its unprintable bytes escaped (\n,
// \t, \\ and the like, \ooo for the rest), so a line always ends a name;
// the escapes are undone. tnef -t prints "<name>\t|\t<name as saved>" per
// line; the name as saved has '/', '%', control bytes and the other bytes
// Windows forbids as %XX and never a tab or line feed, so the text after
// the last "\t|\t" of a line, %XX undone, is the name whole, while the raw
// name in front may span lines. A line without the separator names nothing.
struct listing_reader {
  archive_lister kind;
  bool member_done;   // listing_feed completed a name: member holds it
  bool in_member;     // tnef: the separator was seen on this line
  int escape;         // a pending escape: 0 none, else its state
  unsigned code;      // the escape's value so far
  char pending[2];    // tnef: "%X" not yet known to be an escape
  char last[2];       // tnef: the line's two bytes before this one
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

// The source of archive members: lists every regular file of the current
// directory but the spool files whose content is an archive, until the
// deadline, and judges its members, each shown as "<archive>/<member>".
// Passes at once when the settings leave archives unlisted. Defers when a
// lister could not be run, was killed, ran past the deadline (it is then
// ended with what it started; a progress line says so) or could not be
// read, or when the directory or a file in it could not be read: our own
// fault. An archive the lister cannot read passes, with a progress line
// naming it; the names it printed before it failed have been judged.
void archive_members(const examination& e, verdict* v);

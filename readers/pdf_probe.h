// PDF: whether a file can hold an embedded file at all, read in process,
// and the reading of the outside lister's output for those that can.
//
// A file a viewer offers from a PDF is an embedded file stream referenced
// by the /EF entry of a /Filespec dictionary, and the viewer finds it via the
// catalog's /EmbeddedFiles name tree or a /FileAttachment annotation. The
// dictionaries holding those names sit either in the file as plain text
// (encryption covers strings and streams, never names) or compressed in an
// object stream, which no reader can open without its /First and whose
// dictionary is itself plain text (a stream never sits in an object
// stream). So a file in which none of /EmbeddedFiles, /EmbeddedFile,
// /FileAttachment, /EF, /ObjStm or /First appears as a name, #xx escapes
// undone, holds no file a viewer offers. Strings, comments and stream data
// are searched too, never skipped: a stray match only costs a listing.
#pragma once

#include "readers/name.h"

#include <cstddef>

// Readers find the header anywhere in the first 1024 bytes.
constexpr std::size_t pdf_head_bytes = 1024;
bool pdf_recognised(const char* head, std::size_t len);

constexpr std::size_t pdf_name_max = 16; // bytes of a name kept: the longest looked for fits

struct pdf_probe {
  bool may_embed;
  bool in_name;
  int escape; // a #xx escape: 0 none, 1 after '#', 2 after one digit
  int escape_high;
  std::size_t name_len; // grows past pdf_name_max: then no name matches
  char name[pdf_name_max];
};

void pdf_probe_start(pdf_probe* p);
// Reads on until may_embed is set (returns how far it read) or the bytes end.
std::size_t pdf_probe_feed(pdf_probe* p, const char* bytes, std::size_t len);
// At the end of the file: a name the file ends in counts too.
void pdf_probe_finish(pdf_probe* p);

// pdfdetach -list prints "<n> embedded files", then "<i>: <name>" a line
// each, the name converted to UTF-8 as it is. A name holding a line feed
// goes on over several lines, so a line without the "<i>: " prefix is
// yielded whole: the name's ending is then on its last line.
struct pdf_listing {
  int state;
  bool name_done; // pdf_listing_feed completed a name: name holds it
  int prefix_len; // bytes of a possible "<i>: " seen on this line
  char prefix[24];
  long_name name;
};

void pdf_listing_start(pdf_listing* l);
// As listing_feed in archive.h: consumes up to the end of the next name.
std::size_t pdf_listing_feed(pdf_listing* l, const char* bytes, std::size_t len);
// At the end of the output: true when a last name without its line feed
// is left in l->name.
bool pdf_listing_finish(pdf_listing* l);

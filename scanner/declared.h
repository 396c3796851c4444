// Declared names: the attachment names a message states in its own headers
// (Content-Type name, Content-Disposition filename, in every RFC 2047 and
// RFC 2231 spelling) and in uuencode "begin" lines, read from the spooled
// message and compared with the list by the rule of the unpacked names.
// ripmime's names are what it chose to write; these are what a mail client
// shows and saves, so a name ripmime cuts, drops or prefers away is still
// judged.
#pragma once

#include "scanner/attach.h"

#include <cstddef>

// Longest line held whole; a longer one goes on in pieces (a boundary line
// longer than this is still seen when the rest of it is blank).
constexpr std::size_t declared_line_max = 2048;
// Longest boundary followed; a multipart with a longer one refuses.
constexpr std::size_t declared_boundary_max = declared_line_max - 8;
// Longest Content-Type or Content-Disposition field, unfolded; a longer one
// refuses, so a name is never cut before its ending is compared.
constexpr std::size_t declared_field_max = 32768;
// Multipart levels open at once, over every layer.
constexpr std::size_t declared_frames_max = 128;
// Layers: the message itself and each base64 or quoted-printable encoded
// container (message/rfc822 or multipart) inside it.
constexpr std::size_t declared_layers_max = 64;
// RFC 2231 continuation numbers followed (name*0 ... name*511), and pieces
// of one name kept from one field; past either the message refuses.
constexpr std::size_t declared_pieces_max = 512;

// The name field of the record when a message goes beyond these limits.
constexpr char declared_too_deep[] = "mime-nesting-too-deep";
constexpr char declared_too_long[] = "mime-header-too-long";

constexpr int declared_none = 0;
constexpr int declared_match = 1;  // attach_name holds the declared name, as shown
constexpr int declared_beyond = 2; // attach_name holds declared_too_deep or declared_too_long

// The parser on its own, fed the message in any split: begin, feed, end.
// Feed returns the outcome so far; once it is not declared_none, the rest
// of the message is not read.
void declared_begin();
int declared_feed(const char* bytes, std::size_t n);
int declared_end();

// Called with every declared name before it is compared (tests and the
// fuzz target watch the names through it).
using declared_name_hook = void (*)(const long_name& name);
extern declared_name_hook declared_on_name;

// Reads msg_file in the current directory: declared_match or
// declared_beyond (attach_name set), declared_none, or -1 with errno when
// the file cannot be read. An empty list refuses nothing: declared_none.
int check_declared();

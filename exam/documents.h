// Files embedded in documents: the names a recipient can open from inside
// a Word, Excel or PowerPoint file, an Outlook item, an RTF or a PDF. Mail
// that carries a program now often hides it so, behind an icon, since
// Office blocks macros in files from the internet.
//
// Each unpacked file is recognised by its content alone: a compound file
// by its signature, RTF by "{\rt", a PDF by "%PDF-" in its first kilobyte,
// a zip-based Office file by its [Content_Types].xml. The readers
// (ole2.h, rtf_objects.h, pdf_probe.h) run in process in fixed memory; two
// things need a decompressor, and get an outside program under the
// deadline: pdfdetach lists a PDF's files, only when the in-process probe
// finds that it can hold one, and bsdtar hands on an Office file's members
// as a tar stream, of which those that are compound files are read.
#pragma once

#include "exam/judge.h"
#include "exam/parts.h"

#include <cstdint>

// Seconds a document's outside program may take at most, within its share
// of the budget for documents (budget.h) and the run's deadline.
constexpr int document_lister_seconds = 10;

// Bytes of an Office file's members bsdtar may hand on: its pictures and
// media come through whole, and an ordinary document's are a few
// megabytes. A bomb of a zip is ended there, and the document is opaque.
constexpr std::uint64_t document_stream_bytes = std::uint64_t{256} << 20;

// Bytes of a compound file inside an RTF object or an Office file's member
// kept in the temporary file it is read from; a larger one is unreadable.
constexpr std::uint64_t embedded_compound_max = std::uint64_t{64} << 20;

// Reads a tar stream (bsdtar's pax output) a chunk at a time and hands on
// each regular member's bytes; pax and GNU extension records are passed
// over. Sizes in base-256 (8 GB and more) end the stream as unreadable.
struct tar_splitter {
  int state;
  std::uint64_t left;   // bytes of the member or its padding still to come
  std::uint32_t filled; // bytes of the header read
  bool regular;
  std::uint32_t pad;  // bytes after the content to the block's end
  bool first_pending; // the member's first bytes are still to be handed on
  bool member_start;  // the bytes just handed on start their member
  int zero_headers;
  char header[512];
};

enum class tar_event { none, member_bytes, member_end, damaged, end };

void tar_start(tar_splitter* t);

// Consumes bytes up to the next event: returns how many, with the event in
// *event; for member_bytes, the member's bytes are bytes[*from, *from + *n).
std::size_t tar_feed(tar_splitter* t, const char* bytes, std::size_t len, tar_event* event, std::size_t* from,
                     std::size_t* n);

// The documents of one message start: the readers' memory is one value
// for the run, its temporary file not yet made, the message's budget for
// documents (budget.h) whole.
void documents_start(const settings& s);

// The document step of a part: the file open on fd (shown as name, at the
// path file from the work directory, of size
// bytes, kind sniffed by its first bytes) is read as that document and
// every embedded name judged, shown as "<document>/<name>". Reads by
// position, but hands fd to an outside program as it stands: its offset
// must be 0. Defers when the file or the temporary file could not be read
// or written, or an outside program could not be started (exit 126 or 127
// too) or was still running at the message's limit: our own fault. A
// document that cannot be read (damaged, past a cap, a program that failed
// on it or was killed) is opaque with the reason damaged; one whose program
// the budget for documents leaves unrun, or ends past its share of time,
// its output cap, its CPU or memory limit, is opaque with the reason
// document_over_budget: judge_opaque decides; the names read before have
// been judged. Whatever a program left running in a session of its own is
// ended after it.
void document_part(const examination& e, const char* name, const char* file, int fd, std::uint64_t size,
                   document_kind kind, verdict* v);

// The documents of the message are done: the temporary file is closed.
void documents_end();

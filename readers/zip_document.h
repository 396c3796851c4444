// Documents built on zip: a .docx, .odt, .epub or .xps is a zip, but no
// recipient opens it as a folder. Explorer, Finder and a mail client hand
// it by its name to the document's program (Word, LibreOffice, an
// e-reader, the XPS viewer), which shows its text and its embedded
// objects, never its parts as files. This module tells whether a zip is
// such a document: its content shows a document format's own markers AND
// its name ends in an extension the system hands to that format's
// program. It reads and answers; it judges nothing.
//
// The markers, from each format's own packaging rules:
//   opc   Office Open XML (ECMA-376 Part 2, Open Packaging Conventions)
//         and XPS (ECMA-388, OpenXPS) are OPC packages: a part named
//         "[Content_Types].xml" (or its first interleaved piece).
//   odf   OpenDocument (OASIS ODF 1.2 Part 3, packages) and its
//         OpenOffice.org 1.x forerunners: a first member named "mimetype",
//         stored, whose whole content is application/vnd.oasis.opendocument.*
//         (application/vnd.sun.xml.*).
//   epub  EPUB (EPUB 3 Open Container Format): a first member "mimetype",
//         stored, whose whole content is application/epub+zip.
// A zip with both an OPC part list and a first mimetype says two things
// and is no document. The extensions are those the formats define and
// Windows and macOS associate with the formats' programs (zip_document.cc).
#pragma once

#include "readers/dir_read.h"
#include "readers/name.h"

#include <cstddef>
#include <string_view>

enum class doc_format : unsigned char { none, opc, odf, epub };

// A word for the format in diagnostics: "OOXML/XPS", "OpenDocument", "EPUB".
const char* doc_format_word(doc_format f);

// The format the name's extension hands its file to, or none. Compared
// without case, and as Windows saves the name: trailing dots and blanks
// dropped. Only the last path component counts.
doc_format zip_document_format_of_name(std::string_view name);

// Longest content of a mimetype member that can name a format.
constexpr std::size_t zip_document_mimetype_max = 96;

// The evidence of one view of a zip, its members fed in that view's order.
struct zip_document_probe {
  std::size_t members;
  bool content_types; // an OPC part list
  doc_format first;   // what a first, stored mimetype member declared
};

void zip_document_start(zip_document_probe* p);

// One member: its whole name (an empty one when it could not be read
// whole: it counts as a member and marks nothing), whether it is stored,
// and then its content (or no more than zip_document_mimetype_max + 1 of
// its first bytes).
void zip_document_member(zip_document_probe* p, std::string_view name, bool stored, std::string_view content);

// The format the evidence shows: none without markers or with markers of
// two formats.
doc_format zip_document_content(const zip_document_probe& p);

// The content format of the zip in file, read in process from its central
// directory and its local headers: each view that names members must show
// the same format. 0, or -1 with errno when a read failed.
int zip_document_read(const dir_file& file, doc_format* content);

// The content format shown by the first local header of a zip whose first
// bytes are head (a member read as a stream, once, front to back): that
// header must start head, its name and (for mimetype) its content within it.
doc_format zip_document_head(const unsigned char* head, std::size_t len);

// The document's format when the name's extension and the content agree,
// else none: a container, every member of which counts.
doc_format zip_document_of(std::string_view name, doc_format content);

// Whether a member of a document is something its program shows as a file
// of its own, whose name is then compared like any member's: anything under
// an "embeddings" folder at any depth (OOXML's embedded objects and
// packages) and OpenDocument's embedded objects ("Object N", OpenOffice.org
// 1's "ObjN", at any depth).
bool zip_document_shows(std::string_view member);

// The same for a name read a byte at a time (lowercased): one too long to
// be held whole is shown, as its middle is not known.
bool zip_document_shows(const long_name& member);

/*
 * Tests the zip document module: names, content markers read from zips that build_zip makes in
 * memory, the first local header alone, the agreement of name and content, and which members count
 * as shown. The helpers below build entries that set only the central name, data and method, and a
 * case that wants the local header to name something else sets local itself. content_of reads a
 * whole built zip through zip_document_read over a memory_file, so each content case passes
 * through both the central directory and the local headers.
 */
#include "readers/zip_document.h"

#include "readers/dir_read_test.h"
#include "readers/zip_build_test.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace dir_test;

namespace {

// Put in an entry's method field; 0, the default of mimetype, is the zip method for a stored
// member, which the odf and epub markers require.
constexpr std::uint16_t deflated = 8;

// Parts default to deflated placeholder content, so only their names can make them markers.
entry part(const std::string& name, const std::string& data = "<x/>", std::uint16_t method = deflated)
{
  entry e;
  e.central = name;
  e.data = data;
  e.method = method;
  return e;
}

// Stored by default, so a case passes deflated only to test the stored rule.
entry mimetype(const std::string& type, std::uint16_t method = 0) { return part("mimetype", type, method); }

// The OPC marker rests on this part's name alone: the case with it last still gives opc.
const entry content_types = part("[Content_Types].xml");

// A failed read is reported as a test failure while got stays none, so the case's own check also
// fails unless it wanted none.
doc_format content_of(const std::string& bytes)
{
  memory_file f(bytes);
  doc_format got = doc_format::none;
  EXPECT_EQ(zip_document_read({f.fd, 0, bytes.size()}, &got), 0);
  return got;
}

// The string's bytes are passed unchanged as unsigned bytes.
doc_format head_of(const std::string& bytes)
{
  return zip_document_head(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Each case traces one rule: case is ignored (Report.DOCX), trailing dots and blanks are dropped
// ("notes.odt. . " counts as notes.odt), only the part after the last slash or backslash counts,
// and a bare extension or a name that is only an extension names nothing.
TEST(ZipDocument, NamesTakeTheExtensionAsWindowsSavesIt)
{
  const struct {
    const char* name;
    doc_format want;
  } cases[] = {
      {"Report.DOCX", doc_format::opc},     {"quiz-book.epub", doc_format::epub},
      {"notes.odt. . ", doc_format::odf},   {"outer.zip/inner/x.xlsx", doc_format::opc},
      {"dir\\sheet.ods", doc_format::odf},  {"print.oxps", doc_format::opc},
      {"quiz-book.zip", doc_format::none},  {"quiz-book", doc_format::none},
      {"x.docx.zip", doc_format::none},     {"docx", doc_format::none},
      {".docx", doc_format::none},          {"font.otf", doc_format::none},
      {"x.docx/quiz.js", doc_format::none}, {"", doc_format::none},
  };
  for (const auto& c : cases) EXPECT_EQ(zip_document_format_of_name(c.name), c.want) << c.name;
}

// The content's format as the directory and the local headers show it.
TEST(ZipDocument, ContentShowsTheFormatsMarkers)
{
  // Neither a marker nor mimetype, so it leaves the format to the other members.
  const entry script = part("OEBPS/scripts/quiz.js");
  // The central directory names word/document.xml while the local header names the OPC part list,
  // so the two views disagree and the answer must be none.
  entry disagreeing = part("word/document.xml");
  disagreeing.local = "[Content_Types].xml";
  const struct {
    const char* what;
    std::vector<entry> entries;
    doc_format want;
  } cases[] = {
      {"OOXML", {content_types, part("word/document.xml"), part("word/webextensions/taskpane.js")}, doc_format::opc},
      {"OOXML, its part list last", {part("word/document.xml"), content_types}, doc_format::opc},
      {"EPUB", {mimetype("application/epub+zip"), script}, doc_format::epub},
      {"OpenDocument", {mimetype("application/vnd.oasis.opendocument.text"), part("content.xml")}, doc_format::odf},
      {"OpenOffice.org 1", {mimetype("application/vnd.sun.xml.calc"), part("content.xml")}, doc_format::odf},
      {"mimetype not first", {script, mimetype("application/epub+zip")}, doc_format::none},
      {"mimetype deflated", {mimetype("application/epub+zip", deflated), script}, doc_format::none},
      {"mimetype with a line end", {mimetype("application/epub+zip\n"), script}, doc_format::none},
      {"mimetype of another type", {mimetype("application/zip"), script}, doc_format::none},
      {"mimetype of an odd subtype", {mimetype("application/vnd.oasis.opendocument.te xt"), script}, doc_format::none},
      {"both markers", {mimetype("application/epub+zip"), content_types, script}, doc_format::none},
      {"a plain zip", {script, part("readme.txt")}, doc_format::none},
      {"the views disagree", {disagreeing, part("word/x.xml")}, doc_format::none},
      {"empty", {}, doc_format::none},
  };
  for (const auto& c : cases) EXPECT_EQ(content_of(build_zip(c.entries).bytes), c.want) << c.what;
  // A shell script before the zip's first header must not hide the OPC marker.
  EXPECT_EQ(content_of(build_zip({content_types}, "#!/bin/sh\nexit 0\n").bytes), doc_format::opc) << "behind a prefix";
}

// A member read as a stream: its first local header alone.
TEST(ZipDocument, HeadShowsTheFirstHeadersFormat)
{
  // A whole EPUB whose first local header is its stored mimetype; the cut case below is taken from
  // it.
  const std::string epub = build_zip({mimetype("application/epub+zip"), part("a")}).bytes;
  // The cut keeps 30 bytes of fixed local header, the 8 bytes of the name "mimetype" and 10 of the
  // 20 bytes of application/epub+zip, so the content is not whole within head and the answer is
  // none.
  const struct {
    const char* what;
    std::string head;
    doc_format want;
  } cases[] = {
      {"EPUB", epub, doc_format::epub},
      {"EPUB cut inside its type", epub.substr(0, 30 + 8 + 10), doc_format::none},
      {"OOXML", build_zip({content_types, part("a")}).bytes, doc_format::opc},
      {"OOXML part list second", build_zip({part("a"), content_types}).bytes, doc_format::none},
      {"mimetype deflated", build_zip({mimetype("application/epub+zip", deflated)}).bytes, doc_format::none},
      {"not a local header", "PK\x05\x06" + std::string(40, '\0'), doc_format::none},
      {"short", "PK\x03\x04", doc_format::none},
  };
  for (const auto& c : cases) EXPECT_EQ(head_of(c.head), c.want) << c.what;
}

TEST(ZipDocument, ADocumentIsWhereNameAndContentAgree)
{
  EXPECT_EQ(zip_document_of("quiz-book.epub", doc_format::epub), doc_format::epub);
  EXPECT_EQ(zip_document_of("a.docx", doc_format::opc), doc_format::opc);
  EXPECT_EQ(zip_document_of("quiz-book.zip", doc_format::epub), doc_format::none);
  EXPECT_EQ(zip_document_of("quiz-book", doc_format::epub), doc_format::none);
  EXPECT_EQ(zip_document_of("quiz-book.epub", doc_format::opc), doc_format::none);
  EXPECT_EQ(zip_document_of("a.docx", doc_format::odf), doc_format::none);
  EXPECT_EQ(zip_document_of("a.docx", doc_format::none), doc_format::none);
}

// Shown are an embeddings folder at any depth, with either separator and in any case, and Object N
// or ObjN folders and files at any depth. A file named embeddings, a folder that only begins with
// embeddings, or one that merely starts with Object is not shown.
TEST(ZipDocument, EmbeddedObjectsAreShown)
{
  const struct {
    const char* member;
    bool shown;
  } cases[] = {
      {"word/embeddings/invoice.exe", true},
      {"xl/Embeddings/deeper/x.zip", true},
      {"embeddings/a.exe", true},
      {"ppt\\embeddings\\a.exe", true},
      {"Object 1", true},
      {"Object 2/content.xml", true},
      {"word/webextensions/taskpane.js", false},
      {"OEBPS/scripts/quiz.js", false},
      {"word/embeddings", false},
      {"scripts/embeddingsx/a.js", false},
      {"ObjectReplacements/Object 1", true},
      {"Obj102/content.xml", true},
      {"OEBPS/objects/quiz.js", false},
      {"ObjectReplacements/a.js", false},
      {"object", false},
      {"", false},
  };
  // The cast selects the string_view overload.
  for (const auto& c : cases) EXPECT_EQ(zip_document_shows(std::string_view(c.member)), c.shown) << c.member;

  long_name name;
  long_name_clear(&name);
  // long_name lowercases each byte as it is added, so the mixed-case Embeddings still matches.
  long_name_add(&name, "word/Embeddings/invoice.exe");
  EXPECT_TRUE(zip_document_shows(name));
  long_name_clear(&name);
  long_name_add(&name, "word/scripts/quiz.js");
  EXPECT_FALSE(zip_document_shows(name));
  // Too long to be held whole: its middle could hide an embeddings folder.
  long_name_clear(&name);
  // long_name_head bytes of a alone fill the head, so the middle of the name is not kept and the
  // overload answers shown.
  long_name_add(&name, "word/" + std::string(long_name_head, 'a') + "/quiz.js");
  EXPECT_TRUE(zip_document_shows(name));
}

} // namespace

// The readers of documents: compound files, Packages, RTF objects, the PDF
// probe and the lister's output, over documents built by tests/documents.h.
#include "exam/documents.h"
#include "readers/ole2.h"
#include "readers/ole_package.h"
#include "readers/pdf_probe.h"
#include "readers/rtf_objects.h"

#include "tests/documents.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace test_doc;

namespace {

// Renders a long_name through one static buffer of long_name_shown_max chars and returns a
// std::string copied up to its first zero byte, so a later call that overwrites the buffer leaves
// earlier results unchanged; the shared buffer makes it unfit for use from two threads at once.
std::string shown(const long_name& n)
{
  static std::array<char, long_name_shown_max> out;
  long_name_shown(n, out);
  return out.data();
}

// A name_sink callback whose ctx must point to a std::vector<std::string>. It returns 0 after each
// name, which lets the reader go on; StopsWhenTheSinkSaysSo shows that a nonzero return stops it.
int collect(void* ctx, const long_name& n)
{
  static_cast<std::vector<std::string>*>(ctx)->push_back(shown(n));
  return 0;
}

// A doc_input read callback over a string held in memory: at or past the end it returns 0, and
// near the end it returns a short count. For example, with a 10-byte string, at 8 and len 4, it
// copies 2 bytes and returns 2.
ssize_t read_string(void* ctx, char* buf, std::size_t len, std::uint64_t at)
{
  const auto* s = static_cast<const std::string*>(ctx);
  if (at >= s->size()) return 0;
  const std::size_t n = std::min<std::size_t>(len, s->size() - at);
  std::memcpy(buf, s->data() + at, n);
  return static_cast<ssize_t>(n);
}

struct Read {
  doc_status status;
  std::vector<std::string> names;
};

// The result of reading a whole compound file held in memory: the status ole2_names returned and
// every name its sink collected, in the order they were yielded.
Read read_ole2(const std::string& file)
{
  // One reader is kept for every call, so calls to this helper must not overlap.
  static ole2_reader reader;
  Read out{};
  // doc_input takes a non-const context pointer, and read_string only reads through it.
  const doc_input in{const_cast<std::string*>(&file), read_string, file.size()};
  out.status = ole2_names(&reader, in, name_sink{&out.names, collect});
  return out;
}

// Every name of a Package's native data, fed in pieces of piece bytes.
std::vector<std::string> package_names(const std::string& native, bool with_size, std::size_t piece)
{
  package_reader p;
  std::vector<std::string> names;
  const name_sink sink{&names, collect};
  // with_size tells the reader whether the native data carries a size field before it; the RTF
  // form in the cases is built without it.
  package_start(&p, with_size);
  // A 10-byte native with piece 3 is fed as chunks of 3, 3, 3 and 1 bytes, which cut its fields at
  // changing places.
  for (std::size_t at = 0; at < native.size(); at += piece) {
    const std::string chunk = native.substr(at, piece);
    package_feed(&p, chunk.data(), chunk.size(), sink);
  }
  // The finish call yields a name still being read when the data ran out, as in the case cut short
  // inside the source path.
  package_finish(&p, sink);
  return names;
}

using names = std::vector<std::string>;

// Expected names are lower-cased and keep only the last component of a path, whether it uses
// backslashes or slashes. Each case must give the same list for every piece size.
TEST(Package, NamesEveryFormOfTheEmbeddedFile)
{
  struct Case {
    const char* what;
    std::string native;
    bool with_size;
    names expected;
  };
  // In the cut-short case only the first 22 bytes are kept: the label is whole, and the partial
  // source name "evi" is still yielded. An empty label, source path or temporary path yields no
  // name.
  const Case cases[] = {
      {"the stream form",
       package_native("Invoice.pdf", "C:\\Users\\a\\invoice.exe", "C:\\Temp\\invoice.exe", "MZ", true),
       true,
       {"invoice.pdf", "invoice.exe", "invoice.exe"}},
      {"without the size, as in RTF",
       package_native("label.txt", "D:/x/run.js", "t\\run.js", "", false),
       false,
       {"label.txt", "run.js", "run.js"}},
      {"the UTF-16 forms after the content",
       package_native("a.txt", "b.txt", "c.scr", std::string(5000, 'x'), true, true),
       true,
       {"a.txt", "b.txt", "c.scr", "c.scr", "a.txt", "b.txt"}},
      {"cut short inside the source path",
       package_native("a.txt", "C:\\dir\\evil.exe", "t", "", true).substr(0, 22),
       true,
       {"a.txt", "evi"}},
      {"an empty label yields nothing for it", package_native("", "x.vbs", "", "", true), true, {"x.vbs"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The piece sizes feed the data a byte at a time, in odd 3-byte cuts, and in one chunk for
    // these short natives.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
      SCOPED_TRACE(piece);
      EXPECT_EQ(package_names(c.native, c.with_size, piece), c.expected);
    }
  }
}

// The native data is fed one byte per call. After each call, the bytes the reader says it does not
// need are skipped unseen, and the names must still match a full feed, including the UTF-16 forms
// that follow the 300 content bytes.
TEST(Package, SkippingTheContentGivesTheSameNames)
{
  const std::string native = package_native("l.txt", "s.txt", "t.exe", std::string(300, 'z'), true, true);
  package_reader p;
  names got;
  const name_sink sink{&got, collect};
  package_start(&p, true);
  std::size_t at = 0;
  while (at < native.size()) {
    // package_feed returns how many bytes it used, so at follows the reader's own position.
    at += package_feed(&p, native.data() + at, 1, sink);
    const std::uint32_t skip = package_skippable(&p);
    // The reader is told of the skip and at moves by the same count, so the reader and the caller
    // stay at the same offset; skipping only on one side would feed later bytes to the wrong
    // field.
    package_skip(&p, skip);
    at += skip;
  }
  package_finish(&p, sink);
  EXPECT_EQ(got, (names{"l.txt", "s.txt", "t.exe", "t.exe", "l.txt", "s.txt"}));
}

TEST(Ole2, YieldsPackageAndAttachmentNames)
{
  struct Case {
    const char* what;
    std::string file;
    names expected;
  };
  const std::string big(5000, 'B');
  // In the attached-item case the 001F stream holds UTF-16 text made by utf16() and the 001E
  // stream holds eight-bit text, and both are read as names. The uppercase stream name in the last
  // case is still recognised. The stream of 6000 bytes is past the format's 4096-byte mini stream
  // cutoff, so it is read through the regular sector chain.
  const Case cases[] = {
      {"a document with a Package",
       doc_with_package("Invoice.pdf", "C:\\a\\invoice.exe", "C:\\t\\invoice.exe", "MZ"),
       {"invoice.pdf", "invoice.exe", "invoice.exe"}},
      {"a Package stream past the mini stream's cutoff",
       doc_with_package("big.txt", "x\\big.scr", "y\\big.scr", std::string(6000, 'M')),
       {"big.txt", "big.scr", "big.scr"}},
      {"an Outlook item with an attachment", msg_with_attachment("invoice.exe"), {"invoice.exe", "invoice."}},
      {"an attachment of an attached item",
       cf_build({{"__attach_version1.0_#00000000", true, -1, ""},
                 {"__substg1.0_3701000D", true, 0, ""},
                 {"__attach_version1.0_#00000000", true, 1, ""},
                 {"__substg1.0_3707001F", false, 2, utf16("inner.js")},
                 {"__substg1.0_3707001E", false, 0, "outer.msg"}})
           .bytes,
       {"inner.js", "outer.msg"}},
      {"a document with no object", cf_build({{"WordDocument", false, -1, big}, {"1Table", false, -1, "t"}}).bytes, {}},
      {"names matched whatever their case",
       cf_build({{"__SUBSTG1.0_3707001f", false, -1, utf16("up.bat")}}).bytes,
       {"up.bat"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Read r = read_ole2(c.file);
    // Every one of these files, including the one with no object, must end as done and not as
    // damaged.
    EXPECT_EQ(r.status, doc_status::done);
    EXPECT_EQ(r.names, c.expected);
  }
}

TEST(Ole2, StopsWhenTheSinkSaysSo)
{
  static ole2_reader reader;
  const std::string file = msg_with_attachment("a.exe");
  int calls = 0;
  const doc_input in{const_cast<std::string*>(&file), read_string, file.size()};
  // This sink counts its calls and returns 1 on the first name, so exactly one call and the
  // stopped status show that the reader stops at once rather than finishing the file.
  const name_sink stop_first{&calls, [](void* ctx, const long_name&) {
                               ++*static_cast<int*>(ctx);
                               return 1;
                             }};
  EXPECT_EQ(ole2_names(&reader, in, stop_first), doc_status::stopped);
  EXPECT_EQ(calls, 1);
}

// Damaged files end the reading as damaged, never loop, never read past
// the file; what was yielded before the damage stands.
TEST(Ole2, DamagedFilesEndAsDamaged)
{
  // The first stream is 5004 bytes long, so it spans several regular sectors and has a chain that
  // can be patched. The second stream gives a name that can only be reached after the first has
  // been read.
  const cf_file base = cf_build({{"__substg1.0_3707001E", false, -1, std::string(5000, 'w') + ".exe"},
                                 {"__substg1.0_3707001F", false, -1, utf16("first.exe")}});
  struct Case {
    const char* what;
    std::string file;
  };
  // Each case is a fresh copy of base with one 32-bit value overwritten.
  auto patched = [&](std::size_t at, std::uint32_t v) {
    std::string b = base.bytes;
    put32(b, at, v);
    return b;
  };
  const std::uint32_t dir = base.dir_first;
  const std::uint32_t big = base.stream_first[0];
  // The offsets here are fields of the compound file format: 0x30 is the directory's first sector,
  // 0x1e the sector shift and 0x4c the first FAT sector in the header. In a directory entry, +64
  // is the name length and +120 the stream size.
  const Case cases[] = {
      {"the directory's chain loops onto itself", patched(base.fat_entry_offset(dir), dir)},
      {"a stream's chain loops", patched(base.fat_entry_offset(big + 2), big)},
      {"a stream's size past the file", patched(base.entry_offset(2) + 120, 0x7fffff00)},
      {"a chain leads past the file", patched(base.fat_entry_offset(big + 1), 0x00100000)},
      {"the directory starts past the file", patched(0x30, 5000)},
      {"the root is not the first entry", patched(base.entry_offset(0) + 64, 0)},
      {"an unknown sector size", patched(0x1e, 10)},
      {"a FAT sector past the file", patched(0x4c, 7777)},
      {"cut off after the header", base.bytes.substr(0, 512)},
      {"not a compound file", std::string(4096, 'x')},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Read r = read_ole2(c.file);
    EXPECT_EQ(r.status, doc_status::damaged);
  }
  // A loop in a stream's chain only repeats its sectors: the size bounds it.
  // The root entry with a wrong type was patched above through its name
  // length; the type byte itself:
  std::string no_root = base.bytes;
  // The root entry's object type byte is set to a type other than the root's, which must also end
  // as damaged.
  no_root[base.entry_offset(0) + 66] = 1;
  EXPECT_EQ(read_ole2(no_root).status, doc_status::damaged);
}

TEST(Ole2, CapsBoundTheWork)
{
  // A directory of entries all naming the same long stream: every one is
  // read, until the step budget or the stream cap ends it.
  std::vector<cf_entry> entries;
  // 1100 entries, all with the same stream name, are more than ole2_streams_max. The cap yields
  // one name per stream read and then ends the reading as damaged, not done.
  for (int i = 0; i < 1100; ++i) entries.push_back({"__substg1.0_3707001E", false, -1, "n.txt"});
  const Read r = read_ole2(cf_build(entries).bytes);
  EXPECT_EQ(r.status, doc_status::damaged);
  EXPECT_EQ(r.names.size(), ole2_streams_max);
}

// finished is what rtf_finish returned. found holds the names of Package objects, and files holds
// the bytes of each embedded file that the file sink was handed, one string per start event.
struct RtfRead {
  int finished;
  names found;
  std::vector<std::string> files;
};

RtfRead read_rtf(const std::string& text, std::size_t piece)
{
  static rtf_reader reader;
  RtfRead out{};
  // A start event opens a new string and a bytes event appends to the last one; any other event is
  // ignored. Returning 0 keeps the reader going.
  rtf_sinks sinks{{&out.found, collect}, &out.files, [](void* ctx, rtf_file_event e, const char* b, std::size_t n) {
                    auto* files = static_cast<std::vector<std::string>*>(ctx);
                    if (e == rtf_file_event::start) files->emplace_back();
                    else if (e == rtf_file_event::bytes) files->back().append(b, n);
                    return 0;
                  }};
  // The reader is static and used again by each call, so rtf_start must reset it before the first
  // feed.
  rtf_start(&reader);
  for (std::size_t at = 0; at < text.size(); at += piece)
    rtf_feed(&reader, text.data() + at, std::min(piece, text.size() - at), sinks);
  out.finished = rtf_finish(&reader, sinks);
  return out;
}

TEST(Rtf, PackagesAndCompoundFilesInObjdata)
{
  const std::string package =
      ole1_object("Package", package_native("Invoice.pdf", "C:\\x\\invoice.exe", "C:\\t\\invoice.exe", "MZ", false));
  const std::string compound = doc_with_package("a", "b.txt", "c.txt", "");
  struct Case {
    const char* what;
    std::string rtf;
    names expected;
    std::size_t files;
  };
  const std::string h = hex(package);
  std::string spaced;
  // A space, a tab and a line feed follow the digits at indices 0, 3, 6 and so on. For example,
  // "abcd" becomes "a \t\nbcd \t\n", and a stray "z" is added at the end.
  for (std::size_t i = 0; i < h.size(); ++i) spaced += h.substr(i, 1) + (i % 3 == 0 ? " \t\n" : "");
  // In the \bin case the first 8 hex digits give bytes 0 to 3, \bin4 carries bytes 4 to 7 raw, and
  // the hex resumes at digit 16, that is byte 8, so the object is the same. In the control-word
  // case the digits "0000" inside the skipped group must not be taken as data. The cut-short case
  // keeps 92 hex digits after "objdata ", which are 46 bytes of the object, and only the label
  // comes out.
  const Case cases[] = {
      {"a Package object", rtf_with_object(h), {"invoice.pdf", "invoice.exe", "invoice.exe"}, 0},
      {"whitespace and stray bytes between digits",
       rtf_with_object(spaced + "z"),
       {"invoice.pdf", "invoice.exe", "invoice.exe"},
       0},
      {"control words and inner destinations inside the data",
       rtf_with_object(h.substr(0, 10) + "\\par " + "{\\*\\junk 0000}" + h.substr(10)),
       {"invoice.pdf", "invoice.exe", "invoice.exe"},
       0},
      {"raw bytes after \\bin",
       rtf_with_object(h.substr(0, 8) + "\\bin4 " + package.substr(4, 4) + h.substr(16)),
       {"invoice.pdf", "invoice.exe", "invoice.exe"},
       0},
      {"the class compared whatever its case",
       rtf_with_object(hex(ole1_object("PACKAGE", package_native("q.txt", "q.hta", "", "", false)))),
       {"q.txt", "q.hta"},
       0},
      {"\\objdata outside an \\object group",
       "{\\rtf1{\\*\\objdata " + h + "}}",
       {"invoice.pdf", "invoice.exe", "invoice.exe"},
       0},
      {"a compound file in an object", rtf_with_object(hex(ole1_object("Word.Document.8", compound))), {}, 1},
      {"text that only mentions a name", "{\\rtf1 invoice.exe {\\object see invoice.exe}}", {}, 0},
      {"a linked object has no data",
       rtf_with_object("01050000"
                       "01000000"),
       {},
       0},
      {"cut short after the label",
       rtf_with_object(h).substr(0, rtf_with_object(h).find("objdata ") + 8 + 2 * (28 + 4 + 2 + 12)),
       {"invoice.pdf"},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
      SCOPED_TRACE(piece);
      const RtfRead r = read_rtf(c.rtf, piece);
      EXPECT_EQ(r.found, c.expected);
      // ASSERT, not EXPECT, makes files[0] below safe to index.
      ASSERT_EQ(r.files.size(), c.files);
      if (c.files == 1) {
        // The compound file inside the object is handed on byte for byte and not read for names
        // here, which is why its case expects no names.
        EXPECT_EQ(r.files[0], compound);
      }
    }
  }
}

TEST(Rtf, RecognisedByItsStart)
{
  // Recognition starts at byte 0: the test accepts "{\rtx", but rejects a leading space and
  // rejects "{\r" alone.
  EXPECT_TRUE(rtf_recognised("{\\rtf1", 6));
  EXPECT_TRUE(rtf_recognised("{\\rtx", 5)); // Word needs no more
  EXPECT_FALSE(rtf_recognised(" {\\rtf1", 7));
  EXPECT_FALSE(rtf_recognised("{\\r", 3));
}

bool probe(const std::string& pdf, std::size_t piece)
{
  pdf_probe p;
  pdf_probe_start(&p);
  // Feeding stops as soon as may_embed is set; finish still runs, and it is what decides a name
  // that ends the file, such as "/EF" at the very end.
  for (std::size_t at = 0; at < pdf.size() && !p.may_embed; at += piece)
    pdf_probe_feed(&p, pdf.data() + at, std::min(piece, pdf.size() - at));
  pdf_probe_finish(&p);
  return p.may_embed;
}

TEST(PdfProbe, FindsEveryWayToHoldAnEmbeddedFile)
{
  struct Case {
    const char* what;
    std::string pdf;
    bool may_embed;
  };
  // A name matches only when it is whole: "/EFx" does not count. A # escape is read as the byte it
  // stands for, with hex digits of either case, while a broken escape stays as written. The probe
  // also counts names inside strings.
  const Case cases[] = {
      {"an ordinary PDF", pdf_document("Invoice 42: invoice.exe mentioned"), false},
      {"an embedded file", pdf_document("x", "invoice.exe"), true},
      {"a file attachment annotation", "%PDF-1.7 << /Subtype /FileAttachment /FS 5 0 R >>", true},
      {"an object stream", "%PDF-1.7 << /Type /ObjStm /N 3 /First 20 >>", true},
      {"an object stream without its type", "%PDF-1.7 << /N 3 /First 20 /Filter /FlateDecode >>", true},
      {"#xx escapes in a name", "%PDF-1.7 << /Embedded#46iles 3 0 R >>", true},
      {"hex digits of either case", "%PDF-1.7 /ObjSt#6d", true},
      {"hex digits of either case", "%PDF-1.7 /ObjSt#6D", true},
      {"a name that only starts like one", "%PDF-1.7 /EFx /EmbeddedFilesX /Firsts", false},
      {"a name at the end of the file", "%PDF-1.7 /EF", true},
      {"names right after each other", "%PDF-1.7 /A/EF/B", true},
      {"a broken escape stands as written", "%PDF-1.7 /E#4", false},
      {"a name in a string counts too", "%PDF-1.7 (/EF)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{4096}}) {
      SCOPED_TRACE(piece);
      EXPECT_EQ(probe(c.pdf, piece), c.may_embed);
    }
  }
}

TEST(PdfProbe, RecognisedByTheHeaderInTheFirstKilobyte)
{
  // The header starting at offset 1000 is found, but the one starting at offset 1024 is not.
  EXPECT_TRUE(pdf_recognised("%PDF-1.4", 8));
  const std::string late = std::string(1000, ' ') + "%PDF-1.4";
  EXPECT_TRUE(pdf_recognised(late.data(), late.size()));
  const std::string too_late = std::string(1024, ' ') + "%PDF-1.4";
  EXPECT_FALSE(pdf_recognised(too_late.data(), too_late.size()));
}

names listed(const std::string& output, std::size_t piece)
{
  pdf_listing l;
  pdf_listing_start(&l);
  names got;
  for (std::size_t at = 0; at < output.size(); at += piece) {
    const std::string chunk = output.substr(at, piece);
    std::size_t used = 0;
    while (used < chunk.size()) {
      // pdf_listing_feed may stop partway through a chunk, once a name is complete. The rest of
      // the chunk is fed again, and l.name is read before the next feed can replace it.
      used += pdf_listing_feed(&l, chunk.data() + used, chunk.size() - used);
      if (l.name_done) got.push_back(shown(l.name));
    }
  }
  // A last name with no final line feed is only complete at finish.
  if (pdf_listing_finish(&l)) got.push_back(shown(l.name));
  return got;
}

TEST(PdfListing, ReadsPdfdetachOutput)
{
  struct Case {
    const char* what;
    std::string output;
    names expected;
  };
  // The count line yields no name, and one leading "N: " is stripped. A line without that prefix
  // is a name of its own, so "1: 12:34" gives "12:34" and "12x.js" stays whole. Names are
  // lower-cased.
  const Case cases[] = {
      {"two files", "2 embedded files\n1: notes.txt\n2: Invoice.EXE\n", {"notes.txt", "invoice.exe"}},
      {"none", "0 embedded files\n", {}},
      {"a name with a line feed", "1 embedded files\n1: a\n2: b.exe\n", {"a", "b.exe"}},
      {"a name spanning lines without a prefix", "1 embedded files\n1: first\nsecond.exe\n", {"first", "second.exe"}},
      {"digits without the colon", "1 embedded files\n12x.js\n", {"12x.js"}},
      {"no final line feed", "1 embedded files\n1: last.scr", {"last.scr"}},
      {"a name of digits and a colon", "1 embedded files\n1: 12:34\n", {"12:34"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (std::size_t piece : {std::size_t{1}, std::size_t{4096}}) {
      EXPECT_EQ(listed(c.output, piece), c.expected);
    }
  }
}

struct Split {
  std::vector<std::string> members;
  bool damaged = false;
  bool ended = false;
};

// Feeding stops at the first damaged or end event. Each tar_feed call reports at most one event;
// for member bytes, the range p + from with length n holds them, and t.member_start marks the
// first bytes of a new member.
Split split(const std::string& stream, std::size_t piece)
{
  tar_splitter t;
  tar_start(&t);
  Split out;
  bool open = false;
  for (std::size_t at = 0; at < stream.size() && !out.damaged && !out.ended; at += piece) {
    const std::string chunk = stream.substr(at, piece);
    std::size_t used = 0;
    do {
      tar_event e = tar_event::none;
      std::size_t from = 0, n = 0;
      const char* p = chunk.data() + used;
      used += tar_feed(&t, p, chunk.size() - used, &e, &from, &n);
      if (e == tar_event::member_bytes) {
        if (t.member_start) {
          // Checks that a new member never begins while another is still open, and below that
          // every member_end closes an open one.
          EXPECT_FALSE(open);
          out.members.emplace_back();
          open = true;
        }
        out.members.back().append(p + from, n);
      } else if (e == tar_event::member_end) {
        EXPECT_TRUE(open);
        open = false;
      } else if (e == tar_event::damaged) {
        out.damaged = true;
      } else if (e == tar_event::end) {
        out.ended = true;
      }
    } while (used < chunk.size() && !out.damaged && !out.ended);
  }
  // The end of the archive must not come while a member is still open.
  EXPECT_FALSE(open && out.ended);
  return out;
}

TEST(TarSplitter, HandsOnEveryRegularMemberWhole)
{
  const std::string b511(511, 'a'), b512(512, 'b'), b513(513, 'c');
  std::string base256 = tar_entry("big", '0', "x");
  base256[124] = static_cast<char>(0x80);
  struct Case {
    const char* what;
    std::string stream;
    std::vector<std::string> members;
    bool damaged;
    bool ended;
  };
  // The sizes 511, 512 and 513 sit around the 512-byte block. Pax ('x') and directory ('5')
  // entries are passed over, and the type '\0' counts as regular. Empty members hand nothing on.
  // Setting byte 124, the start of the size field, to 0x80 marks a base-256 size, which is
  // reported as damaged. In the cut-short case, 700 bytes minus the 512-byte header leave 188
  // content bytes, with neither damaged nor ended set.
  const Case cases[] = {
      {"sizes around the block",
       tar_entry("a", '0', b511) + tar_entry("b", '0', b512) + tar_entry("c", '0', b513) + tar_end(),
       {b511, b512, b513},
       false,
       true},
      {"pax records and directories passed over",
       tar_entry("PaxHeader/x", 'x', "30 path=word/embeddings/x.bin\n") + tar_entry("word/", '5', "") +
           tar_entry("x.bin", '0', "\xd0\xcf") + tar_end(),
       {"\xd0\xcf"},
       false,
       true},
      {"empty members hand on nothing",
       tar_entry("e", '0', "") + tar_entry("f", '\0', "z") + tar_end(),
       {"z"},
       false,
       true},
      {"sizes in base-256", base256 + tar_end(), {}, true, false},
      {"cut short", (tar_entry("a", '0', b513)).substr(0, 700), {b513.substr(0, 188)}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (std::size_t piece : {std::size_t{1}, std::size_t{100}, std::size_t{16384}}) {
      SCOPED_TRACE(piece);
      const Split s = split(c.stream, piece);
      EXPECT_EQ(s.members, c.members);
      EXPECT_EQ(s.damaged, c.damaged);
      EXPECT_EQ(s.ended, c.ended);
    }
  }
}

} // namespace

// Files embedded in documents, seen from outside: the sandbox scanner run
// with the real ripmime on messages carrying documents built here (the
// compound-file writer of tests/documents.h, RTF and PDF by hand, a .docx
// packed by bsdtar), each first read back by an independent reader from
// Debian where one exists (python3-olefile, qpdf, pdfdetach), then
// refused, passed, or passed with a progress line when damaged.
#include "tests/documents.h"
#include "tests/e2e/harness.h"
#include "tests/mime_encode.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using namespace harness;
using namespace test_doc;

namespace {

const std::string default_list = ".exe\n.scr\n.pif\n.bat\n.com\n.vbs\n.js\n";

// A scratch directory of the test's own, removed with it.
struct scratch_dir {
  std::string path;
  scratch_dir()
  {
    path = (fs::temp_directory_path() / "documents_e2e.XXXXXX").string();
    if (mkdtemp(path.data()) == nullptr) path.clear();
  }
  ~scratch_dir() { fs::remove_all(path); }
};

// What an independent reader finds in a document: python3-olefile's names
// of Package streams and attachment properties, qpdf's or pdfdetach's list.
std::string independent_names(const std::string& kind, const std::string& bytes)
{
  scratch_dir d;
  const std::string file = d.path + "/doc";
  write_file(file, bytes);
  if (kind == "olefile") {
    const std::string script =
        "import olefile,sys\n"
        "o=olefile.OleFileIO(sys.argv[1])\n"
        "for p in o.listdir():\n"
        "  s=o.openstream(p).read()\n"
        "  if p[-1]=='\\x01Ole10Native':\n"
        "    f=s[6:].split(b'\\0')\n"
        "    print(f[0].decode('latin-1'), f[1].decode('latin-1'))\n"
        "  if p[-1].upper().startswith('__SUBSTG1.0_3707001F'): print(s.decode('utf-16-le').rstrip('\\0'))\n";
    write_file(d.path + "/names.py", script);
    return sh("/usr/bin/python3 " + quote(d.path + "/names.py") + " " + quote(file) + " 2>&1");
  }
  if (kind == "qpdf") return sh("/usr/bin/qpdf --list-attachments " + quote(file) + " 2>&1");
  return sh("/usr/bin/pdfdetach -list " + quote(file) + " 2>&1");
}

// A .docx: Office's part list, the document, and an embedded object.
std::string docx_with(const std::string& object)
{
  scratch_dir d;
  fs::create_directories(d.path + "/word/embeddings");
  write_file(d.path + "/[Content_Types].xml", "<Types/>");
  write_file(d.path + "/word/document.xml", "<w:document>see invoice.exe</w:document>");
  write_file(d.path + "/word/embeddings/oleObject1.bin", object);
  const std::string made =
      sh("cd " + quote(d.path) + " && /usr/bin/bsdtar --format zip -cf ../x.docx '[Content_Types].xml' word");
  std::string bytes = read_file(d.path + "/../x.docx");
  fs::remove(d.path + "/../x.docx");
  return made.empty() ? bytes : "<bsdtar failed: " + made + ">";
}

// A PDF whose page carries a file attachment annotation naming name.
std::string pdf_with_annotation(const std::string& name)
{
  std::string pdf = pdf_document("see the attachment");
  const std::string annot = "<< /Type /Annot /Subtype /FileAttachment /Rect [0 0 10 10] /FS << /Type /Filespec /F (" +
                            name + ") /EF << /F 4 0 R >> >> >>";
  const std::string page = "/Contents 4 0 R >>";
  pdf.replace(pdf.find(page), page.size(), "/Contents 4 0 R /Annots [" + annot + "] >>");
  // The offsets of the objects after the page moved; readers repair them,
  // and pdfdetach lists the annotation all the same.
  return pdf;
}

struct doc_set {
  std::string doc, msg, rtf_package, rtf_compound, pdf, pdf_annotation, docx;
};

doc_set documents_embedding(const std::string& name)
{
  const std::string package_doc = doc_with_package("Invoice.pdf", "C:\\Users\\a\\" + name, "C:\\Temp\\" + name, "MZ");
  const std::string package =
      ole1_object("Package", package_native("Invoice.pdf", "C:\\Users\\a\\" + name, "C:\\Temp\\" + name, "MZ", false));
  return {package_doc,
          msg_with_attachment(name),
          rtf_with_object(hex(package)),
          rtf_with_object(hex(ole1_object("Word.Document.8", package_doc))),
          pdf_document("Invoice", name),
          pdf_with_annotation(name),
          docx_with(package_doc)};
}

class ScannerDocuments : public scanner_fixture {
protected:
  void SetUp() override { fresh(); }
  static void fresh()
  {
    reset_sandbox();
    write_attach_list(default_list);
  }
};

TEST_F(ScannerDocuments, IndependentReadersSeeTheEmbeddedNames)
{
  const doc_set d = documents_embedding("invoice.exe");
  EXPECT_EQ(independent_names("olefile", d.doc), "Invoice.pdf C:\\Users\\a\\invoice.exe\n");
  EXPECT_EQ(independent_names("olefile", d.msg), "invoice.exe\n");
  EXPECT_EQ(independent_names("qpdf", d.pdf), "invoice.exe -> 7,0\n");
  EXPECT_EQ(independent_names("pdfdetach", d.pdf_annotation), "1 embedded files\n1: invoice.exe\n");
  scratch_dir s;
  write_file(s.path + "/x.docx", d.docx);
  EXPECT_EQ(sh("/usr/bin/bsdtar -xOf " + quote(s.path + "/x.docx") + " word/embeddings/oleObject1.bin | cmp - " +
               quote(s.path + "/x.docx") + " >/dev/null 2>&1; /usr/bin/bsdtar -tf " + quote(s.path + "/x.docx")),
            "[Content_Types].xml\nword/\nword/document.xml\nword/embeddings/\nword/embeddings/oleObject1.bin\n");
}

TEST_F(ScannerDocuments, ForbiddenEmbeddedNamesRefuseWithDocumentSlashName)
{
  const doc_set d = documents_embedding("invoice.exe");
  struct Case {
    const char* what;
    std::string filename;
    std::string bytes;
    std::string shown;
  };
  const Case cases[] = {
      {"a Package in a Word document", "Report.doc", d.doc, "report.doc/invoice.exe"},
      {"an Outlook item's attachment", "Fwd.msg", d.msg, "fwd.msg/invoice.exe"},
      {"a Package in RTF", "letter.rtf", d.rtf_package, "letter.rtf/invoice.exe"},
      {"a Word document inside RTF", "letter.rtf", d.rtf_compound, "letter.rtf/invoice.exe"},
      {"a PDF's embedded file", "statement.pdf", d.pdf, "statement.pdf/invoice.exe"},
      {"a PDF's file attachment annotation", "statement.pdf", d.pdf_annotation, "statement.pdf/invoice.exe"},
      {"an oleObject in a .docx", "Report.docx", d.docx, "report.docx/invoice.exe"},
      {"recognised by content, not by name", "picture.jpg", d.doc, "picture.jpg/invoice.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    const run_result r = run_scanner(basic_run(message_with_file(c.filename, c.bytes)));
    EXPECT_TRUE(refused_as(r, c.shown));
    EXPECT_TRUE(work_root_entries().empty());
  }
}

// The same documents holding notes.txt, and documents that only mention
// invoice.exe in their text, pass untouched with no progress line but the
// .docx's, taken as a document rather than a folder.
TEST_F(ScannerDocuments, HarmlessDocumentsPass)
{
  const doc_set d = documents_embedding("notes.txt");
  struct Case {
    const char* what;
    std::string filename;
    std::string bytes;
    std::vector<std::string> progress{};
  };
  const Case cases[] = {
      {"Word document", "a.doc", d.doc},
      {"Outlook item", "a.msg", d.msg},
      {"RTF Package", "a.rtf", d.rtf_package},
      {"RTF holding a Word document", "a.rtf", d.rtf_compound},
      {"PDF", "a.pdf", d.pdf},
      {"PDF annotation", "a.pdf", d.pdf_annotation},
      {"docx", "a.docx", d.docx, {"a.docx is a document (OOXML/XPS): only its embedded objects are compared"}},
      {"Word text mentioning invoice.exe", "m.doc",
       cf_build({{"WordDocument", false, -1, "please run invoice.exe " + std::string(5000, ' ')}}).bytes},
      {"Outlook body mentioning invoice.exe", "m.msg", msg_with_attachment("notes.txt", "run invoice.exe now")},
      {"RTF text mentioning invoice.exe", "m.rtf", "{\\rtf1\\ansi invoice.exe \\par {\\object invoice.exe}}"},
      {"PDF text mentioning invoice.exe", "m.pdf", pdf_document("invoice.exe")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    const std::string message = message_with_file(c.filename, c.bytes);
    const run_result r = run_scanner(basic_run(message, standard_envelope(), {{"QUELMAR_DEBUG", "1"}}));
    EXPECT_TRUE(queued_unchanged(r, message,
                                 started_lines(started_work_dir(r.err), c.progress, {"done, execing qmail-queue"})));
  }
}

// How an opaque document is told: the words of its progress line before
// its name, and the reason in its record.
struct opaque_words {
  std::string line;
  std::string reason;
};
const opaque_words damaged{"cannot read document", "damaged"};
const opaque_words over_budget{"budget spent reading document", "over-budget"};

// A document that cannot be read, past the names read before, is opaque:
// it passes with a line naming it, or with QUELMAR_OPAQUE=refuse is refused
// with the record "<its name> <reason>"; never deferred.
// pdfdetach_body: a stand-in pdfdetach, or nullptr for the real one.
void expect_opaque_document(const std::string& message, const std::string& name, const char* pdfdetach_body = nullptr,
                            const opaque_words& why = damaged, const std::string& timeout = "")
{
  for (const char* policy : {"pass", "refuse"}) {
    SCOPED_TRACE(policy);
    reset_sandbox();
    write_attach_list(default_list);
    if (pdfdetach_body != nullptr) install_script(pdfdetach_path(), pdfdetach_body);
    run_options o = basic_run(message, standard_envelope(), {{"QUELMAR_DEBUG", "1"}, {"QUELMAR_OPAQUE", policy}});
    if (!timeout.empty()) o.env.emplace_back("QUELMAR_UNPACK_TIMEOUT", timeout);
    const run_result r = run_scanner(o);
    const std::string work_dir = started_work_dir(r.err);
    if (std::string(policy) == "refuse") {
      std::string record = name + " " + why.reason;
      for (char& ch : record) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_TRUE(refused_as(r, started_lines(work_dir, {why.line + " " + name + ": opaque, refused"}), record));
    } else {
      EXPECT_TRUE(queued_unchanged(
          r, message,
          started_lines(work_dir, {why.line + " " + name + ": opaque, passed"}, {"done, execing qmail-queue"})));
    }
  }
}

// Damaged documents never hang and never defer: they are opaque.
TEST_F(ScannerDocuments, DamagedDocumentsAreOpaque)
{
  const cf_file base =
      cf_build({{"WordDocument", false, -1, std::string(5000, 'w')},
                {"\x01Ole10Native", false, -1, package_native("a", "b", "c", std::string(5000, 'x'), true)}});
  auto patched = [&](std::size_t at, std::uint32_t v) {
    std::string b = base.bytes;
    put32(b, at, v);
    return b;
  };
  std::vector<cf_entry> many;
  for (int i = 0; i < 1100; ++i) many.push_back({"__substg1.0_3707001E", false, -1, "n.txt"});
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"a directory chain that loops", patched(base.fat_entry_offset(base.dir_first), base.dir_first)},
      {"a stream chain that loops", patched(base.fat_entry_offset(base.stream_first[1] + 3), base.stream_first[1])},
      {"a stream's size past the file", patched(base.entry_offset(2) + 120, 0x7ffffff0)},
      {"a chain past the file", patched(base.fat_entry_offset(base.stream_first[1]), 0x00fffff0)},
      {"more streams than the cap", cf_build(many).bytes},
      {"cut after its header", base.bytes.substr(0, 700)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_opaque_document(message_with_file("broken.doc", c.bytes), "broken.doc");
  }
}

// A lister that fails or is killed on the document leaves it opaque
// (damaged); one that hangs or floods is ended at its share of the budget
// for documents, and the document is opaque (over-budget). One still
// running at the message's limit is stopped there and the message
// deferred: that time was the scanner's own.
TEST_F(ScannerDocuments, ListerFaults)
{
  const std::string message = message_with_file("s.pdf", pdf_document("x", "invoice.exe"));
  struct Case {
    const char* what;
    const char* body;
    const opaque_words& why;
  };
  const Case cases[] = {
      {"fails", "echo '1 embedded files'; exit 1\n", damaged},
      {"killed", "kill -9 $$\n", damaged},
      {"hangs", "exec /bin/sleep 30\n", over_budget},
      {"floods", "exec /usr/bin/yes notes.txt\n", over_budget},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_opaque_document(message, "s.pdf", c.body, c.why, "2");
  }
  fresh();
  install_ripmime_script("/bin/sleep 1.7\nexec /usr/bin/ripmime \"$@\"\n");
  install_script(pdfdetach_path(), "exec /bin/sleep 30\n");
  run_options o = basic_run(message, standard_envelope(), {{"QUELMAR_DEBUG", "1"}, {"QUELMAR_UNPACK_TIMEOUT", "2"}});
  const run_result r = run_scanner(o);
  EXPECT_EQ(r.status, 71);
  EXPECT_EQ(r.err,
            started_lines(started_work_dir(r.err), {"unpacking time limit of 2 seconds reached, pdfdetach stopped",
                                                    "pdfdetach error", exit_line(71)}));
  EXPECT_FALSE(load_record().ran);
}

// A message of many files: a text part, then each as a base64 attachment.
std::string message_with_files(const std::vector<std::pair<std::string, std::string>>& files)
{
  std::string m = "From: a@b.example\nTo: c@d.example\nSubject: files\nMIME-Version: 1.0\n"
                  "Content-Type: multipart/mixed; boundary=\"XX\"\n\n--XX\nContent-Type: text/plain\n\nsee attached\n";
  for (const auto& [name, bytes] : files)
    m += "--XX\nContent-Type: application/pdf\nContent-Transfer-Encoding: base64\n"
         "Content-Disposition: attachment; filename=\"" +
         name + "\"\n\n" + test_mime::base64(bytes) + "\n";
  return m + "--XX--\n";
}

// The programs a message's documents start, as the README states: past
// them, a document that needs one is opaque (over-budget).
constexpr int documented_document_starts = 64;

// A stand-in for the real program that counts its starts in the record
// directory and notes how each ended there, then ends as it did.
std::string counting(const std::string& real)
{
  const std::string dir = quote(record_dir());
  return "echo start >> " + dir + "/starts\n" + real + " \"$@\"\ns=$?\necho $s >> " + dir + "/ends\nexit $s\n";
}

std::size_t lines_in(const std::string& text)
{
  std::size_t n = 0;
  for (char c : text) n += c == '\n' ? 1 : 0;
  return n;
}

// A message of 300 small PDFs that can each hold a file starts pdfdetach
// no more often than the budget allows; the rest are opaque over-budget,
// and the message is judged, never deferred. The CPU the run took is shown,
// not asserted.
TEST_F(ScannerDocuments, ManyDocumentsStayWithinTheirBudget)
{
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 300; ++i) files.emplace_back("d" + std::to_string(i) + ".pdf", pdf_document("x", "notes.txt"));
  const std::string message = message_with_files(files);
  for (const char* policy : {"pass", "refuse"}) {
    SCOPED_TRACE(policy);
    fresh();
    install_script(pdfdetach_path(), counting("/usr/bin/pdfdetach"));
    const run_result r =
        run_scanner(basic_run(message, standard_envelope(), {{"QUELMAR_DEBUG", "1"}, {"QUELMAR_OPAQUE", policy}}));
    const std::size_t starts = lines_in(read_file(record_dir() + "/starts"));
    std::printf("300 PDFs, QUELMAR_OPAQUE=%s: %zu pdfdetach starts, %.2f s of CPU\n", policy, starts, r.cpu_seconds);
    EXPECT_GT(starts, 0U);
    EXPECT_LE(starts, static_cast<std::size_t>(documented_document_starts));
    const std::regex over("budget spent reading document d[0-9]+\\.pdf: opaque, " +
                          std::string(std::string(policy) == "pass" ? "passed" : "refused") + "\n");
    EXPECT_TRUE(std::regex_search(r.err, over)) << r.err.substr(0, 2000);
    if (std::string(policy) == "pass") {
      EXPECT_EQ(r.status, 0);
      EXPECT_TRUE(load_record().ran);
    } else {
      EXPECT_EQ(r.status, 31);
      EXPECT_TRUE(std::regex_search(r.err, std::regex(":ATTACH:[0-9.]+s:d[0-9]+\\.pdf over-budget:"))) << r.err;
      EXPECT_FALSE(load_record().ran);
    }
    EXPECT_TRUE(work_root_entries().empty());
  }
}

// A PDF of a few tens of kilobytes whose compressed object stream names
// two million embedded files: pdfdetach would build them all, 1.7 GB of
// them. Under its address-space limit it fails early (an abort at a failed
// allocation), and the document is opaque (over-budget), never a deferral.
// Padding earns the document its longest time, so that the memory limit,
// not the time, ends it.
TEST_F(ScannerDocuments, PdfNamingMillionsOfFilesIsCutByTheMemoryLimit)
{
#ifdef QUELMAR_SANITIZED
  GTEST_SKIP() << "a sanitized build sets no address-space limit";
#endif
  scratch_dir d;
  const std::string generator =
      "import sys, zlib, random\n"
      "n, pad, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]\n"
      "names = zlib.compress(b'3 0 << /Names [' + b'(a) 4 0 R ' * n + b'] >>', 9)\n"
      "random.seed(1)\n"
      "parts, offsets = [b'%PDF-1.5\\n%\\xe2\\xe3\\xcf\\xd3\\n'], {}\n"
      "def obj(num, body):\n"
      "  offsets[num] = sum(map(len, parts))\n"
      "  parts.append(b'%d 0 obj\\n' % num + body + b'\\nendobj\\n')\n"
      "def stream(head, data):\n"
      "  return head + b' /Length %d >>\\nstream\\n' % len(data) + data + b'\\nendstream'\n"
      "obj(1, b'<< /Type /Catalog /Pages 2 0 R /Names << /EmbeddedFiles 3 0 R >> >>')\n"
      "obj(2, b'<< /Type /Pages /Kids [] /Count 0 >>')\n"
      "obj(4, b'<< /Type /Filespec /F (a.txt) /UF (a.txt) /EF << /F 5 0 R >> >>')\n"
      "obj(5, stream(b'<< /Type /EmbeddedFile', b'hi'))\n"
      "obj(6, stream(b'<< /Type /ObjStm /N 1 /First 4 /Filter /FlateDecode', names))\n"
      "obj(8, stream(b'<<', random.randbytes(pad)))\n"
      "xref = sum(map(len, parts))\n"
      "row = lambda t, a, b: bytes([t]) + a.to_bytes(4, 'big') + b.to_bytes(2, 'big')\n"
      "rows = row(0, 0, 65535) + row(1, offsets[1], 0) + row(1, offsets[2], 0) + row(2, 6, 0)\n"
      "rows += row(1, offsets[4], 0) + row(1, offsets[5], 0) + row(1, offsets[6], 0) + row(1, xref, 0)\n"
      "rows += row(1, offsets[8], 0)\n"
      "obj(7, stream(b'<< /Type /XRef /Size 9 /W [1 4 2] /Root 1 0 R', rows))\n"
      "parts.append(b'startxref\\n%d\\n%%%%EOF\\n' % xref)\n"
      "open(out, 'wb').write(b''.join(parts))\n";
  write_file(d.path + "/gen.py", generator);
  // 19 MiB of padding: the base share and 500 ms per MiB reach the 10 s
  // a document's program may take at most.
  const std::string made = sh("/usr/bin/python3 " + quote(d.path + "/gen.py") + " 2000000 " + std::to_string(19 << 20) +
                              " " + quote(d.path + "/bomb.pdf") + " 2>&1");
  ASSERT_EQ(made, "");
  const std::string bomb = read_file(d.path + "/bomb.pdf");
  // Its small cousin shows that the form is one pdfdetach reads.
  ASSERT_EQ(sh("/usr/bin/python3 " + quote(d.path + "/gen.py") + " 3 0 " + quote(d.path + "/three.pdf") + " 2>&1"), "");
  EXPECT_EQ(sh("/usr/bin/pdfdetach -list " + quote(d.path + "/three.pdf") + " 2>/dev/null"),
            "3 embedded files\n1: a.txt\n2: a.txt\n3: a.txt\n");

  const std::string message = message_with_file("bomb.pdf", bomb);
  expect_opaque_document(message, "bomb.pdf", counting("/usr/bin/pdfdetach").c_str(), over_budget);
  // SIGABRT: it gave up at a failed allocation; the deadline would have
  // ended the stand-in before it could note anything.
  EXPECT_EQ(read_file(record_dir() + "/ends"), "134\n");
}

// An ordinary PDF starts no lister: with pdfdetach gone it still passes.
TEST_F(ScannerDocuments, NoListerForAnOrdinaryPdf)
{
  fs::remove(pdfdetach_path());
  const std::string message = message_with_file("invoice.pdf", pdf_document("invoice.exe"));
  EXPECT_TRUE(queued_unchanged(run_scanner(basic_run(message)), message));
}

} // namespace

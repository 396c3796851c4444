// Files embedded in documents, seen from outside: the sandbox scanner run
// with the real ripmime on messages carrying documents built here (the
// compound-file writer of tests/documents.h, RTF and PDF by hand, a .docx
// packed by bsdtar), each first read back by an independent reader from
// Debian where one exists (python3-olefile, qpdf, pdfdetach), then
// refused, passed, or passed with a progress line when damaged.
#include "tests/documents.h"
#include "tests/e2e/harness.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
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
    EXPECT_EQ(r.status, 31);
    EXPECT_EQ(refused_name(r.err), c.shown);
    EXPECT_FALSE(load_record().ran);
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
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, started_lines(started_work_dir(r.err), c.progress, {"done, execing qmail-queue"}));
    const standin_record q = load_record();
    EXPECT_TRUE(q.ran);
    EXPECT_EQ(q.msg, message);
  }
}

// A document that cannot be read, past the names read before, is opaque:
// it passes with a line naming it, or with QUELMAR_OPAQUE=refuse is refused
// with the record "<its name> damaged"; never deferred.
// pdfdetach_body: a stand-in pdfdetach, or nullptr for the real one.
void expect_opaque_document(const std::string& message, const std::string& name, const char* pdfdetach_body = nullptr)
{
  for (const char* policy : {"pass", "refuse"}) {
    SCOPED_TRACE(policy);
    reset_sandbox();
    write_attach_list(default_list);
    if (pdfdetach_body != nullptr) install_script(pdfdetach_path(), pdfdetach_body);
    const run_result r =
        run_scanner(basic_run(message, standard_envelope(), {{"QUELMAR_DEBUG", "1"}, {"QUELMAR_OPAQUE", policy}}));
    const std::string work_dir = started_work_dir(r.err);
    if (std::string(policy) == "refuse") {
      EXPECT_EQ(r.status, 31);
      const std::string head = started_lines(work_dir, {"cannot read document " + name + ": opaque, refused"});
      const std::string tail = line(exit_line(31));
      ASSERT_TRUE(r.err.starts_with(head) && r.err.ends_with(tail)) << r.err;
      std::string record = name + " damaged";
      for (char& ch : record) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_EQ(refused_name(r.err.substr(head.size(), r.err.size() - head.size() - tail.size())), record);
      EXPECT_FALSE(load_record().ran);
    } else {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, started_lines(work_dir, {"cannot read document " + name + ": opaque, passed"},
                                     {"done, execing qmail-queue"}));
      EXPECT_TRUE(load_record().ran);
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

// A lister that fails or is killed on the document leaves it opaque; one
// still running, or flooding, at the message's limit is stopped there and
// the message deferred: that time was the scanner's own.
TEST_F(ScannerDocuments, ListerFaults)
{
  const std::string message = message_with_file("s.pdf", pdf_document("x", "invoice.exe"));
  struct Case {
    const char* what;
    const char* body;
  };
  const Case failing[] = {
      {"fails", "echo '1 embedded files'; exit 1\n"},
      {"killed", "kill -9 $$\n"},
  };
  for (const Case& c : failing) {
    SCOPED_TRACE(c.what);
    expect_opaque_document(message, "s.pdf", c.body);
  }
  const Case late[] = {
      {"hangs", "exec /bin/sleep 30\n"},
      {"floods", "exec /usr/bin/yes notes.txt\n"},
  };
  for (const Case& c : late) {
    SCOPED_TRACE(c.what);
    fresh();
    install_script(pdfdetach_path(), c.body);
    run_options o = basic_run(message, standard_envelope(), {{"QUELMAR_DEBUG", "1"}, {"QUELMAR_UNPACK_TIMEOUT", "2"}});
    const run_result r = run_scanner(o);
    EXPECT_EQ(r.status, 71);
    EXPECT_EQ(r.err,
              started_lines(started_work_dir(r.err), {"unpacking time limit of 2 seconds reached, pdfdetach stopped",
                                                      "pdfdetach error", exit_line(71)}));
    EXPECT_FALSE(load_record().ran);
  }
}

// An ordinary PDF starts no lister: with pdfdetach gone it still passes.
TEST_F(ScannerDocuments, NoListerForAnOrdinaryPdf)
{
  fs::remove(pdfdetach_path());
  const run_result r = run_scanner(basic_run(message_with_file("invoice.pdf", pdf_document("invoice.exe"))));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(load_record().ran);
}

} // namespace

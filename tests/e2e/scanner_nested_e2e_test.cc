// Documents inside archives, seen from outside: the sandbox scanner run with
// the real ripmime, bsdtar, 7zz and tnef on archives packed here holding a
// Word document, an Office file, an RTF, a PDF or a winmail.dat, each
// embedding a program. The expander writes such a member out, and it is
// examined as a part of its own, its record the whole path down to the
// embedded name; the same archives holding notes.txt are queued byte for
// byte, whichever QUELMAR_OPAQUE says.
#include "tests/documents.h"
#include "tests/e2e/harness.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using namespace harness;
using namespace test_doc;

namespace {

const std::string default_list = ".exe\n.scr\n.pif\n.bat\n.com\n.vbs\n.js\n";

// The files written into a directory of their own, packed by command (run
// there, writing "out"); a text in angle brackets when it failed.
std::string packed_files(const std::vector<std::pair<std::string, std::string>>& files, const std::string& command)
{
  std::string dir = (fs::temp_directory_path() / "nested_e2e.XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) return "<mkdtemp failed>";
  for (const auto& [name, bytes] : files) {
    fs::create_directories(fs::path(dir + "/" + name).parent_path());
    write_file(dir + "/" + name, bytes);
  }
  const std::string said = sh("cd " + quote(dir) + " && " + command + " 2>&1; echo \"<exit $?>\"");
  const bool made = said.ends_with("<exit 0>\n") && fs::exists(dir + "/out");
  std::string bytes = made ? read_file(dir + "/out") : "<" + said + ">";
  fs::remove_all(dir);
  return bytes;
}

std::string zip_of(const std::vector<std::pair<std::string, std::string>>& files)
{
  std::string names;
  for (const auto& f : files) names += " " + quote(f.first);
  return packed_files(files, "/usr/bin/bsdtar --format zip -cf out" + names);
}

// A .docx: Office's part list first, the document, an embedded object.
std::string docx_with(const std::string& object)
{
  return packed_files({{"[Content_Types].xml", "<Types/>"},
                       {"word/document.xml", "<w:document>see the attachment</w:document>"},
                       {"word/embeddings/oleObject1.bin", object}},
                      "/usr/bin/bsdtar --format zip -cf out '[Content_Types].xml' word");
}

// The documents of one class, each embedding name.
struct nested_case {
  const char* what;
  std::string filename;                                     // of the archive in the message
  std::string (*archive)(const std::string& embedded_name); // the archive's bytes
  std::string shown;                                        // the record when name is invoice.exe
};

std::string package_doc(const std::string& name)
{
  return doc_with_package("Invoice.pdf", "C:\\Users\\a\\" + name, "C:\\Temp\\" + name, "MZ");
}

const nested_case classes[] = {
    {"a Word document in a zip", "files.zip", [](const std::string& n) { return zip_of({{"report.doc", package_doc(n)}}); },
     "files.zip/report.doc/invoice.exe"},
    {"an Office file in a zip", "files.zip",
     [](const std::string& n) { return zip_of({{"report.docx", docx_with(package_doc(n))}}); },
     "files.zip/report.docx/invoice.exe"},
    {"a winmail.dat in a zip", "files.zip",
     [](const std::string& n) { return zip_of({{"winmail.dat", winmail({"letter.txt", n})}}); },
     "files.zip/winmail.dat/invoice.exe"},
    {"an RTF in a tar.gz", "files.tar.gz",
     [](const std::string& n) {
       const std::string object = ole1_object(
           "Package", package_native("Invoice.pdf", "C:\\Users\\a\\" + n, "C:\\Temp\\" + n, "MZ", false));
       return packed_files({{"letter.rtf", rtf_with_object(hex(object))}}, "/usr/bin/bsdtar -czf out letter.rtf");
     },
     "files.tar.gz/letter.rtf/invoice.exe"},
    {"a PDF in a 7z", "files.7z",
     [](const std::string& n) {
       return packed_files({{"statement.pdf", pdf_document("Statement", n)}},
                           "/usr/bin/7zz a -bso0 -bsp0 out.7z statement.pdf && mv out.7z out");
     },
     "files.7z/statement.pdf/invoice.exe"},
    {"a Word document in a zip in a zip", "files.zip",
     [](const std::string& n) {
       return zip_of({{"inner.zip", zip_of({{"notes.txt", "notes"}, {"report.doc", package_doc(n)}})}});
     },
     "files.zip/inner.zip/report.doc/invoice.exe"},
    {"stored in a zip, named for no document", "files.zip",
     [](const std::string& n) {
       return packed_files({{"picture.jpg", package_doc(n)}},
                           "/usr/bin/bsdtar --format zip --options zip:compression=store -cf out picture.jpg");
     },
     "files.zip/picture.jpg/invoice.exe"},
    {"stored in a tar, in a zip", "files.zip",
     [](const std::string& n) {
       return zip_of({{"notes.txt", "notes"},
                      {"inner.tar", packed_files({{"letter.pdf", pdf_document("Letter", n)}},
                                                 "/usr/bin/bsdtar --format ustar -cf out letter.pdf")}});
     },
     "files.zip/inner.tar/letter.pdf/invoice.exe"},
};

class ScannerNested : public scanner_fixture {
protected:
  void SetUp() override { fresh(); }
  static void fresh()
  {
    reset_sandbox();
    write_attach_list(default_list);
  }
};

TEST_F(ScannerNested, DocumentsInArchivesRefuseWithTheirWholePath)
{
  for (const nested_case& c : classes) {
    for (const char* policy : {"pass", "refuse"}) {
      SCOPED_TRACE(std::string(c.what) + ", opaque " + policy);
      fresh();
      const std::string bytes = c.archive("invoice.exe");
      ASSERT_FALSE(bytes.starts_with("<")) << bytes;
      const run_result r =
          run_scanner(basic_run(message_with_file(c.filename, bytes), standard_envelope(), {{"QUELMAR_OPAQUE", policy}}));
      EXPECT_EQ(r.status, 31) << r.err;
      EXPECT_EQ(refused_name(r.err), c.shown);
      EXPECT_FALSE(load_record().ran);
      EXPECT_TRUE(work_root_entries().empty());
    }
  }
}

TEST_F(ScannerNested, HarmlessTwinsAreQueuedUntouched)
{
  for (const nested_case& c : classes) {
    for (const char* policy : {"pass", "refuse"}) {
      SCOPED_TRACE(std::string(c.what) + ", opaque " + policy);
      fresh();
      const std::string message = message_with_file(c.filename, c.archive("notes.txt"));
      const run_result r = run_scanner(basic_run(message, standard_envelope(), {{"QUELMAR_OPAQUE", policy}}));
      EXPECT_EQ(r.status, 0) << r.err;
      const standin_record q = load_record();
      EXPECT_TRUE(q.ran);
      EXPECT_EQ(q.msg, message);
      EXPECT_TRUE(work_root_entries().empty());
    }
  }
}

// Hundreds of documents in one zip: past the cap of children the zip is
// opaque for its budget, the documents written before examined all the
// same; never deferred. A program among the first is found.
TEST_F(ScannerNested, ManyDocumentsInAZipAreOverBudget)
{
  std::vector<std::pair<std::string, std::string>> many;
  for (int k = 0; k < 300; ++k) many.emplace_back("d" + std::to_string(1000 + k) + ".doc", package_doc("notes.txt"));
  const std::string bomb = zip_of(many);
  ASSERT_FALSE(bomb.starts_with("<")) << bomb;
  for (const char* policy : {"pass", "refuse"}) {
    SCOPED_TRACE(policy);
    fresh();
    const std::string message = message_with_file("many.zip", bomb);
    const run_result r = run_scanner(basic_run(message, standard_envelope(), {{"QUELMAR_OPAQUE", policy}}));
    if (std::string(policy) == "refuse") {
      EXPECT_EQ(r.status, 31);
      EXPECT_EQ(refused_name(r.err), "many.zip over-budget");
      EXPECT_FALSE(load_record().ran);
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(load_record().msg, message);
    }
    EXPECT_TRUE(work_root_entries().empty());
  }
  many[3].second = package_doc("invoice.exe");
  fresh();
  const run_result r = run_scanner(basic_run(message_with_file("many.zip", zip_of(many))));
  EXPECT_EQ(r.status, 31);
  EXPECT_EQ(refused_name(r.err), "many.zip/d1003.doc/invoice.exe");
}

} // namespace

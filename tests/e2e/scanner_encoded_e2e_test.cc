// Encoded files sent as attachments, seen from outside: a part whose
// decoded content is itself uuencoded, xxencoded or BinHex text names the
// file its recipient's program restores, whatever the part is called,
// through the real ripmime.
#include "tests/e2e/harness.h"
#include "tests/mime_encode.h"

#include <gtest/gtest.h>

#include <string>

using namespace harness;

namespace {

class ScannerEncoded : public scanner_fixture {
protected:
  void SetUp() override { fresh(); }
  static void fresh()
  {
    reset_sandbox();
    write_attach_list(".exe\n.scr\n");
  }
};

const std::string program = "MZ\x90\x01\x03 the first bytes of a program, and some more to fill two lines of data";

struct encoded_case {
  const char* name;
  const char* file; // the attachment's name
  std::string (*encode)(const std::string& name, const std::string& data);
  const char* shown; // the forbidden one's record
};

std::string uuencode(const std::string& name, const std::string& data) { return test_mime::uuencode(name, data); }
std::string binhex(const std::string& name, const std::string& data) { return test_mime::binhex(name, data); }

std::string without_end(const std::string& name, const std::string& data)
{
  const std::string whole = test_mime::uuencode(name, data);
  return whole.substr(0, whole.find("`\nend\n"));
}

std::string after_preamble(const std::string& name, const std::string& data)
{
  return "From the archive of last week.\r\nsection 1 of 1\r\n\r\n" + test_mime::xxencode(name, data);
}

const encoded_case encoded_cases[] = {
    {"uuencode", "invoice.uue", uuencode, "invoice.uue/invoice.exe"},
    {"xxencode after a preamble", "invoice.xxe", after_preamble, "invoice.xxe/invoice.exe"},
    {"BinHex as application/octet-stream", "invoice.hqx", binhex, "invoice.hqx/invoice.exe"},
    {"uuencode without its end line", "invoice.uue", without_end, "invoice.uue/invoice.exe"},
    {"uuencode under another name", "notes.dat", uuencode, "notes.dat/invoice.exe"},
};

// invoice.exe refuses with the part's path in front, its harmless twin
// invoice.txt is queued byte for byte, under either QUELMAR_OPAQUE.
TEST_F(ScannerEncoded, AForbiddenNameRefusesItsTwinPasses)
{
  for (const encoded_case& c : encoded_cases) {
    for (const bool forbidden : {true, false}) {
      const std::string message = message_with_file(c.file, c.encode(forbidden ? "invoice.exe" : "invoice.txt", program));
      for (const char* policy : {"pass", "refuse"}) {
        SCOPED_TRACE(std::string(c.name) + (forbidden ? ", forbidden, " : ", harmless, ") + policy);
        fresh();
        run_result r = run_scanner(basic_run(message, standard_envelope(), {{"QUELMAR_OPAQUE", policy}}));
        if (forbidden) {
          EXPECT_TRUE(refused_as(r, c.shown));
        } else {
          EXPECT_TRUE(queued_unchanged(r, message));
        }
        EXPECT_TRUE(work_root_entries().empty());
      }
    }
  }
}

// What is not an encoded file's first line names nothing: a begin line
// followed by prose, BinHex's first line with no data, and the ones
// WinRAR does not take for a begin line.
TEST_F(ScannerEncoded, ProseThatLooksLikeABeginLinePasses)
{
  const std::string texts[] = {
      "To restore it, the first line must read\r\nbegin 644 invoice.exe\r\nand the last one end.\r\n",
      "(This file must be converted with BinHex 4.0)\r\nbut the data was lost on the way.\r\n",
      "begin invoice.exe\r\n`\r\nend\r\n",
      "  begin 644 invoice.exe\r\n`\r\nend\r\n",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const std::string message = message_with_file("notes.txt", text);
    fresh();
    const run_result r = run_scanner(basic_run(message, standard_envelope(), {{"QUELMAR_OPAQUE", "refuse"}}));
    EXPECT_TRUE(queued_unchanged(r, message));
  }
}

} // namespace

// Containers in parts that Debian's ripmime drops: the scanner decodes each
// part itself, keeps one that starts like a container as "mime-part-<its
// place in the message>", and lists it as it lists ripmime's files. Each
// refused row first shows that ripmime alone leaves no container, so the
// row fails without the scanner's own decoding.
#include "tests/e2e/harness.h"
#include "tests/mime_encode.h"

#include <sys/mount.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

using namespace harness;

namespace {

const std::string list = ".exe\n.scr\n";

// A text part and the zip under a boundary of 125 bytes, which ripmime
// takes for no boundary at all.
std::string long_boundary(const std::string& zip)
{
  const std::string b(125, 'B');
  return "From: a@b.example\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"" + b + "\"\n\n--" + b +
         "\nContent-Type: text/plain\n\nsee attached\n--" + b +
         "\nContent-Type: application/zip; name=\"files.zip\"\nContent-Transfer-Encoding: base64\n\n" +
         test_mime::base64(zip) + "\n--" + b + "--\n";
}

// The message forwarded `depth` times as base64 message/rfc822 parts, each
// level with a note before it.
std::string forwarded(int depth, std::string m)
{
  for (int d = 0; d < depth; ++d) {
    const std::string b = "fwd" + std::to_string(d);
    m = "From: a@b.example\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"" + b + "\"\n\n--" + b +
        "\nContent-Type: text/plain\n\nsee below\n--" + b +
        "\nContent-Type: message/rfc822\nContent-Transfer-Encoding: base64\n\n" + test_mime::base64(m) + "\n--" + b +
        "--\n";
  }
  return m;
}

// A message of one text, which holds a file encoded in one of the ways
// clients decode in a text.
std::string text_message(const std::string& block)
{
  return "From: a@b.example\nMIME-Version: 1.0\nContent-Type: text/plain\n\nsee attached\n\n" + block;
}

// Whether ripmime alone, on this message, leaves a file that is a zip.
bool ripmime_leaves_a_zip(const std::string& message)
{
  const auto files = ripmime_files(message);
  return std::any_of(files.begin(), files.end(), [](const auto& f) { return f.second.starts_with("PK\x03\x04"); });
}

class ScannerParts : public scanner_fixture {
protected:
  void SetUp() override
  {
    scanner_fixture::SetUp();
    fresh();
  }
  static void fresh()
  {
    reset_sandbox();
    write_attach_list(list);
  }
};

TEST_F(ScannerParts, ContainersInPartsRipmimeDropsAreListed)
{
  struct Case {
    const char* what;
    std::string (*message)(const std::string& zip);
    std::string part; // the kept part's name
  };
  const Case cases[] = {
      {"boundary of 125 bytes", long_boundary, "mime-part-2"},
      // 19 notes before it, then the innermost message's own note.
      {"base64 message/rfc822 nested 19 deep",
       [](const std::string& zip) { return forwarded(19, message_with_file("files.zip", zip)); }, "mime-part-21"},
      // The same depth, the zip uuencoded in the innermost text: 19 notes,
      // the text, then its block.
      {"uuencode nested 19 deep",
       [](const std::string& zip) { return forwarded(19, text_message(test_mime::uuencode("files.zip", zip))); },
       "mime-part-21"},
      // ripmime decodes neither yEnc nor BinHex.
      {"yEnc in a text", [](const std::string& zip) { return text_message(test_mime::yencode("files.zip", zip)); },
       "mime-part-2"},
      {"BinHex in a text", [](const std::string& zip) { return text_message(test_mime::binhex("files.zip", zip)); },
       "mime-part-2"},
      {"BinHex part",
       [](const std::string& zip) {
         return message_with_file("files.hqx", test_mime::binhex("files.zip", zip), "application/mac-binhex40");
       },
       "mime-part-3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string forbidden = c.message(bsdtar_packed({"notes.txt", "Setup.EXE"}, "--format zip"));
    EXPECT_FALSE(ripmime_leaves_a_zip(forbidden));
    fresh();
    run_result r = run_scanner(basic_run(forbidden));
    EXPECT_TRUE(refused_as(r, c.part + "/setup.exe"));
    EXPECT_TRUE(work_root_entries().empty());

    // The same message with a harmless member is handed on whole.
    const std::string harmless = c.message(bsdtar_packed({"notes.txt", "setup.txt"}, "--format zip"));
    fresh();
    r = run_scanner(basic_run(harmless));
    EXPECT_TRUE(queued_unchanged(r, harmless));
    EXPECT_TRUE(work_root_entries().empty());
  }
}

TEST_F(ScannerParts, WhatRipmimeWroteIsListedOnce)
{
  struct Case {
    const char* what;
    std::string message;
    std::vector<std::string> compared; // the members compared at level 3 (each view of a zip compares them again)
  };
  const std::string zip = bsdtar_packed({"a.txt", "b.txt"}, "--format zip");
  const Case cases[] = {
      {"zip ripmime writes whole", message_with_file("files.zip", zip), {"files.zip/a.txt", "files.zip/b.txt"}},
      {"uuencoded zip ripmime decodes",
       text_message(test_mime::uuencode("files.zip", zip)),
       {"files.zip/a.txt", "files.zip/b.txt"}},
      {"a part that is no container", message_with_file("photo.jpg", "\xff\xd8\xff\xe0 not a container"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    const run_result r = run_scanner(basic_run(c.message, standard_envelope(), {{"QUELMAR_DEBUG", "3"}}));
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> compared;
    const std::string prefix = own_tag() + ": checking archive member ";
    for (std::size_t at = r.err.find(prefix); at != std::string::npos; at = r.err.find(prefix, at + 1)) {
      const std::size_t end = r.err.find('\n', at);
      const std::string text = r.err.substr(at + prefix.size(), end - at - prefix.size());
      if (text.ends_with(" against .exe")) compared.push_back(text.substr(0, text.size() - 13));
    }
    std::sort(compared.begin(), compared.end());
    compared.erase(std::unique(compared.begin(), compared.end()), compared.end());
    EXPECT_EQ(compared, c.compared);
    EXPECT_EQ(r.err.find("mime-part-"), std::string::npos);
  }
}

// A thousand parts of one size that each start like a zip, which ripmime
// writes too: each of its files would be compared with every kept part
// before its twin. The comparisons stop at their budget, in proportion to
// the message, and the parts left are listed twice, which costs time only.
TEST_F(ScannerParts, ComparingWithRipmimesFilesIsBounded)
{
  std::string message = "From: a@b.example\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b\"\n\n";
  for (int i = 0; i < 1000; ++i) {
    std::string bytes = "PK\x03\x04" + std::to_string(100000 + i);
    bytes.resize(48, 'x');
    message += "--b\nContent-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n\n" +
               test_mime::base64(bytes) + "\n";
  }
  message += "--b--\n";
  const run_result r = run_scanner(level1_run(message, "0"));
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find(line("decoded parts past their comparison budget: some are listed twice")), std::string::npos);
  EXPECT_EQ(load_record().msg, message);
}

// A small tmpfs over the work root: the spooled message and ripmime's text
// file, which holds the whole body, fit; the kept part does not.
TEST_F(ScannerParts, AKeptPartThatCannotBeWrittenDefers)
{
  std::string bulk = "PK\x03\x04";
  for (int i = 0; bulk.size() < 58000; ++i) bulk += std::to_string(i * 7919 % 1000003) + ",";
  const std::string message = long_boundary(bulk);
  const std::string opts = "size=200k,mode=0755";
  if (mount("tmpfs", work_root().c_str(), "tmpfs", 0, opts.c_str()) != 0)
    GTEST_SKIP() << "cannot mount a tmpfs on the work root: " << std::strerror(errno);
  const run_result r = run_scanner(level1_run(message, "0"));
  umount2(work_root().c_str(), MNT_DETACH);
  EXPECT_EQ(r.status, 71);
  EXPECT_EQ(r.err, started_lines(started_work_dir(r.err), {"error writing decoded part errno: 28", exit_line(71)}));
  EXPECT_FALSE(load_record().ran);
}

} // namespace

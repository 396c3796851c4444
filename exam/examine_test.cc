#include "exam/examine.h"

#include "common/paths.h"
#include "exam/attach.h"
#include "exam/judge.h"
#include "exam/parts.h"
#include "exam/state.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

settings test_settings;
run_state test_run;

// The examination in a fresh work directory under the sandbox's work root,
// with the real unpacker linked where the sandbox build looks for it, as
// the end-to-end harness links it.
class Examine : public testing::Test {
protected:
  fs::path old_cwd;

  void SetUp() override
  {
    old_cwd = fs::current_path();
    fs::create_directories(work_root);
    // Linked afresh: an end-to-end test may have left a stand-in there.
    for (const char* program : {ripmime_path, bsdtar_path, tnef_path}) {
      fs::create_directories(fs::path(program).parent_path());
      fs::remove(program);
      fs::create_symlink("/usr/bin/" + fs::path(program).filename().string(), program);
    }
    make_work_dir_name(&test_run, {1765000000, 1}, getpid());
    fs::create_directory(test_run.work_dir.data());
    fs::current_path(test_run.work_dir.data());
    test_settings.debug_level = 0;
    test_settings.archive_check = true;
    test_settings.unpack_timeout = unpack_timeout_default;
  }
  void TearDown() override
  {
    fs::current_path(old_cwd);
    fs::remove_all(test_run.work_dir.data());
    test_settings.debug_level = 0;
  }

  static void set_list(const std::vector<std::string>& entries)
  {
    attach_list_clear(&test_settings.list);
    for (const std::string& e : entries) attach_list_add_line(&test_settings.list, e.data(), e.size());
  }

  // The message spooled, then examined: the verdict and what went to stderr.
  // Everything but the spool files goes, for the next case.
  static void clear_parts()
  {
    for (const auto& entry : fs::directory_iterator(".")) {
      const std::string name = entry.path().filename().string();
      if (!is_spool_file(test_run, name.c_str())) fs::remove_all(entry.path());
    }
  }

  static verdict run(const std::string& message, std::string* err)
  {
    std::ofstream(test_run.msg_file.data(), std::ios::binary) << message;
    testing::internal::CaptureStderr();
    const verdict v = examine(test_settings, test_run, deadline_after(test_settings.unpack_timeout));
    *err = testing::internal::GetCapturedStderr();
    return v;
  }
};

std::string attachment(const std::string& declared, const std::string& body = "aGVsbG8K\n")
{
  return "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: application/octet-stream; name=\"" +
         declared + "\"\nContent-Transfer-Encoding: base64\n\n" + body + "--b--\n";
}

std::string base64(const std::string& bytes)
{
  static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    out += digits[(n >> 18) & 63];
    out += digits[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? digits[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? digits[n & 63] : '=';
    if (out.size() % 77 == 76) out += '\n';
  }
  return out + "\n";
}

// A message of attachments, each a (name, bytes) in message order.
std::string attachments(const std::vector<std::pair<std::string, std::string>>& files)
{
  std::string m = "Content-Type: multipart/mixed; boundary=b\n\n";
  for (const auto& [name, bytes] : files)
    m += "--b\nContent-Type: application/octet-stream; name=\"" + name + "\"\nContent-Transfer-Encoding: base64\n\n" +
         base64(bytes);
  return m + "--b--\n";
}

std::uint32_t crc32(const std::string& bytes)
{
  std::uint32_t c = 0xFFFFFFFFu;
  for (char b : bytes) {
    c ^= static_cast<unsigned char>(b);
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// value little-endian in bytes bytes; past its 4 bytes, zeros.
void put(std::string* out, std::uint32_t value, int bytes)
{
  for (int k = 0; k < bytes; ++k) out->push_back(k < 4 ? static_cast<char>((value >> (8 * k)) & 0xFF) : '\0');
}

// A zip of stored members, which the in-process reader sees whole: no
// process is started for it.
std::string stored_zip(const std::vector<std::pair<std::string, std::string>>& members)
{
  std::string local;
  std::string central;
  for (const auto& [name, data] : members) {
    const auto at = static_cast<std::uint32_t>(local.size());
    const auto size = static_cast<std::uint32_t>(data.size());
    const auto name_len = static_cast<std::uint32_t>(name.size());
    put(&local, 0x04034b50, 4);
    put(&local, 20, 2);
    put(&local, 0, 2 + 2 + 2 + 2); // flags, stored, time, date
    put(&local, crc32(data), 4);
    put(&local, size, 4);
    put(&local, size, 4);
    put(&local, name_len, 2);
    put(&local, 0, 2);
    local += name + data;
    put(&central, 0x02014b50, 4);
    put(&central, 20, 2);
    put(&central, 20, 2);
    put(&central, 0, 2 + 2 + 2 + 2);
    put(&central, crc32(data), 4);
    put(&central, size, 4);
    put(&central, size, 4);
    put(&central, name_len, 2);
    put(&central, 0, 2 + 2 + 2 + 2);
    put(&central, 0, 4);
    put(&central, at, 4);
    central += name;
  }
  std::string end;
  put(&end, 0x06054b50, 4);
  put(&end, 0, 2 + 2);
  put(&end, static_cast<std::uint32_t>(members.size()), 2);
  put(&end, static_cast<std::uint32_t>(members.size()), 2);
  put(&end, static_cast<std::uint32_t>(central.size()), 4);
  put(&end, static_cast<std::uint32_t>(local.size()), 4);
  put(&end, 0, 2);
  return local + central + end;
}

// A compound file's signature before bytes that are no compound file: a
// document that cannot be read, read in process.
const std::string damaged_doc = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(600, '\x07');

TEST_F(Examine, DeclaredNamesFirstThenEachPartItsNameBeforeItsContent)
{
  struct Case {
    const char* name;
    std::vector<std::string> list;
    std::string message;
    outcome what;
    std::string record;
    std::vector<std::string> lines_seen;
    std::vector<std::string> lines_not_seen;
  };
  const Case cases[] = {
      {"a declared name refuses before any part is looked at",
       {".exe"},
       attachment("Invoice.EXE"),
       outcome::refuse,
       "invoice.exe",
       {"checking declared name invoice.exe against .exe"},
       {"checking attachment"}},
      {"a harmless message passes every step",
       {".exe"},
       attachments({{"a.zip", stored_zip({{"notes.txt", "x"}})}}),
       outcome::pass,
       "",
       {"checking declared name a.zip against .exe", "checking attachment a.zip against .exe",
        "checking archive member a.zip/notes.txt against .exe"},
       {}},
      {"the first refusal ends the walk: no later part is looked at",
       {".exe"},
       attachments({{"a.zip", stored_zip({{"x.exe", "x"}})}, {"b.zip", stored_zip({{"y.txt", "x"}})}}),
       outcome::refuse,
       "a.zip/x.exe",
       {"checking attachment a.zip against .exe"},
       {"checking attachment b.zip"}},
      {"an empty list compares nothing", {}, attachment("Invoice.EXE"), outcome::pass, "", {}, {"checking"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_list(c.list);
    test_settings.debug_level = debug_comparisons;
    std::string err;
    const verdict v = run(c.message, &err);
    EXPECT_EQ(v.what, c.what);
    if (c.what == outcome::refuse) {
      EXPECT_EQ(std::string(v.attach_name.data()), c.record);
    }
    for (const std::string& line : c.lines_seen) EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
    for (const std::string& line : c.lines_not_seen)
      EXPECT_EQ(err.find(line), std::string::npos) << line << "\n" << err;
    clear_parts();
  }
}

// Which of several forbidden names is recorded depends on the parts' names
// alone, not on the order the message or the file system holds them in:
// the scanner and quelmar-check record the same.
TEST_F(Examine, PartsAreWalkedInNameOrderWhateverTheirOrder)
{
  set_list({".exe"});
  const std::pair<std::string, std::string> first{"a.zip", stored_zip({{"first.exe", "x"}})};
  const std::pair<std::string, std::string> second{"b.zip", stored_zip({{"second.exe", "x"}})};
  const std::pair<std::string, std::string> doc{"c.doc", damaged_doc};
  for (const auto& files : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {first, second, doc}, {second, first, doc}, {doc, second, first}, {second, doc, first}}) {
    SCOPED_TRACE(files[0].first + " " + files[1].first + " " + files[2].first);
    std::string err;
    const verdict v = run(attachments(files), &err);
    EXPECT_EQ(v.what, outcome::refuse);
    EXPECT_STREQ(v.attach_name.data(), "a.zip/first.exe");
    clear_parts();
  }
}

// An opaque part is decided only once every name of every part has been
// judged: a forbidden name after it in the walk gives the record.
TEST_F(Examine, AnOpaquePartIsDecidedAfterEveryName)
{
  struct Case {
    const char* name;
    opaque_policy policy;
    std::string inner; // the member of b.zip
    outcome what;
    std::string record;
  };
  const Case cases[] = {
      {"refuse: a later forbidden name is the record", opaque_policy::refuse, "x.exe", outcome::refuse, "b.zip/x.exe"},
      {"refuse: with none the opaque part is", opaque_policy::refuse, "x.txt", outcome::refuse, "a.doc damaged"},
      {"pass: a later forbidden name still refuses", opaque_policy::pass, "x.exe", outcome::refuse, "b.zip/x.exe"},
      {"pass: with none it passes", opaque_policy::pass, "x.txt", outcome::pass, ""},
  };
  set_list({".exe"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_settings.opaque = c.policy;
    test_settings.debug_level = debug_progress;
    std::string err;
    const verdict v = run(attachments({{"a.doc", damaged_doc}, {"b.zip", stored_zip({{c.inner, "x"}})}}), &err);
    test_settings.opaque = opaque_policy::pass;
    EXPECT_EQ(v.what, c.what);
    EXPECT_EQ(std::string(v.what == outcome::refuse ? v.attach_name.data() : ""), c.record);
    EXPECT_NE(err.find("cannot read document a.doc: opaque, "), std::string::npos) << err;
    clear_parts();
  }
}

// A message whose unpacking writes more parts than the table holds: every
// name is still judged, those past the table too, and the content not
// examined makes the message opaque.
TEST_F(Examine, PartsPastTheTableAreNamedAndMakeTheMessageOpaque)
{
  set_list({".exe"});
  for (std::size_t k = 0; k < parts_max; ++k) std::ofstream("p" + std::to_string(10000 + k)) << "x";
  struct Case {
    const char* name;
    std::vector<std::string> extra; // files besides the p* ones
    opaque_policy policy;
    outcome what;
    std::string record;
  };
  const Case cases[] = {
      {"a forbidden name last in name order", {"zz.exe"}, opaque_policy::pass, outcome::refuse, "zz.exe"},
      {"a forbidden name first in name order", {"a.exe"}, opaque_policy::pass, outcome::refuse, "a.exe"},
      {"harmless, opaque passes", {"zz.txt"}, opaque_policy::pass, outcome::pass, ""},
      {"harmless, opaque refused", {"zz.txt"}, opaque_policy::refuse, outcome::refuse, "message over-budget"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& f : c.extra) std::ofstream(f) << "x";
    test_settings.opaque = c.policy;
    test_settings.debug_level = debug_progress;
    std::string err;
    const verdict v = run("Subject: hi\n\nhello\n", &err);
    test_settings.opaque = opaque_policy::pass;
    EXPECT_EQ(v.what, c.what);
    EXPECT_EQ(std::string(v.what == outcome::refuse ? v.attach_name.data() : ""), c.record);
    if (c.what != outcome::refuse || c.policy == opaque_policy::refuse) {
      EXPECT_NE(err.find("too many parts to examine in message: opaque, "), std::string::npos) << err;
    }
    for (const std::string& f : c.extra) fs::remove(f);
  }
}

TEST_F(Examine, AnUnpackerThatCannotRunDefers)
{
  set_list({".exe"});
  fs::remove(ripmime_path);
  fs::create_symlink("/nonexistent/ripmime", ripmime_path);
  std::string err;
  const verdict v = run(attachment("a.exe"), &err);
  fs::remove(ripmime_path);
  fs::create_symlink("/usr/bin/ripmime", ripmime_path);
  EXPECT_EQ(v.what, outcome::defer);
  EXPECT_STREQ(v.line.data(), "ripmime error\n");
}

} // namespace

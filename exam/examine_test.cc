#include "exam/examine.h"

#include "common/paths.h"
#include "exam/attach.h"
#include "exam/judge.h"
#include "exam/state.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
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

TEST_F(Examine, SourcesRunCheapestFirstAndTheFirstRefusalEnds)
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
      {"an unpacked name refuses before the declared names are read",
       {".exe"},
       attachment("Invoice.EXE"),
       outcome::refuse,
       "invoice.exe",
       {"checking attachment Invoice.EXE against .exe"},
       {"checking declared name"}},
      {"a harmless message passes every source",
       {".exe"},
       attachment("notes.txt"),
       outcome::pass,
       "",
       {"checking attachment notes.txt against .exe", "checking declared name notes.txt against .exe"},
       {}},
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
    for (const auto& entry : fs::directory_iterator(".")) {
      const std::string name = entry.path().filename().string();
      if (!is_spool_file(test_run, name.c_str())) fs::remove_all(entry.path());
    }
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

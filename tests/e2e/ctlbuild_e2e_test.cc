// quelmar-ctlbuild run as a process against its sandbox root: the line
// grammar, the command line, every failure and what each leaves on disk.
#include "ctlbuild/cdb_test_tools.h"
#include "tests/e2e/process.h"
#include "tests/e2e/test_io.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using harness::process_result;
using harness::process_spec;

namespace {

const std::string control = CTLBUILD_CONTROL_DIR;
const std::string text_path = control + "/qelcontrol";
const std::string cdb_path = control + "/qelcontrol.cdb";
const std::string built_line = "quelmar cdb file built. " + control + "/qelcontrol.cdb\n";
const std::string usage_text =
    "usage: no options\nbuilds " + control + "/qelcontrol.cdb from " + control + "/qelcontrol\n";
const std::string old_database = "the old database, which a failed run must leave alone";

using Rec = cdb_record;

std::string dump(const std::string& path) { return sh("cdbdump < " + quote(path)); }

// The temporary database of the run with this pid.
std::string temp_path(pid_t pid) { return control + "/ql.cdb.tmp." + std::to_string(pid); }

// Runs the sandbox build in our environment, by default with umask 022.
// It reads no standard input (an empty file stands there); its standard
// output and error are captured.
process_result run_ctl(process_spec how = {})
{
  how.program = CTLBUILD_SANDBOX_BIN;
  how.argv0 = "quelmar-ctlbuild";
  how.inherit_environment = true;
  if (how.umask_bits < 0) how.umask_bits = 022;
  harness::input capture;
  capture.how = harness::delivery::capture;
  return harness::run_process(how, {harness::input{}, capture, capture});
}

std::vector<std::string> temp_files()
{
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(control)) {
    std::string name = e.path().filename().string();
    if (name.rfind("ql.cdb.tmp.", 0) == 0) names.push_back(name);
  }
  return names;
}

class Ctlbuild : public testing::Test {
protected:
  void SetUp() override
  {
    fs::remove_all(fs::path(control).parent_path().parent_path().parent_path());
    fs::create_directories(control);
  }
  // A text file and an old database in place.
  void table(const std::string& text)
  {
    write_file(text_path, text);
    write_file(cdb_path, old_database);
  }
};

TEST_F(Ctlbuild, LineGrammar)
{
  struct Row {
    std::string line;
    std::vector<Rec> recs;
  };
  const std::string piece(3999, 'K');
  const std::string piece_lower(3999, 'k');
  const std::vector<Row> rows = {
      {"Abc:DeF\n", {{"abc", "def"}}},
      {"ABC DEF\n", {{"abc", "def"}}},
      {"abc\tdef\n", {{"abc", "def"}}},
      {":DeF\n", {{"", "DeF"}}},
      {":\n", {{"", ""}}},
      {"abc\n", {{"abc", ""}}},
      {"abc:\n", {{"abc", ""}}},
      {"abc : def\n", {{"abc", ": def"}}},
      {"abc::def\n", {{"abc", ":def"}}},
      {"abc:de\rfg\n", {{"abc", "de"}}},
      {"  abc:def\n", {{"abc", "def"}}},
      {" :abc\n", {{"abc", ""}}},
      {"# note text\n", {{"note", "text"}}},
      {"\n", {}},
      {" \t#\n", {}},
      {"Twice:One\ntwice:TWO\n", {{"twice", "one"}, {"twice", "two"}}},
      {std::string("ab\0cd:ef\n", 9), {{"ab", ""}}},
      {"K\xC4Y:V\xE9 #x\n", {{"k\xC4y", "v\xE9 #x"}}},
      // A line of exactly one piece; its newline is then an empty line.
      {piece + "\n", {{piece_lower, ""}}},
      {piece + piece + "KKKKK\n", {{piece_lower, ""}, {piece_lower, ""}, {"kkkkk", ""}}},
      {"Last", {{"last", ""}}}, // the last line, without a newline
  };
  std::string text;
  std::vector<Rec> expected;
  for (const Row& r : rows) {
    text += r.line;
    expected.insert(expected.end(), r.recs.begin(), r.recs.end());
  }
  table(text);
  process_result res = run_ctl();
  EXPECT_EQ(res.status, 0);
  EXPECT_EQ(res.out, built_line);
  EXPECT_EQ(res.err, "");
  EXPECT_EQ(dump(cdb_path), cdb_encode(expected));
  EXPECT_TRUE(temp_files().empty());

  // Independent lookups: the empty key, a lowercased key, the second of two.
  EXPECT_EQ(sh("cdb -q " + quote(cdb_path) + " ''"), "DeF");
  EXPECT_EQ(sh("cdbget note < " + quote(cdb_path)), "text");
  EXPECT_EQ(sh("cdbget twice 1 < " + quote(cdb_path)), "two");
  EXPECT_EQ(sh("cdb -q " + quote(cdb_path) + " ABC"), "<exit 100>");
}

// Lines of many lengths, most longer than a piece, so that pieces with and
// without their newline fall across every place of the program's read
// blocks: each piece of up to 3999 bytes is one record.
TEST_F(Ctlbuild, PiecesAcrossReadBlocks)
{
  std::string text;
  std::vector<Rec> expected;
  for (int i = 0; i < 60; ++i) {
    const std::size_t len = static_cast<std::size_t>(i) * 1237 % 9000 + 1;
    const char letter = static_cast<char>('A' + i % 26);
    const std::string line = std::string(len, letter) + ":V" + std::to_string(i) + "\n";
    text += line;
    for (std::size_t at = 0; at < line.size(); at += 3999) {
      std::string piece = line.substr(at, 3999);
      if (!piece.empty() && piece.back() == '\n') piece.pop_back();
      if (piece.empty()) continue;
      if (piece[0] == ':') { // a colon line: the empty key, the case kept
        expected.push_back({"", piece.substr(1)});
        continue;
      }
      for (char& c : piece) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const std::size_t colon = piece.find(':');
      if (colon == std::string::npos) expected.push_back({piece, ""});
      else expected.push_back({piece.substr(0, colon), piece.substr(colon + 1)});
    }
  }
  ASSERT_GT(text.size(), 200000u);
  table(text);
  process_result res = run_ctl();
  EXPECT_EQ(res.status, 0);
  EXPECT_EQ(res.out, built_line);
  EXPECT_TRUE(dump(cdb_path) == cdb_encode(expected)) << "records differ";
}

TEST_F(Ctlbuild, EmptyTableIsAHeaderOnly)
{
  table("");
  process_result res = run_ctl();
  EXPECT_EQ(res.status, 0);
  EXPECT_EQ(res.out, built_line);
  std::string db = read_file(cdb_path);
  ASSERT_EQ(db.size(), 2048u);
  EXPECT_EQ(sh("cdb -d " + quote(cdb_path)), "\n");
}

// Generated lines of every kind: the file must be the one freecdb's cdbmake
// writes for the same records, and readers must find the keys.
TEST_F(Ctlbuild, ByteIdenticalWithCdbmake)
{
  auto hash = [](const std::string& k) {
    uint32_t h = 5381;
    for (char c : k) h = (h * 33) ^ static_cast<unsigned char>(c);
    return h;
  };
  std::string text;
  std::vector<Rec> expected;
  for (int i = 0; i < 4000; ++i) {
    std::string n = std::to_string(i);
    if (i % 7 == 0) {
      text += ":Colon Value " + n + "\n";
      expected.push_back({"", "Colon Value " + n});
    } else if (i % 11 == 0) {
      text += "Dup" + std::to_string(i % 50) + ":\n";
      expected.push_back({"dup" + std::to_string(i % 50), ""});
    } else {
      text += "Key" + std::to_string(i % 900) + ":Value " + n + " #x:Y\n";
      expected.push_back({"key" + std::to_string(i % 900), "value " + n + " #x:y"});
    }
  }
  int shared = 0;
  for (int j = 0; shared < 300; ++j) { // all in table 0x42
    std::string k = "s" + std::to_string(j);
    if ((hash(k) & 0xff) != 0x42) continue;
    text += k + " v" + std::to_string(j) + "\n";
    expected.push_back({k, "v" + std::to_string(j)});
    ++shared;
  }
  table(text);
  process_result res = run_ctl();
  ASSERT_EQ(res.status, 0) << res.out;

  const std::string records = control + "/records";
  write_file(records, cdb_encode(expected));
  ASSERT_EQ(
      sh("cdbmake " + quote(control + "/theirs.cdb") + " " + quote(control + "/theirs.tmp") + " < " + quote(records)),
      "");
  std::string ours = read_file(cdb_path);
  std::string theirs = read_file(control + "/theirs.cdb");
  EXPECT_EQ(ours.size(), theirs.size());
  EXPECT_TRUE(ours == theirs) << "databases differ";

  EXPECT_EQ(sh("cdb -q -n 2 " + quote(cdb_path) + " key899"), "value 2699 #x:y");
  EXPECT_EQ(sh("cdbget dup11 < " + quote(cdb_path)), "");
  EXPECT_EQ(sh("cdbget dup11 1 < " + quote(cdb_path)), "");
  EXPECT_EQ(sh("cdbget s477 < " + quote(cdb_path)), "v477");
}

TEST_F(Ctlbuild, OptionRules)
{
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool usage;
    bool complaint; // getopt's own words on stderr
  };
  const Case cases[] = {
      {"-g", {"-g"}, true, false},
      {"-x", {"-x"}, true, true},
      {"-g before an operand", {"-g", "foo"}, true, false},
      {"an operand", {"foo"}, false, false},
      {"option after an operand", {"foo", "-g"}, false, false},
      {"--", {"--", "-g"}, false, false},
      {"lone hyphen", {"-", "-g"}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    table("key:value\n");
    process_spec how;
    how.args = c.args;
    process_result res = run_ctl(how);
    if (c.usage) {
      EXPECT_EQ(res.status, 1);
      EXPECT_EQ(res.out, usage_text);
      EXPECT_EQ(read_file(cdb_path), old_database);
      EXPECT_TRUE(temp_files().empty());
    } else {
      EXPECT_EQ(res.status, 0);
      EXPECT_EQ(res.out, built_line);
      EXPECT_EQ(dump(cdb_path), cdb_encode({{"key", "value"}}));
    }
    EXPECT_EQ(res.err.empty(), !c.complaint) << res.err;
  }
}

TEST_F(Ctlbuild, DatabaseIsWorldReadableWhateverTheUmask)
{
  for (mode_t mask : {0000, 0022, 0077, 0777}) {
    SCOPED_TRACE(mask);
    table("a:b\n");
    process_spec how;
    how.umask_bits = mask;
    process_result res = run_ctl(how);
    ASSERT_EQ(res.status, 0);
    struct stat st;
    ASSERT_EQ(stat(cdb_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
}

TEST_F(Ctlbuild, NoTextFileBuildsNothing)
{
  const std::string not_building = "Not building qelcontrol.cdb file. No " + control + "/qelcontrol text file\n";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool unprivileged;
  };
  const Case cases[] = {
      {"missing", [] { fs::remove(text_path); }, false},
      {"dangling link",
       [] {
         fs::remove(text_path);
         fs::create_symlink("nowhere", text_path);
       },
       false},
      {"unreadable", [] { fs::permissions(text_path, fs::perms::none); }, geteuid() == 0},
  };
  const std::string why = harness::unprivileged_cannot_reach(CTLBUILD_SANDBOX_BIN, control);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.unprivileged && !why.empty()) {
      std::printf("case \"%s\" not run: %s\n", c.name, why.c_str());
      continue;
    }
    SetUp();
    table("a:b\n");
    c.arrange();
    process_spec how;
    how.unprivileged = c.unprivileged;
    process_result res = run_ctl(how);
    EXPECT_EQ(res.status, 255);
    EXPECT_EQ(res.out, not_building);
    EXPECT_EQ(read_file(cdb_path), old_database);
    EXPECT_TRUE(temp_files().empty());
  }
}

// Each failure: its message, status 255, the old database untouched, and the
// temporary file left behind.
TEST_F(Ctlbuild, FailuresLeaveTheOldDatabase)
{
  // Records that fill the output area up to 8190 bytes, so that the next
  // record header crosses it: 2 × (8 + 3999) + (8 + 168).
  const std::string fill = std::string(3999, 'a') + "\n" + std::string(3999, 'b') + "\n" + std::string(168, 'c') + "\n";
  // The devices are made in place, not linked: the temporary file is never
  // opened through a link.
  auto device_like = [](const char* model, const std::string& at) {
    struct stat st {};
    if (stat(model, &st) == -1 || mknod(at.c_str(), S_IFCHR | 0666, st.st_rdev) == -1)
      ADD_FAILURE() << "cannot make a device like " << model << " at " << at;
  };
  const std::string victim = control + "/victim";
  auto temp_is = [&](const std::string& what) {
    return [&, what](pid_t pid) {
      const std::string t = temp_path(pid);
      if (what == "dir") fs::create_directory(t);
      if (what == "fifo") mkfifo(t.c_str(), 0600);
      if (what == "full") device_like("/dev/full", t);
      if (what == "null") device_like("/dev/null", t);
      if (what == "link") {
        write_file(victim, "not yours\n");
        chmod(victim.c_str(), 0600);
        fs::create_symlink(victim, t);
      }
    };
  };
  struct Case {
    const char* name;
    std::string text;
    std::string temp; // what the temporary name is made to be
    long data_limit;  // RLIMIT_DATA, or -1
    std::string preload;
    std::string message;
  };
  const Case cases[] = {
      {"temporary file cannot be opened", "a:b\n", "dir", -1, "", "error on open tmp file\n"},
      // Another account that can write the directory plants a link at the
      // next pid's name: its target must stay as it was.
      {"temporary name is a planted link", "a:b\n", "link", -1, "", "error on open tmp file\n"},
      {"temporary file cannot seek", "a:b\n", "fifo", -1, "", "error on cdb_make_start\n"},
      {"write fails on a record header", fill + "d:e\n", "full", -1, "", "error on cdb_make_addbegin)\n"},
      {"write fails on a key byte",
       std::string(3000, 'k') + "\n" + std::string(3000, 'l') + "\n" + std::string(3000, 'm') + "\n", "full", -1, "",
       "error in buffer_PUTC\n"},
      {"write fails on a value byte",
       std::string(3000, 'k') + ":" + std::string(2000, 'v') + "\n" + "m:" + std::string(3998, 'w') + "\n", "full", -1,
       "", "error in buffer_PUTC\n"},
      {"write fails on the tables", "a:b\n", "full", -1, "", "error in cdb_make_finish\n"},
      {"no memory for the pairs", "", "", 2 << 20, "", "error in cdb_make_addend\n"},
      {"fsync fails", "a:b\n", "null", -1, "", "error on fsync of tmp file\n"},
      {"close fails", "a:b\n", "", -1, CTLBUILD_FAIL_CLOSE, "error on close of tmp file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
#ifdef QUELMAR_SANITIZED
    // The sanitizer runtime must come first and reserves vast address space.
    if (!c.preload.empty() || c.data_limit >= 0) continue;
#endif
    if ((c.temp == "full" || c.temp == "null") && geteuid() != 0) continue; // only root makes devices
    SetUp();
    std::string text = c.text;
    if (c.data_limit >= 0)
      for (int i = 0; i < 500000; ++i) text += "k" + std::to_string(i) + "\n";
    table(text);
    process_spec how;
    if (!c.temp.empty()) how.prepare = temp_is(c.temp);
    // A reader holds the FIFO open, so the program's open does not wait.
    int reader = -1;
    if (c.temp == "fifo") {
      auto inner = how.prepare;
      how.prepare = [&reader, inner](pid_t pid) {
        inner(pid);
        reader = open(temp_path(pid).c_str(), O_RDONLY | O_NONBLOCK);
      };
    }
    how.data_limit = c.data_limit;
    how.preload = c.preload;
    process_result res = run_ctl(how);
    if (reader != -1) close(reader);
    EXPECT_EQ(res.status, 255);
    EXPECT_EQ(res.out, c.message);
    EXPECT_EQ(read_file(cdb_path), old_database);
    EXPECT_EQ(temp_files(), std::vector<std::string>{"ql.cdb.tmp." + std::to_string(res.pid)});
    if (c.temp == "link") {
      EXPECT_EQ(read_file(victim), "not yours\n");
      struct stat st {};
      EXPECT_EQ(stat(victim.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      fs::remove(victim);
    }
  }
}

TEST_F(Ctlbuild, ReadErrorOnTheTextFileBuildsNothing)
{
  // A directory opens as a stream, but every read fails.
  write_file(cdb_path, old_database);
  fs::create_directory(text_path);
  process_result res = run_ctl();
  EXPECT_EQ(res.status, 255);
  EXPECT_EQ(res.out, "error on read of text file\n");
  EXPECT_EQ(read_file(cdb_path), old_database);
}

TEST_F(Ctlbuild, FailedRenameLeavesACompleteTemporaryDatabase)
{
  table("Abc:DeF\n:x\n");
  fs::remove(cdb_path);
  fs::create_directories(cdb_path + "/in-the-way");
  process_result res = run_ctl();
  EXPECT_EQ(res.status, 255);
  EXPECT_EQ(res.out, "error: could not rename " + temp_path(res.pid) + " to " + cdb_path + "\n");
  EXPECT_TRUE(fs::is_directory(cdb_path + "/in-the-way"));
  EXPECT_EQ(dump(temp_path(res.pid)), cdb_encode({{"abc", "def"}, {"", "x"}}));
  EXPECT_EQ(fs::file_size(temp_path(res.pid)), 2048u + 8 + 6 + 8 + 1 + 16 * 2);
  // Already readable before the rename, so no reader ever meets a 0600 database.
  struct stat st {};
  ASSERT_EQ(stat(temp_path(res.pid).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

} // namespace

/*
 * Tests how control/qlattach is read into the list of forbidden endings, how the names of unpacked
 * files are judged against that list, and how long names are matched and shown. The ListFile
 * fixture writes the real list file under control_dir, moves any file already there aside, and
 * puts it back afterwards. The WorkDir fixture runs each case in a fresh temporary directory that
 * holds the two spool files, then builds the part table and judges each part name as the examiner
 * does. The LongName tests compare a streaming long_name with a reference that works on the whole
 * name, built here from plain strings, both on hand-picked cases and on thousands of pseudo-random
 * names. Every test shares the static settings and run below, so each one sets the list it needs
 * before it judges anything.
 */
#include "exam/attach.h"
#include "exam/judge.h"
#include "exam/parts.h"

#include "common/diag.h"
#include "common/paths.h"
#include "exam/state.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Settings and a run in static storage, as the scanner has them: zeroed.
settings test_settings;
// Shared by every fixture: its step_buffer is the scratch space for loading the list, and
// make_work_dir_name fills in its spool file names.
run_state test_run;

// Entries are NUL-terminated arrays, so data() yields each entry up to its NUL; only the first
// count slots are read.
std::vector<std::string> loaded_entries()
{
  std::vector<std::string> out;
  for (std::size_t k = 0; k < test_settings.list.count; ++k) out.emplace_back(test_settings.list.entries[k].data());
  return out;
}

// Uses the fixed control_dir path, and tell keeps its default of false, so nothing is written to
// stderr.
void load_list() { load_attach_list(&test_settings.list, test_run.step_buffer); }

// Each string goes in as one line piece, so only its first token is kept, and it is lowercased:
// {".EXE"} becomes ".exe", and a string of delimiters alone adds nothing.
void set_list(const std::vector<std::string>& entries)
{
  attach_list_clear(&test_settings.list);
  for (const std::string& e : entries) attach_list_add_line(&test_settings.list, e.data(), e.size());
}

// Writes the sandbox's list file, loads it, and puts back whatever was there.
class ListFile : public testing::Test {
protected:
  // The same file load_attach_list builds from its "%s/qlattach" pattern.
  const fs::path path = fs::path(control_dir) / "qlattach";
  fs::path saved;

  void SetUp() override
  {
    fs::create_directories(control_dir);
    // symlink_status also counts a dangling symlink as present, so the link itself is moved aside
    // instead of being written through by load.
    if (fs::exists(fs::symlink_status(path))) {
      saved = path;
      saved += ".saved-by-attach-test";
      fs::rename(path, saved);
    }
  }
  void TearDown() override
  {
    // remove_all rather than remove, because one test replaces the file with a directory.
    fs::remove_all(path);
    if (!saved.empty()) fs::rename(saved, path);
  }

  // The inner scope closes the stream, so the content is flushed to disk before it is read; trunc
  // drops what the previous case wrote.
  std::vector<std::string> load(const std::string& content)
  {
    {
      std::ofstream f(path, std::ios::binary | std::ios::trunc);
      f << content;
    }
    load_list();
    return loaded_entries();
  }
};

// The expectations fix the sizes: a piece is cut at 255 bytes and an entry at 99. For example, 255
// 'a' and then "Q\n" first adds 99 'a' from the full piece, then "q" from a piece of its own. With
// 254 'a' and a Q, the line feed finds an empty piece and adds nothing.
TEST_F(ListFile, LineGrammar)
{
  const std::string b99(99, 'b');
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> entries;
  };
  const Case cases[] = {
      {"upper case lowered", ".EXE\n", {".exe"}},
      {"empty line adds nothing", "\n\n.exe\n\n", {".exe"}},
      {"remark after a colon", ".scr:screen savers\n", {".scr"}},
      {"leading blanks, remark after a tab", "   .pif\tand more text\n", {".pif"}},
      {"blanks and colons only", "  : :: \n", {}},
      {"hash is an ordinary byte", "# executables\n", {"#"}},
      {"star is an ordinary byte", "*.bat\n", {"*.bat"}},
      {"CRLF lines", ".exe\r\n.COM\r\n", {".exe", ".com"}},
      {"last line without line feed", ".exe\n.vbs", {".exe", ".vbs"}},
      {"bytes above 127 kept", "\xC4.EXE\n", {"\xC4.exe"}},
      {"duplicates all kept", ".exe\n.EXE\n.exe\n", {".exe", ".exe", ".exe"}},
      {"token of 99 bytes kept whole", b99 + "\n", {b99}},
      {"token of 100 bytes cut to 99", b99 + "c\n", {b99}},
      {"line of 300 bytes is two pieces",
       std::string(255, 'a') + std::string(45, 'z') + "\n",
       {std::string(99, 'a'), std::string(45, 'z')}},
      {"255 bytes then line feed is one piece", std::string(254, 'a') + "Q\n", {std::string(99, 'a')}},
      {"256 bytes: the last byte is an entry of its own", std::string(255, 'a') + "Q\n", {std::string(99, 'a'), "q"}},
      {"second piece of a long line may start with delimiters",
       std::string(255, 'a') + "  .Tail rest\n",
       {std::string(99, 'a'), ".tail"}},
      {"NUL ends the piece's text", std::string(".ex\0e\n.com\n", 11), {".ex", ".com"}},
  };
  // Each load truncates the file, and the loader clears the list first, so no case sees the
  // entries of an earlier one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(load(c.content), c.entries);
  }
}

// Each block is about 76 bytes, so 101 of them come to roughly 7.7 kB and span two 4096-byte
// reads. Lines of blanks only add no entry and so use none of the 100 slots; the 101st entry is
// dropped.
TEST_F(ListFile, KeepsTheFirstHundredEntriesBlankLinesNotCounted)
{
  // Long entries and blank lines push the file across several read chunks.
  std::string content;
  std::vector<std::string> expected;
  for (int k = 0; k < 101; ++k) {
    std::string entry = "." + std::to_string(k) + std::string(60, 'x');
    content += "\n \t\n" + entry + ": remark\n\n";
    if (k < 100) expected.push_back(entry);
  }
  ASSERT_GT(content.size(), 4096u);
  EXPECT_EQ(load(content), expected);
}

TEST_F(ListFile, TellsAtLevelOneWhatTheAuthorMayNotHaveMeant)
{
  // The prefix that every expected diagnostic line must carry, built from getppid() as the
  // expectations require.
  const std::string tag = "quelmar:[" + std::to_string(getppid()) + "]: ";
  std::string hundred;
  for (int k = 0; k < 100; ++k) hundred += "." + std::to_string(k) + "\n";
  const std::string ignored = tag + "qlattach holds more than 100 entries: the rest are ignored\n";
  struct Case {
    const char* what;
    std::string content;
    bool tell;
    std::string lines;
  };
  // With 100 entries in, a later blank line still has no token, so nothing is told. A 101st entry
  // with no line feed is still reached by the final add after the read loop.
  const Case cases[] = {
      {"100 entries, then blank lines", hundred + "\n \t:\n", true, ""},
      {"a 101st entry", hundred + ".exe\n", true, ignored},
      {"a 101st entry without a line feed", hundred + "\n.exe", true, ignored},
      {"a 101st entry, not told", hundred + ".exe\n", false, ""},
      {"a line meant as a comment", "# executables\n.exe\n#.scr\n", true,
       tag + "qlattach entry # is an ending: # starts no comment\n" + tag +
           "qlattach entry #.scr is an ending: # starts no comment\n"},
      {"# inside an entry is not told", "a#b\n", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The first load, untold, gives the expected entries. The second reads the same file with
    // c.tell while stderr is captured, which checks both the told lines and that telling leaves
    // the entries unchanged.
    const std::vector<std::string> entries = load(c.content);
    testing::internal::CaptureStderr();
    load_attach_list(&test_settings.list, test_run.step_buffer, c.tell);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.lines);
    EXPECT_EQ(loaded_entries(), entries);
    EXPECT_LE(entries.size(), attach_list_max);
  }
}

// Both halves start from a list holding ".exe", so a count of 0 proves the loader cleared it:
// first when open fails, then when open succeeds but the first read ends the loop.
TEST_F(ListFile, MissingOrUnreadableLeavesTheListEmpty)
{
  load(".exe\n");
  ASSERT_EQ(test_settings.list.count, 1u);
  fs::remove(path);
  load_list();
  EXPECT_EQ(test_settings.list.count, 0u);

  load(".exe\n");
  fs::remove(path);
  fs::create_directory(path); // opens, but every read fails
  load_list();
  EXPECT_EQ(test_settings.list.count, 0u);
}

// Runs the source of unpacked names inside a fresh directory holding the
// two spool files.
class WorkDir : public testing::Test {
protected:
  // The directory to return to, because SetUp changes into the fresh one.
  fs::path old_cwd;
  fs::path dir;

  // mkdtemp replaces XXXXXX in place. The process changes into that directory because
  // walk_work_dir lists ".". The spool files are made so the listing has its own files to pass
  // over.
  void SetUp() override
  {
    old_cwd = fs::current_path();
    std::string tmpl = (fs::temp_directory_path() / "attach_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    fs::current_path(dir);
    make_work_dir_name(&test_run, {1765000000, 4217}, 1237);
    touch(test_run.msg_file.data());
    touch(test_run.addr_file.data());
    // Level 0 keeps the judge from writing comparison lines into tests that do not capture them.
    test_settings.debug_level = 0;
  }
  void TearDown() override
  {
    fs::current_path(old_cwd);
    fs::remove_all(dir);
    test_settings.debug_level = 0;
  }

  // Opening for output creates the file empty, or truncates it if it exists.
  static void touch(const std::string& name) { std::ofstream f(name, std::ios::binary); }
  // The verdict of the parts' names, as the examiner judges them: 1 refuse, 0 pass, -2 defer (its line in
  // *line), with the record name in *attach on a refusal.
  static int unpacked(std::string* attach = nullptr, std::string* line = nullptr)
  {
    // The verdict starts as a pass. Its record name is filled with 'X', so a refusal that never
    // wrote the name cannot equal any expected name.
    const deadline limit = deadline_after(10);
    verdict v;
    verdict_pass(&v);
    std::memset(v.attach_name.data(), 'X', v.attach_name.size());
    const examination e{test_settings, test_run, limit};
    // Static, like the settings and run, so it starts zeroed and is reused by every call.
    static part_table table;
    // Names are judged only when the table was built, in table order, and judging stops at the
    // first call that returns true; if parts_build fails, the verdict keeps whatever that call
    // set.
    if (parts_build(&table, test_run, false, test_run.step_buffer, &v) == 0)
      for (std::size_t k = 0; k < table.count; ++k)
        if (part_name_judged(e, part_name(table, table.parts[k]), &v)) break;
    if (attach != nullptr) *attach = v.what == outcome::refuse ? v.attach_name.data() : "";
    if (line != nullptr) *line = v.what == outcome::defer ? v.line.data() : "";
    return v.what == outcome::refuse ? 1 : v.what == outcome::pass ? 0 : -2;
  }
};

// Worked examples: "a.EXE." is lowercased to "a.exe." and, without its trailing dot, ends in
// ".exe", so it is refused and the record shows "a.exe". "exe.." without its trailing dots is
// "exe", only 3 bytes against 4, and "exe.." does not end in ".exe" either, so it passes.
TEST_F(WorkDir, MatchingRule)
{
  struct Case {
    const char* name;
    std::vector<std::string> list;
    std::string file; // made as a regular file unless kind says otherwise
    char kind;        // 'f' file, 'd' directory with a file inside, 'l' dangling symlink
    int result;
    std::string attach; // expected record name on a match
  };
  const Case cases[] = {
      {"upper case name", {".exe"}, "Invoice.EXE", 'f', 1, "invoice.exe"},
      {"upper case entry", {".EXE"}, "invoice.exe", 'f', 1, "invoice.exe"},
      {"name equal to the entry", {"exe"}, "exe", 'f', 1, "exe"},
      {"name shorter than the entry", {".exe"}, "exe", 'f', 0, ""},
      {"ending elsewhere in the name", {".exe"}, "a.exe.txt", 'f', 0, ""},
      {"second entry matches", {".com", ".scr", ".exe"}, "x.Exe", 'f', 1, "x.exe"},
      {"double-dot name compared", {".exe"}, "..notes.exe", 'f', 1, "..notes.exe"},
      {"name of two dots and an ending compared", {".exe"}, "..EXE", 'f', 1, "..exe"},
      {"single-dot name compared", {".exe"}, ".notes.exe", 'f', 1, ".notes.exe"},
      {"directory by its own name", {".exe"}, "Tools.EXE", 'd', 1, "tools.exe"},
      {"directory contents not looked at", {".exe"}, "tools", 'd', 0, ""},
      {"symlink by its own name", {".exe"}, "link.EXE", 'l', 1, "link.exe"},
      {"spool files never compared", {"1237", "37", "7"}, "report.txt", 'f', 0, ""},
      {"digits in an unpacked name still match", {"37"}, "report37", 'f', 1, "report37"},
      {"bytes above 127 must be equal", {"\xE4.exe"}, "\xC4.exe", 'f', 0, ""},
      {"bytes above 127 equal", {"\xC4.EXE"}, "\xC4.Exe", 'f', 1, "\xC4.exe"},
      {"no wildcard", {"*.bat"}, "x.bat", 'f', 0, ""},
      {"star as a byte", {"*.bat"}, "x*.BAT", 'f', 1, "x*.bat"},
      // The record names the file as Windows saves it, ending in the entry.
      {"trailing dot ignored, dropped in the record", {".exe"}, "a.EXE.", 'f', 1, "a.exe"},
      {"trailing blanks ignored", {".exe"}, "report.pdf.exe   ", 'f', 1, "report.pdf.exe"},
      {"mixed trailing dots and blanks", {".exe"}, "a.exe. .. ", 'f', 1, "a.exe"},
      {"entry equal to the name without trailing dot", {"exe"}, "exe.", 'f', 1, "exe"},
      {"trailing dots do not make a name long enough", {".exe"}, "exe..", 'f', 0, ""},
      {"name of a dot and blanks only", {"."}, ". ", 'f', 0, ""},
      {"the listing's own . and .. passed over", {"."}, "harmless", 'f', 0, ""},
      {"entry ending in a dot matches the name as unpacked", {"exe."}, "A.EXE.", 'f', 1, "a.exe."},
      {"entry of a dot", {"."}, "b.", 'f', 1, "b."},
      // The record shows them as '?', as it always wrote them.
      {"control bytes shown as ?", {".exe"}, "a\x1b[31m.EXE", 'f', 1, "a?[31m.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path p = dir / c.file;
    // 'd' puts a matching file inside the directory, so only the directory's own name can decide
    // the case; 'l' links to a target that does not exist.
    if (c.kind == 'd') {
      fs::create_directory(p);
      touch((p / "inner.exe").string());
    } else if (c.kind == 'l') {
      fs::create_symlink("nowhere", p);
    } else {
      touch(p.string());
    }
    set_list(c.list);
    std::string attach;
    EXPECT_EQ(unpacked(&attach), c.result);
    EXPECT_EQ(attach, c.attach);
    // Removed after each case, so the next one sees only its own file and the spool files.
    fs::remove_all(p);
  }
}

TEST_F(WorkDir, EmptyListRefusesNothing)
{
  touch("a.exe");
  attach_list_clear(&test_settings.list);
  EXPECT_EQ(unpacked(), 0);
}

// Names that cannot be seen could be the forbidden ones: a listing that
// cannot even start is no "nothing matched".
TEST_F(WorkDir, ListingThatCannotStartLeavesTheMessageUnexamined)
{
  touch("a.exe");
  set_list({".exe"});
  std::vector<int> taken;
  // Takes every free descriptor until open fails with EMFILE, so opendir(".") cannot start; the
  // descriptors are released only after unpacked has run.
  for (int fd; (fd = open("/dev/null", O_RDONLY)) != -1;) taken.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  std::string line;
  const int result = unpacked(nullptr, &line);
  for (int fd : taken) close(fd);
  // A listing that cannot start must defer, never pass, and its line carries the errno.
  EXPECT_EQ(result, -2);
  EXPECT_EQ(line, "error listing work dir errno: " + std::to_string(EMFILE) + "\n");
}

TEST_F(WorkDir, ComparisonLinesAtLevelThree)
{
  const std::string pid = std::to_string(getppid());
  struct Case {
    const char* name;
    int level;
    std::string file;
    std::vector<std::string> list;
    std::string lines;
  };
  const Case cases[] = {
      {"level 2 writes nothing", 2, "Note.TXT", {".EXE", "verylongentry.txt"}, ""},
      {"first line shows the name as listed, later ones lowercased",
       3,
       "Note.TXT",
       {".EXE", ".scr", "verylongentry.txt"},
       "quelmar:[" + pid +
           "]: checking attachment Note.TXT against .exe\n"
           "quelmar:[" +
           pid +
           "]: checking attachment note.txt against .scr\n"
           "quelmar:[" +
           pid +
           "]: checking attachment note.txt against verylongentry.txt\n"
           "quelmar: attachment name 'note.txt' (8) is shorter than 'verylongentry.txt' (17). IGNORED\n"},
      {"lines stop at the match",
       3,
       "Ab.EXE",
       {".exe", ".com"},
       "quelmar:[" + pid + "]: checking attachment Ab.EXE against .exe\n"},
      {"shorter line only for a name shorter than the entry as unpacked",
       3,
       "Exe..",
       {".exe", "x.exe.."},
       "quelmar:[" + pid +
           "]: checking attachment Exe.. against .exe\n"
           "quelmar:[" +
           pid +
           "]: checking attachment exe.. against x.exe..\n"
           "quelmar: attachment name 'exe..' (5) is shorter than 'x.exe..' (7). IGNORED\n"},
      {"control bytes shown as ?", 3, "a\x07\tb", {"x"}, "quelmar:[" + pid + "]: checking attachment a??b against x\n"},
  };
  // Each case makes its file, sets the list and the level, and runs unpacked only for what it
  // writes to stderr.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    touch(c.file);
    set_list(c.list);
    test_settings.debug_level = c.level;
    testing::internal::CaptureStderr();
    unpacked();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.lines);
    // Removed, so the next case's name is the only unpacked one.
    fs::remove(c.file);
  }
}

// The whole name, lowercased, compared by the rule directly: what a
// long_name must agree with however long the name grows.
int match_whole(const std::string& name)
{
  // Only ASCII A to Z are lowered; bytes above 127 are left as they are, as the matching cases
  // expect.
  std::string low = name;
  for (char& c : low)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // The name without its trailing dots and blanks: for "a.EXE. ." the lowered form is "a.exe. .",
  // and this length cuts it to "a.exe".
  std::size_t saved = low.size();
  while (saved > 0 && (low[saved - 1] == '.' || low[saved - 1] == ' ')) --saved;
  // Both forms go to the rule, which gives the index of the matching entry, or -1 when none
  // matches.
  return attach_match(test_settings.list, {low, std::string_view(low).substr(0, saved)});
}

// Cleared with long_name_clear's default trailing rule, then fed the whole name in one call.
long_name as_long_name(const std::string& name)
{
  long_name n;
  long_name_clear(&n);
  long_name_add(&n, name);
  return n;
}

// The text is read up to its NUL, so what is shown never goes past long_name_shown_max bytes.
std::string shown(const std::string& name)
{
  std::array<char, long_name_shown_max> out;
  long_name_shown(as_long_name(name), out);
  return out.data();
}

// The entries are indexed 0 to 4. Traced: 3000 dots trim to nothing, but as given the name ends in
// ".", so entry 2 matches. "a" plus the dots plus "X. " trims to "a" followed by the dots and "x",
// which ends in entry 4's 90 dots and "x".
TEST(LongName, MatchesAsTheWholeNameWouldWhateverItsLength)
{
  const std::vector<std::string> entries = {".exe", "exe.", ".", std::string(95, 'a') + ".scr",
                                            std::string(90, '.') + "x"};
  set_list(entries);

  struct Case {
    const char* name;
    std::string name_bytes;
    int entry;
  };
  const std::string dots(3000, '.');
  const Case cases[] = {
      {"short", "Invoice.EXE", 0},
      {"long before the ending", std::string(5000, 'x') + ".Exe", 0},
      {"trailing run longer than the window", "a.exe" + dots, 0},
      {"blanks and dots mixed after the window filled", std::string(700, 'y') + ".exe" + std::string(600, ' ') + dots,
       0},
      {"entry ending in a dot against the name as given", "a.EXE.", 0},
      {"long entry across the window's halves", std::string(480, 'q') + std::string(95, 'A') + ".SCR", 3},
      {"ending only before a non-trailing byte", std::string(400, '.') + ".exe" + std::string(400, '.') + "z", -1},
      {"dots only, as given", dots, 2},
      {"a trailing run that stops trailing belongs to the ending", "a" + dots + "X. ", 4},
      {"NUL bytes inside", std::string("a\0b", 3) + ".exe", 0},
  };
  // The whole-name reference and the streaming long_name must agree on the index.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(match_whole(c.name_bytes), c.entry);
    EXPECT_EQ(attach_match(test_settings.list, long_name_ends(as_long_name(c.name_bytes))), c.entry);
  }

  // Names drawn from the bytes the rule cares about, grown past the window
  // at every point of its cycle.
  unsigned seed = 7;
  const char alphabet[] = {'.', ' ', 'e', 'E', 'x', 'X', 's', 'c', 'r', 'a'};
  // Lengths run from 0 to 1199, so names cross the window's size at many different offsets.
  for (int round = 0; round < 2000; ++round) {
    seed = seed * 1103515245 + 12345;
    const std::size_t len = (seed >> 8) % 1200;
    std::string name;
    for (std::size_t i = 0; i < len; ++i) {
      seed = seed * 1103515245 + 12345;
      name += alphabet[(seed >> 16) % sizeof alphabet];
    }
    ASSERT_EQ(attach_match(test_settings.list, long_name_ends(as_long_name(name))), match_whole(name)) << name;
  }
}

// The name a client saves, worked out on the whole name: UTF-8 characters
// (a sequence cut short or overlong counting as no white space) dropped
// from the end while they are white space, control characters or dots.
std::string saved_by_clients(const std::string& name)
{
  // Each character is recorded as its start offset and whether a client would drop it from the
  // end.
  std::vector<std::pair<std::size_t, bool>> chars; // start, droppable
  for (std::size_t i = 0; i < name.size();) {
    const auto u = static_cast<unsigned char>(name[i]);
    // The number of continuation bytes is taken from the lead byte: C2 to DF needs 1, E0 to EF
    // needs 2, F0 to F4 needs 3. Any other byte, including the overlong lead C0, is a character of
    // its own.
    std::size_t need = u >= 0xc2 && u <= 0xdf ? 1 : u >= 0xe0 && u <= 0xef ? 2 : u >= 0xf0 && u <= 0xf4 ? 3 : 0;
    std::size_t len = 1;
    std::uint32_t code = u;
    if (need > 0) {
      // Keeps the lead byte's payload bits: 0x7f >> 2 is 0x1f for two-byte sequences, 0x0f for
      // three, 0x07 for four.
      code = u & (0x7fu >> (need + 1));
      while (len <= need && i + len < name.size() && (static_cast<unsigned char>(name[i + len]) & 0xc0) == 0x80)
        code = (code << 6) | (name[i + len++] & 0x3f);
      // A sequence with fewer continuation bytes than its lead byte needs is never dropped, so
      // "invoice.exe\xe3\x80" keeps its ending unmatched.
      if (len <= need) { // cut short
        chars.push_back({i, false});
        i += len;
        continue;
      }
    }
    // Droppable: ASCII controls, space, '.' and DEL; two-byte codes up to U+00A0, so C1 controls
    // and the no-break space; and the listed three-byte spaces. "\xe0\x80\xa0" decodes to 0x20,
    // but with a length of 3, so it stays. Four-byte characters are never dropped.
    const bool drop = (len == 1 && (code <= 0x20 || code == '.' || code == 0x7f)) || (len == 2 && code <= 0xa0) ||
                      (len == 3 && (code == 0x1680 || (code >= 0x2000 && code <= 0x200a) || code == 0x2028 ||
                                    code == 0x2029 || code == 0x202f || code == 0x205f || code == 0x3000));
    chars.push_back({i, drop});
    i += len;
  }
  std::size_t end = name.size();
  // Drops droppable characters from the end only: "invoice.exe\xc2\x85.." loses both dots and then
  // U+0085, which leaves "invoice.exe".
  while (!chars.empty() && chars.back().second) {
    end = chars.back().first;
    chars.pop_back();
  }
  return name.substr(0, end);
}

TEST(LongName, ClientsSaveWithoutTrailingWhiteSpaceOrControls)
{
  set_list({".exe"});
  // True when entry 0, ".exe", matches a name read under the clients rule.
  const auto matches = [](const std::string& name) {
    long_name n;
    long_name_clear(&n, name_trailing::clients);
    long_name_add(&n, name);
    return attach_match(test_settings.list, long_name_ends(n)) == 0;
  };
  struct Case {
    const char* what;
    std::string name;
    bool refused;
  };
  const Case cases[] = {
      {"tab", "invoice.exe\t", true},
      {"CR LF", "invoice.exe\r\n", true},
      {"unit separator", "invoice.exe\x1f", true},
      {"NUL", std::string("invoice.exe\0", 12), true},
      {"no-break space", "invoice.exe\xc2\xa0", true},
      {"ideographic space", "invoice.exe\xe3\x80\x80", true},
      {"next line, then dots", "invoice.exe\xc2\x85..", true},
      {"a C1 control", "invoice.exe\xc2\x9b", true},
      {"an overlong NUL is not one", "invoice.exe\xc0\x80", false},
      {"an overlong space is not one", "invoice.exe\xe0\x80\xa0", false},
      {"a sequence cut short", "invoice.exe\xe3\x80", false},
      {"a lead byte at the end", "invoice.exe\xe3", false},
      {"a letter after the blanks", "invoice.exe\xc2\xa0x", false},
      {"zero width space is shown", "invoice.exe\xe2\x80\x8b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(matches(c.name), c.refused);
    // The same verdict must follow from the reference: the saved name ends in ".exe".
    EXPECT_EQ(matches(c.name),
              saved_by_clients(c.name).size() >= 4 &&
                  saved_by_clients(c.name).compare(saved_by_clients(c.name).size() - 4, 4, ".exe") == 0);
  }

  // Names of the bytes the rule cares about, past the window at every point
  // of its cycle, against the rule worked out on the whole name.
  const std::string pieces[] = {
      ".", " ", "\t",   "\xc2\xa0",         "\xe3\x80\x80", "\xe3\x80", "\xc2", "\x80", "\xe2\x80\x8b",
      "e", "x", ".exe", "\xf0\x9f\x98\x80", "\x7f"};
  unsigned seed = 11;
  for (int round = 0; round < 3000; ++round) {
    seed = seed * 1103515245 + 12345;
    const std::size_t count = (seed >> 8) % 500;
    std::string name;
    for (std::size_t i = 0; i < count; ++i) {
      seed = seed * 1103515245 + 12345;
      name += pieces[(seed >> 16) % std::size(pieces)];
    }
    const std::string saved = saved_by_clients(name);
    // The name also matches as given, so ending in ".exe" either way counts.
    const bool want = (name.size() >= 4 && name.compare(name.size() - 4, 4, ".exe") == 0) ||
                      (saved.size() >= 4 && saved.compare(saved.size() - 4, 4, ".exe") == 0);
    ASSERT_EQ(matches(name), want) << round;
  }
}

// The saved form is shown as the saved name, worked out whole, would be:
// head and tail around the cut, at any length of name and trailing run.
TEST(LongName, SavedFormShownAsTheSavedNameWouldBe)
{
  // Renders the saved form of a long_name read under the given trailing rule.
  const auto saved_shown = [](const std::string& name, name_trailing rule) {
    long_name n;
    long_name_clear(&n, rule);
    long_name_add(&n, name);
    std::array<char, long_name_shown_max> out;
    long_name_saved_shown(n, out);
    return std::string(out.data());
  };
  // The Windows reference drops only trailing dots and blanks, unlike saved_by_clients.
  const auto saved_by_windows = [](const std::string& name) {
    std::size_t end = name.size();
    while (end > 0 && (name[end - 1] == '.' || name[end - 1] == ' ')) --end;
    return name.substr(0, end);
  };
  const std::string dots(700, '.');
  const std::string cases[] = {
      "Invoice.EXE. .",
      "a" + dots + "b" + dots,
      std::string(300, 'h') + ".exe" + dots + std::string(400, ' '),
      std::string(600, 'h') + "\xc2\xa0x\xe3\x80\x80",
      std::string(200, 'h') + ".exe\xe3\x80",
      dots,
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(c.substr(0, 40));
    EXPECT_EQ(saved_shown(c, name_trailing::windows), shown(saved_by_windows(c)));
    EXPECT_EQ(saved_shown(c, name_trailing::clients), shown(saved_by_clients(c)));
  }
  const std::string pieces[] = {".", " ", "\t", "\xc2\xa0", "\xe3\x80\x80", "\xe3\x80", "x", "Y", ".exe"};
  unsigned seed = 5;
  for (int round = 0; round < 3000; ++round) {
    seed = seed * 1103515245 + 12345;
    const std::size_t count = (seed >> 8) % 300;
    std::string name;
    for (std::size_t i = 0; i < count; ++i) {
      seed = seed * 1103515245 + 12345;
      // k runs from 0 to 71, so about one piece in 72 is the 700-dot run, long enough to cross the
      // window.
      const std::size_t k = (seed >> 16) % (std::size(pieces) * 8);
      name += k == 0 ? dots : pieces[k % std::size(pieces)]; // the long run now and then
    }
    ASSERT_EQ(saved_shown(name, name_trailing::windows), shown(saved_by_windows(name))) << round;
    ASSERT_EQ(saved_shown(name, name_trailing::clients), shown(saved_by_clients(name))) << round;
  }
}

// Worked example: head, one byte, then tail no longer fits, so the shown form loses the last 3
// bytes of head and the first 3 of tail around "...", which keeps it at the length of head plus
// tail.
TEST(LongName, ShownWholeWhenItFitsElseCutInTheMiddle)
{
  const std::string head(long_name_head, 'h');
  const std::string tail(long_name_tail, 't');
  struct Case {
    const char* name;
    std::string name_bytes;
    std::string shown;
  };
  const Case cases[] = {
      {"short, lowercased", "Invoice.EXE", "invoice.exe"},
      {"control bytes and NUL", std::string("a\x1b\0.exe", 7), "a??.exe"},
      {"exactly head and tail", head + tail, head + tail},
      {"one byte more", head + "M" + tail, head.substr(0, head.size() - 3) + "..." + tail.substr(3)},
      {"very long", head + std::string(100000, 'm') + tail, head.substr(0, head.size() - 3) + "..." + tail.substr(3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shown(c.name_bytes), c.shown);
  }
}

} // namespace

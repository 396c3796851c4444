/*
 * Tests two parts of the archive step. The first part is the listing readers for bsdtar, TNEF and
 * 7-Zip output: each output is fed whole and in small pieces, and every feeding must yield the
 * same names, with the expected names lowercased. The second part is judge_name on archive
 * members: the record must read "<archive>/<member>", lowercased, with control bytes shown as "?",
 * trailing blanks and dots dropped, cut in the middle to 255 bytes, and with folders on the
 * member's path compared as well.
 */
#include "exam/archive.h"

#include "exam/attach.h"
#include "exam/judge.h"
#include "exam/state.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Lowers only the bytes A to Z. Bytes above 0x7f stay as they are, so "fa\xc3\xa7ture.EXE" becomes
// "fa\xc3\xa7ture.exe" with the UTF-8 pair untouched.
std::string lowered(std::string s)
{
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// What the comparison needs of a name: its length and its last bytes.
constexpr std::size_t ending_bytes = 100;
// Builds the length, a colon, then at most the last 100 bytes. A 706-byte name becomes "706:"
// followed by its last 100 bytes, while a name of 100 bytes or less is kept whole. A reader
// therefore passes if it counts the full length and keeps only the ending.
std::string summary(std::uint64_t length, std::string_view tail)
{
  return std::to_string(length) + ":" + std::string(tail.substr(tail.size() - std::min(tail.size(), ending_bytes)));
}

// Every name the reader yields for this output fed in pieces of piece bytes.
std::vector<std::string> members(archive_lister kind, const std::string& output, std::size_t piece)
{
  listing_reader r;
  listing_start(&r, kind);
  std::vector<std::string> names;
  auto take = [&] { names.push_back(summary(r.member.length, long_name_ends(r.member).as_given)); };
  for (std::size_t at = 0; at < output.size(); at += piece) {
    const std::string chunk = output.substr(at, piece);
    std::size_t used = 0;
    // listing_feed may take fewer bytes than it is given, stopping where a member ends. Taking the
    // member before feeding the rest catches every name, and the loop runs until the whole chunk
    // is used.
    while (used < chunk.size()) {
      used += listing_feed(&r, chunk.data() + used, chunk.size() - used);
      if (r.member_done) take();
    }
  }
  // A last name with no closing line feed, such as "b.exe", is only reported by listing_finish.
  if (listing_finish(&r)) take();
  return names;
}

struct ListingCase {
  const char* name;
  std::string output;
  std::vector<std::string> names; // before lowercasing
};

void expect_names(archive_lister kind, const ListingCase& c)
{
  SCOPED_TRACE(c.name);
  std::vector<std::string> want;
  for (const std::string& n : c.names) want.push_back(summary(n.size(), lowered(n)));
  // A piece of size+1 hands over the whole output at once, because substr clamps to the end.
  // Pieces of 1, 2 and 5 bytes split escapes such as "\\033" or "%2F" across feeds, so the reader
  // has to carry its state from one feed to the next.
  for (std::size_t piece : {c.output.size() + 1, std::size_t{1}, std::size_t{2}, std::size_t{5}}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    EXPECT_EQ(members(kind, c.output, piece), want);
  }
}

TEST(ArchiveListing, BsdtarEscapesAreUndone)
{
  // At 700 bytes the folder is longer than the 100-byte ending compared. The case checks that the
  // full length is still counted (707 bytes) and that the ending survives.
  const std::string long_dir(700, 'd');
  const ListingCase cases[] = {
      {"plain names, one a line", "a.exe\nsub/Inner.EXE\n", {"a.exe", "sub/Inner.EXE"}},
      {"line feed and tab in a name", "a\\nb.exe\ntab\\tx.exe\n", {"a\nb.exe", "tab\tx.exe"}},
      {"backslash itself", "back\\\\slash.exe\n", {"back\\slash.exe"}},
      {"octal bytes",
       "esc\\033y.exe\nhb\\200\\377.exe\ndel\\177.exe\n",
       {"esc\x1by.exe", "hb\x80\xff.exe", "del\x7f.exe"}},
      {"the other letter escapes", "\\a\\b\\f\\r\\v.exe\n", {"\a\b\f\r\v.exe"}},
      {"octal cut short by another byte", "x\\12.exe\n", {"x\n.exe"}},
      {"octal ending the output", "x.ex\\145", {"x.exe"}},
      {"unknown escape stands as it is", "a\\q.exe\n", {"a\\q.exe"}},
      {"backslash ending a line", "a.exe\\\nb\n", {"a.exe\\", "b"}},
      {"UTF-8 as it is", "fa\xc3\xa7ture.EXE\n", {"fa\xc3\xa7ture.EXE"}},
      {"last name without a line feed", "a.txt\nb.exe", {"a.txt", "b.exe"}},
      {"empty lines name nothing", "\n\na.exe\n\n", {"a.exe"}},
      {"no output", "", {}},
      {"name longer than any window keeps its ending", long_dir + "/x.EXE\n", {long_dir + "/x.EXE"}},
  };
  for (const ListingCase& c : cases) expect_names(archive_lister::bsdtar, c);
}

TEST(ArchiveListing, TnefNameAfterTheLastSeparatorWithPercentEscapesUndone)
{
  // Each line holding "\t|\t" names whatever follows its last separator, with percent escapes
  // decoded. When a raw name itself contains the separator and a line feed, one extra name appears
  // ("b") before the decoded one.
  const ListingCase cases[] = {
      {"plain line", "tnef.exe\t|\ttnef.exe\n", {"tnef.exe"}},
      {"escaped bytes of the saved name", "a/b\\c.exe\t|\ta%2Fb%5Cc.exe\n", {"a/b\\c.exe"}},
      {"percent itself", "p%41.exe\t|\tp%2541.exe\n", {"p%41.exe"}},
      {"raw name across lines", "nl\nx.exe\t|\tnl%0Ax.exe\n", {"nl\nx.exe"}},
      {"separator inside the raw name", "a.exe\t|\tb\nc\t|\ta.exe%09%7C%09b%0Ac\n", {"b", "a.exe\t|\tb\nc"}},
      {"line without a separator names nothing", "garbage line\nok.exe\t|\tok.exe\n", {"ok.exe"}},
      {"lower-case hex", "x\t|\tx%0a.exe\n", {"x\n.exe"}},
      {"percent without two hex digits stands", "x\t|\t100%.exe%4\n", {"100%.exe%4"}},
      {"percent before another percent", "x\t|\t%%41.exe\n", {"%A.exe"}},
      {"last line without a line feed", "a\t|\ta.exe", {"a.exe"}},
      {"empty saved name", "\t|\t\n", {}},
  };
  for (const ListingCase& c : cases) expect_names(archive_lister::tnef, c);
}

TEST(ArchiveListing, SevenZipPathLinesOnly)
{
  // Only a line that starts exactly with "Path = " names a member. A longer key, a missing blank,
  // a leading blank, the key later in a line, or an empty value all name nothing.
  const ListingCase cases[] = {
      {"one member", "Path = invoice.exe\nSize = 6\nPacked Size = 512\n\n", {"invoice.exe"}},
      {"paths with blanks and folders",
       "Path = dir/My File.scr\nAttributes = A\n\nPath = b.txt\n",
       {"dir/My File.scr", "b.txt"}},
      {"a key that only starts alike", "Paths = a.exe\nPath =b.exe\n Path = c.exe\n", {}},
      {"the key later in a line", "Comment = Path = x.exe\n", {}},
      {"last line without a line feed", "Path = a.exe", {"a.exe"}},
      {"empty path", "Path = \n", {}},
  };
  for (const ListingCase& c : cases) expect_names(archive_lister::sevenzip, c);
}

TEST(ArchiveListing, SevenZipTellsAnEncryptedMember)
{
  struct Case {
    const char* name;
    std::string output;
    bool encrypted;
  };
  // The encrypted flag is set by a line that is exactly "Encrypted = +". Lines that only start
  // alike, that carry it as a Path value, or that have a leading blank do not set it.
  const Case cases[] = {
      {"one encrypted member among others",
       "Path = a.txt\nEncrypted = -\n\nPath = b.txt\nEncrypted = +\nMethod = LZMA2:12 7zAES:19\n", true},
      {"none encrypted", "Path = a.txt\nEncrypted = -\n", false},
      {"the line only starts alike, or is a name", "Encrypted = +x\nPath = Encrypted = +\n Encrypted = +\n", false},
      {"last line without a line feed", "Path = a.txt\nEncrypted = +", true},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {c.output.size() + 1, std::size_t{1}, std::size_t{3}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      listing_reader r;
      listing_start(&r, archive_lister::sevenzip);
      for (std::size_t at = 0; at < c.output.size(); at += piece) {
        const std::string chunk = c.output.substr(at, piece);
        for (std::size_t used = 0; used < chunk.size();)
          used += listing_feed(&r, chunk.data() + used, chunk.size() - used);
      }
      (void)listing_finish(&r);
      EXPECT_EQ(r.encrypted, c.encrypted);
    }
  }
}

// The record name a member of archive refuses with, or "" when it passes;
// the verdict agrees with the answer either way.
std::string member_record(const settings& s, const char* archive, const std::string& member)
{
  long_name m;
  long_name_clear(&m);
  long_name_add(&m, member);
  verdict v;
  verdict_pass(&v);
  // Judging with origin archive_member and the archive's name is what produces the
  // "<archive>/<member>" record. The return value is true when the name is refused.
  const bool refused = judge_name(s, {name_origin::archive_member, &m, archive, nullptr}, &v);
  // Checks that the return value and the verdict agree, so a refusal without a refuse outcome, or
  // the reverse, fails the test.
  EXPECT_EQ(v.what, refused ? outcome::refuse : outcome::pass);
  return refused ? std::string(v.attach_name.data()) : "";
}

TEST(ArchiveMember, RecordNameIsArchiveSlashMemberCutInTheMiddle)
{
  static settings s;
  attach_list_clear(&s.list);
  // Each extension is added as a line given with its length and without a line feed.
  for (const char* e : {".scr", ".exe"}) attach_list_add_line(&s.list, e, std::strlen(e));
  struct Case {
    const char* name;
    std::string archive;
    std::string member;
    std::string attach; // empty: passes
  };
  const std::string long_dir(300, 'D');
  // In the long case the record comes to 6 + 120 + 3 + 126 = 255 bytes. That is "a.zip/", then 120
  // d's, then "...", then 120 d's followed by "/x.exe".
  const Case cases[] = {
      {"lowercased, archive first", "Invoice.ZIP", "Invoice_2026.EXE", "invoice.zip/invoice_2026.exe"},
      {"control bytes shown as ?", "a\x01.zip", "b\x1b.exe", "a?.zip/b?.exe"},
      {"member ending elsewhere", "a.zip", "a.exe.txt", ""},
      {"member compared alone, not with the archive's name", "x.exe", "notes", ""},
      {"trailing dots as Windows drops them", "a.zip", "a.exe..", "a.zip/a.exe"},
      {"trailing blanks and dots", "a.zip", "Invoice.exe. ", "a.zip/invoice.exe"},
      {"a long member keeps both ends in 255 bytes", "a.zip", long_dir + "/x.exe",
       "a.zip/" + std::string(126 - 6, 'd') + "..." + std::string(126 - 6, 'd') + "/x.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(member_record(s, c.archive.c_str(), c.member), c.attach);
  }
}

// A folder on a member's path is compared by its own name, as macOS shows
// an .app bundle as one program; the record is the path to the folder.
TEST(ArchiveMember, FoldersOnTheMembersPathAreCompared)
{
  static settings s;
  attach_list_clear(&s.list);
  for (const char* e : {".app", ".exe"}) attach_list_add_line(&s.list, e, std::strlen(e));
  // A 300-byte folder makes the folder path longer than the 255 bytes of a record. This forces the
  // middle cut in the "long path" case.
  const std::string d300(300, 'd');
  const struct {
    const char* name;
    std::string member;
    std::string attach; // empty: passes
  } cases[] = {
      {"a bundle's file", "Viewer.app/Contents/MacOS/Viewer", "a.zip/viewer.app"},
      {"the folder's own entry", "Viewer.app/", "a.zip/viewer.app"},
      {"a folder deeper down", "tools/Viewer.app/Contents/Info.plist", "a.zip/tools/viewer.app"},
      {"a folder as Windows saves it, without its trailing dot", "Viewer.app./x", "a.zip/viewer.app"},
      {"slashes doubled", "a//b.app//c", "a.zip/a//b.app"},
      {"the file itself first", "x.app/y.exe", "a.zip/x.app/y.exe"},
      {"a folder ending otherwise", "viewer.apps/x", ""},
      {"no folder at all", "readme.txt", ""},
      {"a long path, all of it kept", d300 + "/evil.app/x",
       "a.zip/" + std::string(120, 'd') + "..." + std::string(117, 'd') + "/evil.app"},
      {"a folder in the middle of a path longer than what is kept",
       std::string(600, 'd') + "/evil.app/" + std::string(600, 'e') + "/x", ""},
      {"hundreds of folders", [] {
         // Builds a path of 400 folders named "a", 801 bytes long, none of them ending in a listed
         // extension, so the member must pass.
         std::string m;
         for (int k = 0; k < 400; ++k) m += "a/";
         return m + "x";
       }(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(member_record(s, "a.zip", c.member), c.attach);
  }
  // A declared name is a file's name alone: clients keep no folders.
  long_name declared;
  long_name_clear(&declared);
  long_name_add(&declared, "Viewer.app/readme.txt");
  verdict v;
  verdict_pass(&v);
  // A declared name containing "Viewer.app/" passes even though ".app" is listed, since only
  // archive members have their folders compared.
  EXPECT_FALSE(judge_name(s, {name_origin::declared, &declared, nullptr, nullptr}, &v));
}

} // namespace

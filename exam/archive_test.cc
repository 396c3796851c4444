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

std::string lowered(std::string s)
{
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// What the comparison needs of a name: its length and its last bytes.
constexpr std::size_t ending_bytes = 100;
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
    while (used < chunk.size()) {
      used += listing_feed(&r, chunk.data() + used, chunk.size() - used);
      if (r.member_done) take();
    }
  }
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
  for (std::size_t piece : {c.output.size() + 1, std::size_t{1}, std::size_t{2}, std::size_t{5}}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    EXPECT_EQ(members(kind, c.output, piece), want);
  }
}

TEST(ArchiveListing, BsdtarEscapesAreUndone)
{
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

TEST(ArchiveMember, RecordNameIsArchiveSlashMemberCutInTheMiddle)
{
  static settings s;
  attach_list_clear(&s.list);
  for (const char* e : {".scr", ".exe"}) attach_list_add_line(&s.list, e, std::strlen(e));
  struct Case {
    const char* name;
    std::string archive;
    std::string member;
    int result;
    std::string attach;
  };
  const std::string long_dir(300, 'D');
  const Case cases[] = {
      {"lowercased, archive first", "Invoice.ZIP", "Invoice_2026.EXE", 1, "invoice.zip/invoice_2026.exe"},
      {"control bytes shown as ?", "a\x01.zip", "b\x1b.exe", 1, "a?.zip/b?.exe"},
      {"member ending elsewhere", "a.zip", "a.exe.txt", 0, ""},
      {"member compared alone, not with the archive's name", "x.exe", "notes", 0, ""},
      {"trailing dots as Windows drops them", "a.zip", "a.exe..", 1, "a.zip/a.exe"},
      {"trailing blanks and dots", "a.zip", "Invoice.exe. ", 1, "a.zip/invoice.exe"},
      {"a long member keeps both ends in 255 bytes", "a.zip", long_dir + "/x.exe", 1,
       "a.zip/" + std::string(126 - 6, 'd') + "..." + std::string(126 - 6, 'd') + "/x.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    long_name m;
    long_name_clear(&m);
    long_name_add(&m, c.member);
    verdict v;
    verdict_pass(&v);
    const bool refused = judge_name(s, {name_origin::archive_member, &m, c.archive.c_str(), nullptr}, &v);
    EXPECT_EQ(refused ? 1 : 0, c.result);
    EXPECT_EQ(v.what, refused ? outcome::refuse : outcome::pass);
    if (refused) EXPECT_EQ(std::string(v.attach_name.data()), c.attach);
    else EXPECT_EQ(c.attach, "");
  }
}

} // namespace

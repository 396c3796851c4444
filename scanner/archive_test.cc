/*
 * Tests the archive step's parts that run without a lister: how the listing reader turns bsdtar
 * and tnef output into member names however the output is split, how a file's content picks a
 * lister, and how judge_name records an archive member. members() feeds output in fixed-size
 * pieces and, like read_listing, takes a name each time member_done is set and once more when
 * listing_finish reports a last name with no line end. expect_names runs every case at four piece
 * sizes, so escapes cut across pieces are covered too.
 */
#include "scanner/archive.h"

#include "scanner/attach.h"
#include "scanner/judge.h"
#include "scanner/state.h"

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

// Only ASCII letters change, so the bytes of a UTF-8 sequence stay as they are, which the UTF-8
// case relies on.
std::string lowered(std::string s)
{
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// What the comparison needs of a name: its length and its last bytes.
constexpr std::size_t ending_bytes = 100;
// A name is compared by its length and at most its last 100 bytes; for the long case's 700 + 6 =
// 706-byte name that is "706:" followed by its last 100 bytes.
std::string summary(std::uint64_t length, std::string_view tail)
{
  // When the tail is shorter than 100 bytes the substring starts at 0, so short names are compared
  // whole.
  return std::to_string(length) + ":" + std::string(tail.substr(tail.size() - std::min(tail.size(), ending_bytes)));
}

// Every name the reader yields for this output fed in pieces of piece bytes.
std::vector<std::string> members(archive_lister kind, const std::string& output, std::size_t piece)
{
  // A reader of its own, reset for kind by listing_start.
  listing_reader r;
  listing_start(&r, kind);
  std::vector<std::string> names;
  auto take = [&] { names.push_back(summary(r.member.length, long_name_ends(r.member).as_given)); };
  for (std::size_t at = 0; at < output.size(); at += piece) {
    const std::string chunk = output.substr(at, piece);
    std::size_t used = 0;
    // listing_feed may stop at the end of a name before using the whole chunk, so the loop goes on
    // after the bytes used and takes each finished name before feeding more.
    while (used < chunk.size()) {
      used += listing_feed(&r, chunk.data() + used, chunk.size() - used);
      if (r.member_done) take();
    }
  }
  // A last name without a line feed is complete only here.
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
  // Expected names go through the same summary, lowered, so each case can list its names as the
  // archive holds them.
  for (const std::string& n : c.names) want.push_back(summary(n.size(), lowered(n)));
  // One piece larger than the whole output, then pieces of 1, 2 and 5 bytes, which split escapes
  // such as \033 and %2F at every point.
  for (std::size_t piece : {c.output.size() + 1, std::size_t{1}, std::size_t{2}, std::size_t{5}}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    EXPECT_EQ(members(kind, c.output, piece), want);
  }
}

// bsdtar prints \n, \t, \\, the other letter escapes and three-digit octal bytes. Octal stops at a
// non-digit ("x\12.exe" gives x, a line feed from octal 12 = 10, then .exe) or at the end of the
// output. An unknown escape, or a backslash just before a line feed, stays as it is.
TEST(ArchiveListing, BsdtarEscapesAreUndone)
{
  // 700 bytes are more than any window keeps, so only the name's ending survives and its length
  // stands for the rest.
  const std::string long_dir(700, 'd');
  const ListingCase cases[] = {
    {"plain names, one a line", "a.exe\nsub/Inner.EXE\n", {"a.exe", "sub/Inner.EXE"}},
    {"line feed and tab in a name", "a\\nb.exe\ntab\\tx.exe\n", {"a\nb.exe", "tab\tx.exe"}},
    {"backslash itself", "back\\\\slash.exe\n", {"back\\slash.exe"}},
    {"octal bytes", "esc\\033y.exe\nhb\\200\\377.exe\ndel\\177.exe\n",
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

// A tnef line is a name, a tab-bar-tab separator and the saved name with percent escapes. Only the
// text after the line's last separator counts, so a raw name with line feeds spreads over lines
// and its earlier lines yield nothing or another name, as the extra "b" in the separator case
// shows. "%%41" gives "%A": the first percent stands and %41 is decoded.
TEST(ArchiveListing, TnefNameAfterTheLastSeparatorWithPercentEscapesUndone)
{
  const ListingCase cases[] = {
    {"plain line", "tnef.exe\t|\ttnef.exe\n", {"tnef.exe"}},
    {"escaped bytes of the saved name", "a/b\\c.exe\t|\ta%2Fb%5Cc.exe\n", {"a/b\\c.exe"}},
    {"percent itself", "p%41.exe\t|\tp%2541.exe\n", {"p%41.exe"}},
    {"raw name across lines", "nl\nx.exe\t|\tnl%0Ax.exe\n", {"nl\nx.exe"}},
    {"separator inside the raw name", "a.exe\t|\tb\nc\t|\ta.exe%09%7C%09b%0Ac\n",
     {"b", "a.exe\t|\tb\nc"}},
    {"line without a separator names nothing", "garbage line\nok.exe\t|\tok.exe\n", {"ok.exe"}},
    {"lower-case hex", "x\t|\tx%0a.exe\n", {"x\n.exe"}},
    {"percent without two hex digits stands", "x\t|\t100%.exe%4\n", {"100%.exe%4"}},
    {"percent before another percent", "x\t|\t%%41.exe\n", {"%A.exe"}},
    {"last line without a line feed", "a\t|\ta.exe", {"a.exe"}},
    {"empty saved name", "\t|\t\n", {}},
  };
  for (const ListingCase& c : cases) expect_names(archive_lister::tnef, c);
}

// A file in a fresh directory, judged by archive_kind.
class Signatures : public testing::Test {
protected:
  // Each test gets a fresh directory from mkdtemp, removed whole in TearDown.
  fs::path dir;
  void SetUp() override
  {
    std::string tmpl = (fs::temp_directory_path() / "archive_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }

  // kind starts as tnef, so a call that left it untouched gives a wrong answer in every case but
  // the TNEF one.
  archive_lister kind_of(const std::string& bytes)
  {
    const fs::path p = dir / "f";
    {
      // The stream closes at the end of this block, so every byte is written before open reads the
      // file.
      std::ofstream f(p, std::ios::binary | std::ios::trunc);
      f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    const int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_NE(fd, -1);
    archive_lister kind = archive_lister::tnef;
    static step_buffer_t buffer;
    EXPECT_EQ(archive_kind(fd, static_cast<off_t>(bytes.size()), buffer, &kind), 0);
    close(fd);
    return kind;
  }
};

// Fills total bytes with x and writes magic at offset, for signatures that sit past the start.
std::string at(std::size_t offset, const std::string& magic, std::size_t total)
{
  std::string s(total, 'x');
  s.replace(offset, magic.size(), magic);
  return s;
}

// A zip is found by its first header, or behind a prefix by its end record: with a comment of
// 65535 bytes, the most a 16-bit length holds, but not 65536. One end record starts 4097 bytes
// before the end so that its bytes lie across two read pieces. tar sits at offset 257, an ISO
// image at 32769 but not one byte earlier, and TNEF only in its own byte order.
TEST_F(Signatures, ByContentNeverByName)
{
  using namespace std::string_literals;
  const std::string pad(600, 'x');
  struct Case {
    const char* name;
    std::string bytes;
    archive_lister kind;
  };
  const Case cases[] = {
    {"zip", "PK\x03\x04"s + pad, archive_lister::bsdtar},
    {"empty zip", "PK\x05\x06"s + std::string(18, '\0'), archive_lister::bsdtar},
    {"zip behind a prefix, by its end record", pad + "PK\x03\x04" + pad + "PK\x05\x06" + std::string(18, '\0'),
     archive_lister::bsdtar},
    {"small zip behind a prefix", "ab" "PK\x05\x06"s + std::string(18, '\0'), archive_lister::bsdtar},
    {"end record with the longest comment", "%PDF" + pad + "PK\x05\x06" + std::string(18 + 65535, 'c'),
     archive_lister::bsdtar},
    {"end record beyond the longest comment", "%PDF" + pad + "PK\x05\x06" + std::string(18 + 65536, 'c'),
     archive_lister::none},
    {"end record across two read pieces", at(70000 - 4097, "PK\x05\x06", 70000), archive_lister::bsdtar},
    {"7z", "7z\xbc\xaf\x27\x1c"s + pad, archive_lister::bsdtar},
    {"rar 4", "Rar!\x1a\x07\x00"s + pad, archive_lister::bsdtar},
    {"rar 5", "Rar!\x1a\x07\x01\x00"s + pad, archive_lister::bsdtar},
    {"cab", "MSCF\0\0\0\0"s + pad, archive_lister::bsdtar},
    {"gzip", "\x1f\x8b\x08"s + pad, archive_lister::bsdtar},
    {"bzip2", "BZh9"s + pad, archive_lister::bsdtar},
    {"xz", "\xfd" "7zXZ\0"s + pad, archive_lister::bsdtar},
    {"tar", at(257, "ustar\0""00"s, 1024), archive_lister::bsdtar},
    {"ISO 9660 image", at(32769, "CD001", 40000), archive_lister::bsdtar},
    {"TNEF", "\x78\x9f\x3e\x22\x01\x00"s + pad, archive_lister::tnef},
    {"TNEF signature big-endian is not TNEF", "\x22\x3e\x9f\x78"s + pad, archive_lister::none},
    {"pdf", "%PDF-1.4\n" + pad, archive_lister::none},
    {"CD001 elsewhere", at(32768, "CD001", 40000), archive_lister::none},
    {"shorter than a signature", "PK", archive_lister::none},
    {"empty", "", archive_lister::none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kind_of(c.bytes), c.kind);
  }
}

// The judge's record name for an archive member.
TEST(ArchiveMember, RecordNameIsArchiveSlashMemberCutInTheMiddle)
{
  // Filled once with the two endings .scr and .exe.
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
  // The record is archive/member, both lowered, with control bytes shown as ?; only the member is
  // compared, and its trailing dots are dropped for the comparison but kept in the record. The
  // 306-byte member is cut to 6 + 120 + 3 + 120 + 6 = 255 bytes.
  const Case cases[] = {
    {"lowercased, archive first", "Invoice.ZIP", "Invoice_2026.EXE", 1, "invoice.zip/invoice_2026.exe"},
    {"control bytes shown as ?", "a\x01.zip", "b\x1b.exe", 1, "a?.zip/b?.exe"},
    {"member ending elsewhere", "a.zip", "a.exe.txt", 0, ""},
    {"member compared alone, not with the archive's name", "x.exe", "notes", 0, ""},
    {"trailing dots as Windows drops them", "a.zip", "a.exe..", 1, "a.zip/a.exe.."},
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
    // A refusal must set the verdict, and a pass must leave the state verdict_pass gave it.
    EXPECT_EQ(v.what, refused ? outcome::refuse : outcome::pass);
    if (refused) EXPECT_EQ(std::string(v.attach_name.data()), c.attach);
    else EXPECT_EQ(c.attach, "");
  }
}

} // namespace

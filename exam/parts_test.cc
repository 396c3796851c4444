#include "exam/parts.h"

#include "exam/attach.h"
#include "exam/judge.h"
#include "exam/state.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

run_state test_run;

class Parts : public testing::Test {
protected:
  fs::path old_cwd;
  fs::path dir;

  void SetUp() override
  {
    old_cwd = fs::current_path();
    std::string tmpl = (fs::temp_directory_path() / "parts_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    fs::current_path(dir);
    make_work_dir_name(&test_run, {1765000000, 4217}, 1237);
    write(test_run.msg_file.data(), "PK\x03\x04");
    write(test_run.addr_file.data(), "");
  }
  void TearDown() override
  {
    fs::current_path(old_cwd);
    fs::remove_all(dir);
  }

  static void write(const std::string& name, const std::string& bytes)
  {
    std::ofstream(name, std::ios::binary) << bytes;
  }

  static int build(part_table* t, bool containers, verdict* v)
  {
    verdict_pass(v);
    return parts_build(t, test_run, containers, test_run.step_buffer, v);
  }
};

// An empty zip: its end record alone.
const std::string empty_zip = std::string("PK\x05\x06", 4) + std::string(18, '\0');

TEST_F(Parts, EveryEntryOnceSortedBytewiseEachFileSniffedByContent)
{
  write("b.txt", "hello");
  write("a.dat", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(100, '\0'));
  write("Z.rtf", "{\\rtf1 x}");
  write("\xC4.pdf", "junk before\n%PDF-1.4\n");
  write("c", empty_zip);
  write("office", std::string("PK\x03\x04", 4) + "rest");
  write("empty.exe", "");
  fs::create_directory("d.zip");
  fs::create_symlink("c", "link");
  mkfifo("pipe", 0600);

  static part_table t;
  verdict v;
  ASSERT_EQ(build(&t, true, &v), 0);
  struct Row {
    std::string name;
    bool regular;
    document_kind document;
    bool container;
  };
  // Uppercase before lowercase, bytes above 127 last: the order of the
  // bytes, whatever the locale.
  const std::vector<Row> rows = {
      {"Z.rtf", true, document_kind::rtf, false},   {"a.dat", true, document_kind::compound, false},
      {"b.txt", true, document_kind::none, false},  {"c", true, document_kind::none, true},
      {"d.zip", false, document_kind::none, false}, {"empty.exe", true, document_kind::none, false},
      {"link", false, document_kind::none, false},  {"office", true, document_kind::zip, true},
      {"pipe", false, document_kind::none, false},  {"\xC4.pdf", true, document_kind::pdf, false},
  };
  ASSERT_EQ(t.count, rows.size());
  EXPECT_EQ(t.past, 0u);
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const Row& r = rows[k];
    SCOPED_TRACE(r.name);
    const part& p = t.parts[k];
    EXPECT_EQ(part_name(t, p), r.name);
    EXPECT_EQ(p.regular, r.regular);
    EXPECT_EQ(p.document, r.document);
    EXPECT_EQ(container_known(p.container), r.container);
    if (r.regular) {
      EXPECT_EQ(p.size, fs::file_size(r.name));
    }
    EXPECT_TRUE(parts_hold(t, r.name.c_str()));
  }
  EXPECT_FALSE(parts_hold(t, test_run.msg_file.data()));
  EXPECT_FALSE(parts_hold(t, "b.tx"));

  // With archives left unlisted no container is sniffed.
  ASSERT_EQ(build(&t, false, &v), 0);
  for (std::size_t k = 0; k < t.count; ++k) EXPECT_FALSE(container_known(t.parts[k].container));
}

// Past the table the entries are counted, never dropped unseen; the names
// kept are whole.
TEST_F(Parts, EntriesPastTheTableAreCounted)
{
  for (std::size_t k = 0; k < parts_max + 3; ++k) write("p" + std::to_string(k), "");
  static part_table t;
  verdict v;
  ASSERT_EQ(build(&t, true, &v), 0);
  EXPECT_EQ(t.count, parts_max);
  EXPECT_EQ(t.past, 3u);
  for (std::size_t k = 1; k < t.count; ++k)
    EXPECT_LT(std::string(part_name(t, t.parts[k - 1])), std::string(part_name(t, t.parts[k])));
}

} // namespace

namespace {

// Children go after the parts of the message, each a level below its
// parent and shown by its path; the folder of children is not one of the
// parts. Past the cap of a message, or below the deepest level, a child
// is refused with 1, and nothing of it is kept.
TEST_F(Parts, ChildrenAreAppendedWithinTheirCapAndDepth)
{
  write("a.zip", empty_zip);
  ASSERT_EQ(children_dir_make(&test_run), 0);
  const std::string folder = test_run.children_dir.data();
  write(folder + "/0", "{\\rtf1 x}");
  static part_table t;
  verdict v;
  ASSERT_EQ(build(&t, true, &v), 0);
  ASSERT_EQ(t.count, 1U);
  EXPECT_STREQ(part_name(t, t.parts[0]), "a.zip");
  EXPECT_EQ(t.parts[0].parent, no_parent);

  ASSERT_EQ(parts_add_child(&t, 0, (folder + "/0").c_str(), "a.zip/letter.rtf", true, test_run.step_buffer), 0);
  ASSERT_EQ(t.count, 2U);
  const part& child = t.parts[1];
  EXPECT_EQ(child.parent, 0U);
  EXPECT_EQ(child.depth, 1);
  EXPECT_EQ(child.document, document_kind::rtf);
  EXPECT_STREQ(part_shown(t, child), "a.zip/letter.rtf");
  EXPECT_STREQ(part_name(t, child), (folder + "/0").c_str());
  EXPECT_TRUE(parts_hold(t, "a.zip"));

  // A chain of children down to the deepest level, then one more.
  std::uint32_t parent = 1;
  for (int depth = 2; depth <= child_depth_max; ++depth) {
    ASSERT_EQ(parts_add_child(&t, parent, (folder + "/0").c_str(), "x", true, test_run.step_buffer), 0);
    parent = static_cast<std::uint32_t>(t.count - 1);
    EXPECT_EQ(t.parts[parent].depth, depth);
  }
  const std::size_t before = t.count;
  EXPECT_EQ(parts_add_child(&t, parent, (folder + "/0").c_str(), "x", true, test_run.step_buffer), 1);
  EXPECT_EQ(t.count, before);

  while (parts_child_room(t))
    ASSERT_EQ(parts_add_child(&t, 0, (folder + "/0").c_str(), "y", true, test_run.step_buffer), 0);
  EXPECT_EQ(t.children, children_max);
  EXPECT_EQ(parts_add_child(&t, 0, (folder + "/0").c_str(), "y", true, test_run.step_buffer), 1);
  EXPECT_EQ(t.children, children_max);
}

} // namespace

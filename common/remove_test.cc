/*
 * Tests remove_files on scratch trees under /tmp. A full tree with dot names, nested directories
 * and symbolic links must go without touching the link targets. A plain file or a missing path
 * must give 0 or ENOENT and leave the current directory alone. A subdirectory that cannot be
 * searched must make the walk fail. The fixture restores the working directory and force-cleans
 * the root after each test.
 */
#include "common/remove.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

namespace {

bool exists(const std::string& p)
{
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

void make_file(const std::string& p)
{
  int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << p;
  ASSERT_EQ(write(fd, "x", 1), 1);
  close(fd);
}

std::string cwd()
{
  char buf[PATH_MAX];
  return getcwd(buf, sizeof buf) ? buf : "";
}

// A scratch root per test; the walk moves the current directory, so it is
// put back afterwards.
class RemoveFiles : public testing::Test {
protected:
  void SetUp() override
  {
    // Keeping a descriptor lets fchdir in TearDown return here, whatever chdir calls the walk
    // made.
    saved_cwd = open(".", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(saved_cwd, 0);
    char tmpl[] = "/tmp/remove_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
  }
  void TearDown() override
  {
    if (fchdir(saved_cwd) != 0) ADD_FAILURE() << "cannot restore cwd";
    close(saved_cwd);
    // The chmod first gives back search permission taken away by a test (the locked directory is
    // 0666), so that rm -rf can enter it.
    std::string cmd = "chmod -R u+rwx '" + root + "' 2>/dev/null; rm -rf '" + root + "'";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot clean " << root;
  }
  int saved_cwd = -1;
  std::string root;
};

TEST_F(RemoveFiles, WholeTreeGoneLinksNotFollowed)
{
  const std::string work = root + "/work";
  const std::string outside = root + "/outside";
  ASSERT_EQ(mkdir(work.c_str(), 0750), 0);
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  make_file(outside + "/keep");
  make_file(work + "/msg.1.2.3");
  make_file(work + "/addr.1.2.3");
  make_file(work + "/.x");
  // ".x", "..x" and ".hidden_dir" start with dots but are neither "." nor "..", so the walk must
  // remove them rather than skip them.
  make_file(work + "/..x");
  ASSERT_EQ(mkdir((work + "/sub").c_str(), 0750), 0);
  ASSERT_EQ(mkdir((work + "/sub/deeper").c_str(), 0750), 0);
  ASSERT_EQ(mkdir((work + "/.hidden_dir").c_str(), 0750), 0);
  make_file(work + "/sub/part1");
  make_file(work + "/sub/deeper/part2");
  ASSERT_EQ(symlink(outside.c_str(), (work + "/to_outside").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), (work + "/sub/to_outside").c_str()), 0);
  // A dangling link and a link to itself both fail stat, so the walk must unlink them as
  // non-directories.
  ASSERT_EQ(symlink("/nonexistent/nowhere", (work + "/dangling").c_str()), 0);
  ASSERT_EQ(symlink("loop", (work + "/loop").c_str()), 0);

  EXPECT_EQ(remove_files(work.c_str()), 0);
  EXPECT_FALSE(exists(work));
  // After a directory is removed, the current directory is left at its parent, here root.
  EXPECT_EQ(cwd(), root);
  EXPECT_TRUE(exists(outside + "/keep"));
}

TEST_F(RemoveFiles, NonDirectoryPaths)
{
  const std::string file = root + "/plain";
  make_file(file);
  ASSERT_EQ(chdir("/"), 0);
  EXPECT_EQ(remove_files(file.c_str()), 0);
  EXPECT_FALSE(exists(file));
  // A non-directory is unlinked without any chdir, so the current directory stays "/".
  EXPECT_EQ(cwd(), "/");

  errno = 0;
  EXPECT_EQ(remove_files((root + "/missing").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(cwd(), "/");
}

// Root ignores permission bits, so the walk runs as nobody in a child.
TEST_F(RemoveFiles, SubdirWithoutSearchPermissionFails)
{
  const std::string work = root + "/work";
  ASSERT_EQ(chmod(root.c_str(), 0777), 0);
  ASSERT_EQ(mkdir(work.c_str(), 0777), 0);
  ASSERT_EQ(mkdir((work + "/locked").c_str(), 0777), 0);
  make_file(work + "/locked/inside");
  make_file(work + "/a_file");
  // Mode 0666 removes search permission, so a non-root process cannot chdir into locked.
  ASSERT_EQ(chmod((work + "/locked").c_str(), 0666), 0);
  if (geteuid() == 0) {
    // As root, work and a_file are given to the same ids the child switches to. The child can then
    // delete a_file but still cannot enter locked.
    ASSERT_EQ(chown(work.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown((work + "/a_file").c_str(), 65534, 65534), 0);
  }

  EXPECT_EXIT(
      {
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
        _exit(remove_files(work.c_str()) == -1 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  // The failed walk leaves behind what it could not reach.
  EXPECT_TRUE(exists(work + "/locked/inside"));
}

} // namespace

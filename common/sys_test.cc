/*
 * Tests fd_move and the two scope guards against real pipes and /dev/null descriptors. A
 * loaded_pipe carries one byte, so reading it back after a move proves the same open file reached
 * the target, and is_open asks fcntl whether a number is still in use. The tests check the
 * descriptor table itself, not only return values.
 */
#include "common/sys.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

namespace {

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Holds a pipe with one byte in it; moving its read end must keep that file.
struct loaded_pipe {
  int rd = -1, wr = -1;
  loaded_pipe()
  {
    int p[2];
    if (pipe(p) == 0) {
      rd = p[0];
      wr = p[1];
      if (write(wr, "m", 1) != 1) ADD_FAILURE();
    }
  }
  ~loaded_pipe()
  {
    close(rd);
    close(wr);
  }
};

char read_one(int fd)
{
  char c = 0;
  return read(fd, &c, 1) == 1 ? c : 0;
}

TEST(FdMove, OntoAnOpenOrClosedTarget)
{
  for (bool target_open : {true, false}) {
    SCOPED_TRACE(target_open ? "target open" : "target closed");
    loaded_pipe p;
    ASSERT_GE(p.rd, 0);
    int target = open("/dev/null", O_RDONLY);
    ASSERT_GE(target, 0);
    // Closing target frees its number, so this pass moves onto a number no descriptor holds; the
    // other pass moves onto an open one.
    if (!target_open) close(target);

    const int from = p.rd;
    EXPECT_EQ(fd_move(target, from), 0);
    EXPECT_FALSE(is_open(from));
    EXPECT_EQ(read_one(target), 'm');
    // A moved descriptor is meant for a child: it must survive exec.
    EXPECT_EQ(fcntl(target, F_GETFD) & FD_CLOEXEC, 0);
    // The pipe's destructor now closes the moved descriptor instead of the number fd_move already
    // closed.
    p.rd = target;
  }
}

TEST(FdMove, SameNumberIsLeftAlone)
{
  loaded_pipe p;
  ASSERT_EQ(fcntl(p.rd, F_SETFD, FD_CLOEXEC), 0);
  EXPECT_EQ(fd_move(p.rd, p.rd), 0);
  EXPECT_EQ(fcntl(p.rd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(read_one(p.rd), 'm');
}

TEST(FdMove, ClosedSourceChangesNothing)
{
  loaded_pipe p;
  int spare = open("/dev/null", O_RDONLY);
  ASSERT_GE(spare, 0);
  // Opening and then closing yields a number that is not open now, for the EBADF case.
  close(spare);
  errno = 0;
  EXPECT_EQ(fd_move(p.rd, spare), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(read_one(p.rd), 'm');
}

TEST(Guards, CloseWithoutLosingTheErrnoBeingReported)
{
  int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  DIR* dir = opendir("/");
  ASSERT_NE(dir, nullptr);
  const int dir_fd = dirfd(dir);
  {
    fd_guard g(fd);
    dir_guard d(dir);
    errno = ENOSPC;
  }
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_FALSE(is_open(fd));
  EXPECT_FALSE(is_open(dir_fd));

  int kept = open("/dev/null", O_RDONLY);
  ASSERT_GE(kept, 0);
  {
    fd_guard g(kept);
    EXPECT_EQ(g.release(), kept);
  }
  EXPECT_TRUE(is_open(kept));
  close(kept);
}

} // namespace

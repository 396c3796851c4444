#include "scanner/queue.h"

#include "scanner/spool.h"
#include "scanner/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

enum class reader { exit_with_status, kill_itself, leave_unread };

// Stands in for qmail-queue: reads its pipe to the end, saves what it got
// (only once it has seen the end), then ends as told.
pid_t start_reader(int pipe_read, int pipe_write, const std::string& got, reader how, int status)
{
  pid_t pid = fork();
  if (pid != 0) return pid;
  close(pipe_write);
  if (how == reader::leave_unread) _exit(status);
  std::string in;
  char buf[4096];
  ssize_t r;
  while ((r = read(pipe_read, buf, sizeof buf)) > 0) in.append(buf, static_cast<std::size_t>(r));
  FILE* f = fopen(got.c_str(), "w");
  if (f == nullptr) _exit(120);
  fwrite(in.data(), 1, in.size(), f);
  fclose(f);
  if (how == reader::kill_itself) raise(SIGKILL);
  _exit(status);
}

std::string slurp(const std::string& path)
{
  std::string out;
  FILE* f = fopen(path.c_str(), "r");
  if (f == nullptr) return "<missing>";
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

TEST(QueueFeed, CopyWaitAndStatus)
{
  struct feed_case {
    const char* name;
    std::size_t msg_bytes; // 0 with unreadable: the message cannot be read
    bool unreadable;
    reader how;
    int child_status;
    int exit_code;
    const char* line_regex;
    bool child_saw_end;
    bool write_fails = false; // writes go to the pipe's read end: EBADF
  };
  const feed_case cases[] = {
      {"whole message, status passed on", 3 * copy_chunk_bytes + 17, false, reader::exit_with_status, 31, 31,
       "qmail-queue exited 31\n$", true, false},
      {"empty message", 0, false, reader::exit_with_status, 0, 0, "qmail-queue exited 0\n$", true, false},
      {"child killed by a signal is no success", 5000, false, reader::kill_itself, 0, 71,
       "exit error code: 71\n$", true, false},
      {"unreadable message: child stopped before any end of file", 0, true, reader::exit_with_status, 0, 71,
       "^quelmar:\\[[0-9]+\\]: exit error code: 71\n$", false, false},
      {"reader gone: EPIPE, not SIGPIPE", 1 << 20, false, reader::leave_unread, 0, 71,
       "error writing msg to qmail-queue error: 32\n.*exit error code: 71\n$", false, false},
      {"failed write: a reader still there is stopped before any end of file", 5000, false,
       reader::exit_with_status, 0, 71, "error writing msg to qmail-queue error: 9\n.*exit error code: 71\n$",
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char tmpl[] = "/tmp/queue_feed_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string msg_path = dir + "/msg";
    const std::string got_path = dir + "/got";
    std::string msg;
    for (std::size_t i = 0; i < c.msg_bytes; ++i) msg += static_cast<char>(i * 7 % 256);
    FILE* f = fopen(msg_path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fwrite(msg.data(), 1, msg.size(), f);
    fclose(f);

    EXPECT_EXIT(
        {
          signal(SIGPIPE, SIG_IGN);
          debug_level = 1;
          keep_files = 2;
          int msg_fd = open(c.unreadable ? dir.c_str() : msg_path.c_str(), O_RDONLY);
          int p[2];
          if (msg_fd < 0 || pipe(p) != 0) _exit(99);
          pid_t child = start_reader(p[0], p[1], got_path, c.how, c.child_status);
          if (c.write_fails) queue_feed(child, msg_fd, p[0]);
          close(p[0]);
          queue_feed(child, msg_fd, p[1]);
        },
        testing::ExitedWithCode(c.exit_code), c.line_regex);
    EXPECT_EQ(slurp(got_path), c.child_saw_end ? msg : "<missing>");
    std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
}

} // namespace

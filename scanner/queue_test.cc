#include "scanner/queue.h"

#include "exam/state.h"
#include "scanner/spool.h"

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

// Stands in for qmail-queue: reads the message pipe to its end, then the
// envelope pipe to its end, saves each (only once it has seen its end),
// then ends as told.
pid_t start_reader(const int (&msg)[2], const int (&env)[2], const std::string& got, reader how, int status)
{
  pid_t pid = fork();
  if (pid != 0) return pid;
  close(msg[1]);
  close(env[1]);
  const int msg_read = msg[0];
  const int env_read = env[0];
  if (how == reader::leave_unread) _exit(status);
  for (int fd : {msg_read, env_read}) {
    std::string in;
    char buf[4096];
    ssize_t r;
    while ((r = read(fd, buf, sizeof buf)) > 0) in.append(buf, static_cast<std::size_t>(r));
    FILE* f = fopen((got + (fd == msg_read ? ".msg" : ".env")).c_str(), "w");
    if (f == nullptr) _exit(120);
    fwrite(in.data(), 1, in.size(), f);
    fclose(f);
  }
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

std::string bytes(std::size_t n, int step)
{
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>(i * static_cast<std::size_t>(step) % 256);
  return s;
}

void spit(const std::string& path, const std::string& content)
{
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fwrite(content.data(), 1, content.size(), f);
  fclose(f);
}

enum class fault { none, msg_unreadable, env_unreadable, msg_write_fails, env_write_fails };

// Whether the reader saw the end of the message. When the envelope fails,
// the reader is killed while it may still be saving the message it has.
enum class seen { yes, no, maybe };

TEST(QueueFeed, MessageThenEnvelopeThenWaitAndStatus)
{
  struct feed_case {
    const char* name;
    std::size_t msg_bytes;
    std::size_t env_bytes;
    fault f;
    reader how;
    int child_status;
    int exit_code;
    const char* line_regex;
    seen msg_end;
    bool saw_env_end;
  };
  // An envelope larger than a pipe holds, so that its copy overlaps the
  // reader's.
  const std::size_t big_env = 100000;
  const feed_case cases[] = {
      {"whole message and envelope, status passed on", 3 * copy_chunk_bytes + 17, big_env, fault::none,
       reader::exit_with_status, 31, 31, "qmail-queue exited 31\n$", seen::yes, true},
      {"empty message", 0, 9, fault::none, reader::exit_with_status, 0, 0, "qmail-queue exited 0\n$", seen::yes, true},
      {"child killed by a signal is no success", 5000, 9, fault::none, reader::kill_itself, 0, 71,
       "exit error code: 71\n$", seen::yes, true},
      {"unreadable message: child stopped before any end of file", 5000, 9, fault::msg_unreadable,
       reader::exit_with_status, 0, 71, "^quelmar:\\[[0-9]+\\]: exit error code: 71\n$", seen::no, false},
      {"unreadable envelope: whole message, but no end of the envelope", 5000, 9, fault::env_unreadable,
       reader::exit_with_status, 0, 71, "^quelmar:\\[[0-9]+\\]: exit error code: 71\n$", seen::maybe, false},
      {"reader gone: EPIPE, not SIGPIPE", 1 << 20, 9, fault::none, reader::leave_unread, 0, 71,
       "error writing msg to qmail-queue error: 32\n.*exit error code: 71\n$", seen::no, false},
      {"failed message write: a reader still there is stopped before any end of file", 5000, 9, fault::msg_write_fails,
       reader::exit_with_status, 0, 71, "error writing msg to qmail-queue error: 9\n.*exit error code: 71\n$", seen::no,
       false},
      {"failed envelope write: stopped before the envelope ends", 5000, 9, fault::env_write_fails,
       reader::exit_with_status, 0, 71, "error writing envelope to qmail-queue error: 9\n.*exit error code: 71\n$",
       seen::maybe, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char tmpl[] = "/tmp/queue_feed_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string msg = bytes(c.msg_bytes, 7);
    const std::string env = bytes(c.env_bytes, 3);
    spit(dir + "/msg", msg);
    spit(dir + "/env", env);
    const std::string got = dir + "/got";

    auto feed = [&] {
      signal(SIGPIPE, SIG_IGN);
      static settings s;
      static run_state r;
      s.debug_level = 1;
      s.keep_files = 2;
      // A directory opens but cannot be read.
      int msg_fd = open((c.f == fault::msg_unreadable ? dir : dir + "/msg").c_str(), O_RDONLY);
      int addr_fd = open((c.f == fault::env_unreadable ? dir : dir + "/env").c_str(), O_RDONLY);
      int m[2], e[2];
      if (msg_fd < 0 || addr_fd < 0 || pipe(m) != 0 || pipe(e) != 0) _exit(99);
      pid_t child = start_reader(m, e, got, c.how, c.child_status);
      // Writing to a read end fails with EBADF while the reader waits on.
      queue_channels ch{msg_fd, c.f == fault::msg_write_fails ? m[0] : m[1], addr_fd,
                        c.f == fault::env_write_fails ? e[0] : e[1]};
      if (c.f != fault::msg_write_fails) close(m[0]);
      if (c.f != fault::env_write_fails) close(e[0]);
      queue_feed(s, r, child, ch);
    };
    EXPECT_EXIT(feed(), testing::ExitedWithCode(c.exit_code), c.line_regex);
    // Compared whole, but only sizes are shown: the bytes are binary.
    const std::string got_msg = slurp(got + ".msg");
    const std::string got_env = slurp(got + ".env");
    if (c.msg_end != seen::maybe) {
      EXPECT_TRUE(got_msg == (c.msg_end == seen::yes ? msg : "<missing>")) << got_msg.size() << " message bytes";
    }
    EXPECT_TRUE(got_env == (c.saw_env_end ? env : "<missing>")) << got_env.size() << " envelope bytes";
    std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
}

} // namespace

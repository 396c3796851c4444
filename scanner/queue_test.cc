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

// Stands in for qmail-queue: reads the message pipe to its end, then the
// envelope pipe to its end, and saves each; or, left unread, ends at once.
pid_t start_reader(const int (&msg)[2], const int (&env)[2], const std::string& got, bool leave_unread)
{
  pid_t pid = fork();
  if (pid != 0) return pid;
  close(msg[1]);
  close(env[1]);
  if (leave_unread) _exit(0);
  for (int fd : {msg[0], env[0]}) {
    std::string in;
    char buf[4096];
    ssize_t r;
    while ((r = read(fd, buf, sizeof buf)) > 0) in.append(buf, static_cast<std::size_t>(r));
    FILE* f = fopen((got + (fd == msg[0] ? ".msg" : ".env")).c_str(), "w");
    if (f == nullptr) _exit(120);
    fwrite(in.data(), 1, in.size(), f);
    fclose(f);
  }
  _exit(0);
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

enum class fault { none, msg_unreadable, env_unreadable, msg_write_fails, env_write_fails, reader_gone };

// What the reader ends up with: both whole, the message whole and an empty
// envelope, both empty, or nothing saved (it left without reading).
enum class got { both, message_only, nothing_read, not_saved };

// The feeder's rule: the envelope only after the whole message, and after
// any failure not one more byte, so that qmail-queue never holds a whole
// envelope behind a message cut short.
TEST(QueueFeed, MessageThenEnvelopeAndNothingAfterAFailure)
{
  struct feed_case {
    const char* name;
    std::size_t msg_bytes;
    fault f;
    int result;
    const char* line; // "" for none
    got reader_got;
  };
  // An envelope larger than a pipe holds, so that its copy overlaps the
  // reader's.
  const std::size_t big_env = 100000;
  const feed_case cases[] = {
      {"whole message and envelope", 3 * copy_chunk_bytes + 17, fault::none, 0, "", got::both},
      {"empty message", 0, fault::none, 0, "", got::both},
      {"unreadable message: the envelope pipe closes empty", 5000, fault::msg_unreadable, -1,
       "error reading msg for qmail-queue errno: 21", got::nothing_read},
      {"unreadable envelope: whole message, no envelope", 5000, fault::env_unreadable, -1,
       "error reading envelope for qmail-queue errno: 21", got::message_only},
      {"reader gone: EPIPE, not SIGPIPE", 1 << 20, fault::reader_gone, -1, "error writing msg to qmail-queue error: 32",
       got::not_saved},
      {"failed message write", 5000, fault::msg_write_fails, -1, "error writing msg to qmail-queue error: 9",
       got::nothing_read},
      {"failed envelope write", 5000, fault::env_write_fails, -1, "error writing envelope to qmail-queue error: 9",
       got::message_only},
  };
  signal(SIGPIPE, SIG_IGN);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char tmpl[] = "/tmp/queue_feed_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string msg = bytes(c.msg_bytes, 7);
    const std::string env = bytes(big_env, 3);
    spit(dir + "/msg", msg);
    spit(dir + "/env", env);
    const std::string got_path = dir + "/got";

    static settings s;
    static run_state r;
    s.debug_level = 1;
    // A directory opens but cannot be read.
    int msg_fd = open((c.f == fault::msg_unreadable ? dir : dir + "/msg").c_str(), O_RDONLY);
    int addr_fd = open((c.f == fault::env_unreadable ? dir : dir + "/env").c_str(), O_RDONLY);
    int m[2], e[2];
    ASSERT_TRUE(msg_fd >= 0 && addr_fd >= 0 && pipe(m) == 0 && pipe(e) == 0);
    pid_t reader = start_reader(m, e, got_path, c.f == fault::reader_gone);
    // Writing to a read end fails with EBADF while the reader waits on; the
    // write end then stays ours, closed once the feed is over.
    queue_channels ch{msg_fd, c.f == fault::msg_write_fails ? m[0] : m[1], addr_fd,
                      c.f == fault::env_write_fails ? e[0] : e[1]};
    if (c.f != fault::msg_write_fails) close(m[0]);
    if (c.f != fault::env_write_fails) close(e[0]);
    if (c.f == fault::reader_gone) waitpid(reader, nullptr, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(queue_feed(s, r, ch), c.result);
    const std::string lines = testing::internal::GetCapturedStderr();
    if (c.f == fault::msg_write_fails) close(m[1]);
    if (c.f == fault::env_write_fails) close(e[1]);
    if (c.f != fault::reader_gone) waitpid(reader, nullptr, 0);

    if (*c.line == '\0') EXPECT_EQ(lines, "");
    else EXPECT_NE(lines.find(std::string("]: ") + c.line + "\n"), std::string::npos) << lines;
    // Compared whole, but only sizes are shown: the bytes are binary.
    const std::string got_msg = slurp(got_path + ".msg");
    const std::string got_env = slurp(got_path + ".env");
    switch (c.reader_got) {
    case got::both:
      EXPECT_TRUE(got_msg == msg) << got_msg.size() << " message bytes";
      EXPECT_TRUE(got_env == env) << got_env.size() << " envelope bytes";
      break;
    case got::message_only:
      EXPECT_TRUE(got_msg == msg) << got_msg.size() << " message bytes";
      EXPECT_EQ(got_env.size(), 0u);
      break;
    case got::nothing_read:
      EXPECT_EQ(got_msg.size(), 0u);
      EXPECT_EQ(got_env.size(), 0u);
      break;
    case got::not_saved: EXPECT_EQ(got_msg, "<missing>"); break;
    }
    std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
  signal(SIGPIPE, SIG_DFL);
}

} // namespace

#include "common/signals.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <vector>

namespace {

volatile sig_atomic_t caught;
void on_signal(int sig) { caught = sig; }

// The flags a caller may ask for; the C library adds its own (SA_RESTORER)
// to what the kernel reports back.
constexpr int asked_flags = SA_RESTART | SA_NODEFER | SA_RESETHAND | SA_SIGINFO | SA_NOCLDSTOP | SA_ONSTACK;

// The test's signals as they were, put back when it ends.
class Signals : public testing::Test {
protected:
  static constexpr int used[] = {SIGUSR1, SIGUSR2, SIGWINCH};
  void SetUp() override
  {
    for (const int sig : used) {
      struct sigaction old {};
      ASSERT_EQ(sigaction(sig, nullptr, &old), 0);
      saved.push_back(old);
    }
  }
  void TearDown() override
  {
    for (std::size_t k = 0; k < saved.size(); ++k) sigaction(used[k], &saved[k], nullptr);
  }

  // A disposition unlike any the helper sets: a handler, SA_RESTART and a
  // blocked signal, so that what is left of it shows.
  static void preset(int sig)
  {
    struct sigaction other {};
    other.sa_handler = on_signal;
    other.sa_flags = SA_RESTART | SA_NODEFER;
    sigemptyset(&other.sa_mask);
    sigaddset(&other.sa_mask, SIGTERM);
    ASSERT_EQ(sigaction(sig, &other, nullptr), 0);
  }

  static void expect_set(int sig, void (*handler)(int), int flags)
  {
    SCOPED_TRACE(sig);
    struct sigaction now {};
    ASSERT_EQ(sigaction(sig, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, handler);
    EXPECT_EQ(now.sa_flags & asked_flags, flags);
    for (int other = 1; other < NSIG; ++other) EXPECT_EQ(sigismember(&now.sa_mask, other), 0) << other;
  }

  std::vector<struct sigaction> saved;
};

TEST_F(Signals, EachSignalOfTheListGetsTheDispositionAndExactlyTheFlags)
{
  struct Case {
    const char* name;
    int (*set)(std::initializer_list<int>);
    void (*handler)(int);
    int flags;
  };
  auto handle_plain = [](std::initializer_list<int> s) { return signals_handle(s, on_signal); };
  auto handle_restart = [](std::initializer_list<int> s) { return signals_handle(s, on_signal, SA_RESTART); };
  const Case cases[] = {
      {"handler, no flags: a wait is interrupted", handle_plain, on_signal, 0},
      {"handler with SA_RESTART", handle_restart, on_signal, SA_RESTART},
      {"ignored", signals_ignore, SIG_IGN, 0},
      {"default", signals_default, SIG_DFL, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const int sig : used) preset(sig);
    errno = 0;
    ASSERT_EQ(c.set({SIGUSR1, SIGUSR2}), 0);
    EXPECT_EQ(errno, 0);
    expect_set(SIGUSR1, c.handler, c.flags);
    expect_set(SIGUSR2, c.handler, c.flags);
    // A signal not in the list keeps what it had.
    struct sigaction untouched {};
    ASSERT_EQ(sigaction(SIGWINCH, nullptr, &untouched), 0);
    EXPECT_EQ(untouched.sa_handler, on_signal);
    EXPECT_EQ(untouched.sa_flags & asked_flags, SA_RESTART | SA_NODEFER);
  }
}

TEST_F(Signals, TheHandlerSetIsTheOneThatRuns)
{
  caught = 0;
  ASSERT_EQ(signals_handle({SIGUSR1}, on_signal), 0);
  ASSERT_EQ(raise(SIGUSR1), 0);
  EXPECT_EQ(caught, SIGUSR1);
}

// A signal that cannot be handled fails the call with its errno, but the
// others of the list are still set: a caller that ignores the result gets
// every disposition it could.
TEST_F(Signals, AFailingSignalDoesNotStopTheRest)
{
  for (const int sig : used) preset(sig);
  errno = 0;
  EXPECT_EQ(signals_ignore({SIGUSR1, SIGKILL, SIGUSR2, 0}), -1);
  EXPECT_EQ(errno, EINVAL);
  expect_set(SIGUSR1, SIG_IGN, 0);
  expect_set(SIGUSR2, SIG_IGN, 0);
  struct sigaction kill_now {};
  ASSERT_EQ(sigaction(SIGKILL, nullptr, &kill_now), 0);
  EXPECT_EQ(kill_now.sa_handler, SIG_DFL);
}

} // namespace

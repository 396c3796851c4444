// The one way either program starts another: posix_spawn, the safe form of
// vfork and exec, with the child's descriptors and signals stated here.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <ctime>

// What a child finds on one of its descriptors 0, 1 and 2: a descriptor of
// the parent's put there (above 2, or the same number), or one of these.
constexpr int child_keeps = -2;  // as the parent has it
constexpr int child_closed = -1; // not open

// Limits a child takes on before its program runs, so that not one byte of
// its input is read without them. Each is only ever lowered: a lower limit
// the caller already has (an administrator's softlimit) stands. 0: left as
// the caller has it.
struct spawn_limits {
  std::uint64_t address_space; // RLIMIT_AS, in bytes
  std::uint64_t cpu_seconds;   // RLIMIT_CPU: SIGXCPU then, SIGKILL a second later
  bool no_core;                // RLIMIT_CORE 0: a crash on hostile input leaves no image of it
};

struct spawn_plan {
  const char* path;  // absolute; no search along PATH
  char* const* argv; // argv[0] included, ending in nullptr
  std::array<int, 3> stdio;
  // In a process group of its own, so that ending it also ends whatever it
  // started (an external decompressor, a shell's children).
  bool own_group = false;
  // The child's whole environment, ending in nullptr; nullptr: the caller's.
  // A parser of hostile input gets a fixed one, so that settings meant for
  // the caller (a locale among them) cannot change what it reports.
  char* const* envp = nullptr;
  // posix_spawn sets no limits: a plan with limits forks, sets them in the
  // child and then execs as exec_in_place does. Its start is then started
  // unless no process could be made, and a failed exec is the child's exit
  // status, as a shell reports it: 127 when the program was not found, 126
  // when it was found and could not be run.
  const spawn_limits* limits = nullptr;
};

// How a start ended. glibc reports a failed exec as posix_spawn's own
// result, not as a child status, so the parent learns at once whether the
// program ran. The rule: no process could be made (EAGAIN, ENOMEM: the
// process table or memory is short) is no_resources; anything else (the
// program missing, not executable, not a program) is not_executed.
enum class spawn_outcome { started, not_executed, no_resources };

// Starts plan.path with plan.envp or the caller's environment. The child gets exactly
// descriptors 0 to 2 as planned and no other, and every signal at its
// default disposition whatever the caller ignores (the scanner ignores
// SIGPIPE for itself; its children must not inherit that). *pid is set when
// the outcome is started; errno tells why otherwise.
spawn_outcome spawn_child(const spawn_plan& plan, pid_t* pid);

// Becomes plan.path in this very process (execve), set up as spawn_child
// sets up a child: descriptors 0 to 2 as planned and no other, every signal
// at its default; own_group is not honoured (the process keeps its group).
// For a program that must answer the caller in our place, with nothing of
// ours left between them. Returns only when the exec failed: -1 with
// errno, and by then every descriptor above 2 is closed and every signal
// at its default, so the caller can only report and end.
int exec_in_place(const spawn_plan& plan);

// A moment on the monotonic clock after which a child is no longer waited
// for. No timer and no signal handler: the waits below simply stop there.
struct deadline {
  struct timespec at;
};

deadline deadline_after(int seconds);

// ms milliseconds from now, but never later than bound: a share of a
// longer limit.
deadline deadline_after_ms(int ms, const deadline& bound);

// Milliseconds left until the deadline, 0 once it has passed.
int deadline_left_ms(const deadline& d);

// Waits until fd has something to read (or its end) or the deadline
// passes: 0 when it has, -1 with errno ETIMEDOUT at the deadline or the
// errno of a poll that failed.
int await_readable(int fd, const deadline& d);

// Waits for pid until the deadline: 0 with *status once it has ended, and
// then whatever it left running in its own process group is ended too;
// -1 with errno ETIMEDOUT when it is still running at the deadline (it is
// left running, unreaped), or with the errno of a wait that failed. With
// usage, what the child and the children it waited for used (wait4).
int wait_child_until(pid_t pid, const deadline& d, int* status, struct rusage* usage = nullptr);

// Ends an unreaped child and everything in its process group, and reaps it.
void end_child_group(pid_t pid);

// Ends every child this process still has, running or not yet reaped, and
// then the children those leave to it, until none is left. A process that
// has made itself a child subreaper (prctl PR_SET_CHILD_SUBREAPER) inherits
// the descendants its children leave behind, one that started a session of
// its own and so escaped end_child_group among them: called when a step's
// program has ended, this ends whatever it left. Only for a caller with no
// child it still wants; where /proc is not mounted, it does nothing.
void end_strays();

// How wait_child_until waits where the kernel has no pidfds (before Linux
// 5.3): it looks every few milliseconds. Ends like it, without the reaping;
// public so that tests reach it on any kernel.
int await_end_by_looking(pid_t pid, const deadline& d);

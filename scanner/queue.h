// Queue hand-off: message and envelope to the real qmail-queue.
#pragma once

#include "exam/state.h"

#include <sys/types.h>

// What the scanner feeds qmail-queue: each spool file into its pipe.
struct queue_channels {
  int msg_fd;   // msg_file, read-only
  int msg_pipe; // write end; qmail-queue reads the other on 0
  int addr_fd;  // addr_file, read-only
  int env_pipe; // write end; qmail-queue reads the other on 1
};

// The copies and the wait, once child (qmail-queue) reads the other ends:
// the whole message, then, only after its pipe is closed, the envelope;
// waits for child and ends the run with its exit status. A failed read or
// write kills child before its pipe closes (a truncated message must never
// look complete) and ends the run with 71, as does a child killed by a
// signal.
[[noreturn]] void queue_feed(const settings& s, run_state& r, pid_t child, const queue_channels& ch);

// Hands msg_file and addr_file to qmail-queue, each on a pipe, and ends the
// run with its status. Never returns.
[[noreturn]] void run_qmail_queue(const settings& s, run_state& r);

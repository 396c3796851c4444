// Queue hand-off: message and envelope to the real qmail-queue.
#pragma once

#include "exam/state.h"

// What the feeder hands qmail-queue: each spool file into its pipe.
struct queue_channels {
  int msg_fd;   // msg_file, read-only
  int msg_pipe; // write end; qmail-queue reads the other on 0
  int addr_fd;  // addr_file, read-only
  int env_pipe; // write end; qmail-queue reads the other on 1
};

// The feeder's copies: the whole message, then, only once its pipe is
// closed, the envelope; all four descriptors closed on return. 0, or -1 at
// the first read or write that failed (its line written at the progress
// level): then the envelope pipe got nothing when the message failed, and
// never the envelope's end when the envelope failed, so qmail-queue refuses
// and queues nothing.
int queue_feed(const settings& s, run_state& r, const queue_channels& ch);

// Hands msg_file and addr_file to qmail-queue by becoming it: a process of
// its own feeds the two pipes that qmail-queue then reads on 0 and 1, the
// work directory goes (unless QUELMAR_DEBUG_FILES keeps it), and this
// process execs qmail-queue, whose status is the run's. Never returns.
[[noreturn]] void run_qmail_queue(const settings& s, run_state& r);

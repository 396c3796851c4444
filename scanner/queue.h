// Queue hand-off: message and envelope to the real qmail-queue.
#pragma once

#include <sys/types.h>

// The copy and the wait, once child (qmail-queue) reads the other end of
// pipe_write: copies msg_fd into the pipe, closes both, waits for child and
// ends the run with its exit status. A failed read of msg_fd kills child
// before the pipe closes (a truncated message must never look complete);
// a child killed by a signal or a failed write ends the run with 71.
[[noreturn]] void queue_feed(pid_t child, int msg_fd, int pipe_write);

// Hands msg_file (on a pipe) and addr_file (as descriptor 1) to qmail-queue
// and ends the run with its status. Never returns.
[[noreturn]] void run_qmail_queue();

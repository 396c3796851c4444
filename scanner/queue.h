// Queue hand-off: message and envelope to the real qmail-queue.
#pragma once

// Leaves the open file of from on descriptor to; 0, or -1 with errno.
int fd_move(int to, int from);

// Hands msg_file (on a pipe) and addr_file (as descriptor 1) to qmail-queue
// and ends the run with its status. Never returns.
[[noreturn]] void run_qmail_queue();

// Queue hand-off: message and envelope to the real qmail-queue.
#pragma once

#include "exam/state.h"

// Hands msg_file and addr_file to qmail-queue by becoming it: the spool
// files themselves go on descriptors 0 and 1, the work directory goes
// (unless QUELMAR_DEBUG_FILES keeps it), and this process execs
// qmail-queue, whose status is the run's. Never returns.
[[noreturn]] void run_qmail_queue(const settings& s, run_state& r);

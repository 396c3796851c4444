// How a scanner run ends once its work directory exists. The driver's alone: the examination never ends a
// run, it answers with a verdict.
#pragma once

#include "exam/state.h"

#include <sys/time.h>
#include <sys/types.h>

// Marks the work directory as kept on purpose (QUELMAR_DEBUG_FILES): its
// sticky bit, which changes nothing for its one owner, tells the sweep of
// leftovers (sweep.h) to leave it for the administrator.
void mark_kept(const run_state& r);

// Removes the work directory unless keep_files keeps it after a failure,
// writes the "exit error code" line at the progress level, and _exits with
// status: no exit handler runs. Never returns.
[[noreturn]] void exit_error(const settings& s, const run_state& r, int status);

// The one way a step gives up: the line (printf-style, ending in "\n") at
// the progress level, then exit_error(status).
[[noreturn]] void fail(const settings& s, const run_state& r, int status, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

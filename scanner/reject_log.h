// Rejection record: the one line every refused message leaves on stderr.
#pragma once

#include "exam/state.h"

// Writes the record of kind (e.g. "ATTACH") for the refused name, with the
// seconds since r.start_time and r.envelope; returns those seconds.
double log_line(const run_state& r, const char* kind, const char* name);

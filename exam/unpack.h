// MIME unpacking by the outside program ripmime.
#pragma once

#include "common/spawn.h"
#include "exam/state.h"

// Runs ripmime on msg_file into work_dir and waits for it until the
// deadline. Returns its exit status (0 to 255), or -1 when it could not be
// run to a normal end, ran past the deadline (it is then ended, with
// whatever it started, and a line says so at the progress level), or left
// the work directory's filesystem full (parts may then be missing).
int run_ripmime(const settings& s, const run_state& r, const deadline& limit);

// The same for another file of the work directory (a MIME entity found
// inside a part), unpacked into the work directory beside what is there:
// ripmime's default unique names give a name already taken a number before
// its last dot (invoice.exe, invoice_1.exe), so nothing is overwritten and
// the ending stays.
int run_ripmime_on(const settings& s, const run_state& r, const char* input, const deadline& limit);

// Run driver: the scanner's entry point and the order of its steps. It
// includes every step; no step includes it.
#pragma once

#include "exam/state.h"

constexpr const char version_text[] = "1.4.6.2";

// Makes the work directory (mode 0750 under umask 027) and enters it, or
// ends the run with 71. A directory of that name already there is another
// run's: it is left exactly as it is.
void enter_work_dir(const settings& s, const run_state& r);

// The whole run, from the command line to the exit status.
int quelmar_main(int argc, char** argv);

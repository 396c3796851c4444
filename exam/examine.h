// The examination: everything the scanner asks of one message, from the
// unpacking to the verdict, without spooling it or handing it on. The
// scanner's driver calls it between the envelope and the hand-off; a
// program that examines stored mail calls it alone.
#pragma once

#include "common/spawn.h"
#include "exam/judge.h"
#include "exam/state.h"

// Unpacks r.msg_file into r.work_dir, which must be the current directory,
// and runs the sources of names on it, cheapest first, until one answers
// other than pass; all of it until limit. An empty list passes every
// message that unpacks. Uses r.step_buffer; reads nothing else of r but its
// names.
verdict examine(const settings& s, run_state& r, const deadline& limit);

// The examination: everything the scanner asks of one message, from the
// unpacking to the verdict, without spooling it or handing it on. The
// scanner's driver calls it between the envelope and the hand-off; a
// program that examines stored mail calls it alone.
#pragma once

#include "common/spawn.h"
#include "exam/judge.h"
#include "exam/state.h"

// Unpacks r.msg_file into r.work_dir, which must be the current directory,
// judges the names the message declares, then walks the parts the
// unpacking left in name order, each part's steps cheapest first, until one
// answers other than pass; an opaque part is decided after all of that.
// All of it until limit. An empty list passes every
// message that unpacks. Uses r.step_buffer; reads nothing else of r but its
// names.
verdict examine(const settings& s, run_state& r, const deadline& limit);

// Archive members: the names inside the archives and TNEF containers that
// unpacking left, judged one level deep, and a second level where a zip,
// tar or ISO image is stored uncompressed in one read in process. ripmime
// does not open archives, and a forbidden program mostly travels inside
// one. This is the step that starts the listers; recognising a container
// is container.h's, reading a listing listing.h's.
#pragma once

#include "exam/judge.h"
#include "readers/container.h"
#include "readers/listing.h"

// The source of archive members: lists every regular file of the current
// directory but the spool files whose content is an archive, within the
// listing budget (budget.h), and judges its members, each shown as
// "<archive>/<member>". Passes at once when the settings leave archives
// unlisted. An archive the lister cannot read (it exits non-zero or dies
// of a signal it raised itself), whose listing runs past its share of time
// or bytes (the lister is then ended with what it started), that the
// budget leaves no time for, that holds a container below the levels read
// (a member named as one and not read, or any inside the one read), a zip
// member whose content is encrypted, or stored members pointing at more
// bytes than may be examined, is opaque: judge_opaque decides; the names
// printed or read before have been judged. Defers when a lister could not be run (exit 126 or 127 too: it
// never started), was killed from outside, ran past the message's
// deadline (it is then ended with what it started; a progress line says
// so) or could not be read, or when the directory or a file in it could
// not be read: our own fault. Whatever a lister left running in a session
// of its own is ended after it.
void archive_members(const examination& e, verdict* v);

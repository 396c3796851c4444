// Archive members: the names inside the archives and TNEF containers that
// unpacking left, judged one level deep. ripmime does not open archives,
// and a forbidden program mostly travels inside one. This is the step that
// starts the listers; recognising a container is container.h's, reading a
// listing listing.h's.
#pragma once

#include "scanner/container.h"
#include "scanner/judge.h"
#include "scanner/listing.h"

// The source of archive members: lists every regular file of the current
// directory but the spool files whose content is an archive, until the
// deadline, and judges its members, each shown as "<archive>/<member>".
// Passes at once when the settings leave archives unlisted. Defers when a
// lister could not be run (exit 126 or 127 too: it never started), was
// killed, ran past the deadline (it is then ended with what it started; a
// progress line says so) or could not be read, or when the directory or a
// file in it could not be read: our own fault. Whatever a lister left
// running in a session of its own is ended after it. An archive the lister cannot read passes, with a progress line
// naming it; the names it printed before it failed have been judged.
void archive_members(const examination& e, verdict* v);

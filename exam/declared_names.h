// The source of declared names: the spooled message read once more through
// the MIME reader (declared.h), each name it reports judged.
#pragma once

#include "exam/judge.h"

// Reads msg_file in the current directory and judges each declared name; a
// message beyond the reader's limits refuses with the limit as its record
// name, a spool file that cannot be read defers.
void declared_names(const examination& e, verdict* v);

// The same over another file of the current directory holding a MIME
// entity: one found inside a part, which a client shows as the message.
void declared_names_in(const examination& e, const char* file, verdict* v);

// The source of declared names: the spooled message read once more through
// the MIME reader (declared.h), each name it reports judged.
#pragma once

#include "exam/judge.h"
#include "exam/parts.h"
#include "readers/zip_document.h"

// Reads msg_file in the current directory and judges each declared name; a
// message beyond the reader's limits refuses with the limit as its record
// name, a spool file that cannot be read defers. A part the unpacker
// dropped that may be a container is written into the work directory, and
// goes again when one of the unpacker's files in t holds its bytes; t is
// built again only when any stays.
void declared_names(const examination& e, part_table* t, verdict* v);

// The same over another file of the current directory holding a MIME
// entity: one found inside a part, which a client shows as the message.
// When parts were written, t is built again first, to hold what was
// unpacked of the entity; the caller builds it again once the entity's
// file is gone.
void declared_names_in(const examination& e, const char* file, part_table* t, verdict* v);

// Whether the part the unpacker wrote as file_name (a file of the work
// directory) is named for format f's program by every name the message
// declares for it. The unpacker takes one of a part's names, a client may
// save it under another: a part named .epub in one field and .zip in the
// other opens as a folder for some recipient, and is no document. A file
// whose name the message does not declare (the unpacker made it up or
// changed it), a message not read whole or beyond the table's limits:
// false, and the part stays a container.
bool declared_names_agree(const char* file_name, doc_format f);

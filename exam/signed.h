// S/MIME opaque signing: a part of type application/pkcs7-mime (smime.p7m)
// carries the signed MIME entity inside its signature structure, and mail
// clients show that entity's parts as the message's own. ripmime leaves the
// part as one file; this step opens it, so that the sources of names see
// what a recipient sees. Encrypted (enveloped) data is not opened and stays
// an ordinary part: nothing may refuse all encrypted mail.
#pragma once

#include "exam/judge.h"
#include "exam/parts.h"

#include <cstddef>

// Levels of signed data inside signed data opened: a client verifies and
// opens every level; three covers triple wrapping with room to spare. A
// part found below the last level is opaque, too-deep.
constexpr int signed_depth_max = 3;

// Signed parts opened for one message; one more is opaque, over-budget.
// Each costs a ripmime run.
constexpr std::size_t signed_parts_max = 16;

// Every regular file of the work directory (the current one, as t holds
// it) whose content starts as signed data, by its bytes and never its
// name, has its signed
// entity written beside it, unpacked there by ripmime and read for declared
// names, then removed: the files ripmime wrote of it stay, to be judged as
// the message's own parts, and the entity file never is. Signed data the
// reader finds damaged, or that ripmime cannot unpack (it exits non-zero),
// is opaque, damaged. Leaves v pass, refuse, or defer when a file of the
// work directory cannot be read or written or ripmime could not be run to
// its end (as the message's own unpacking then defers). t is built again
// whenever a part was opened, so that it holds what was unpacked of it.
void open_signed(const examination& e, part_table* t, verdict* v);

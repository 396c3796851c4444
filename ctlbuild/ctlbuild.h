// Control table compiler: qelcontrol (text, one keyed line per record) into
// qelcontrol.cdb, through a temporary file and a rename.
#pragma once

#include "common/paths.h"

#include <cstddef>
#include <cstdint>

constexpr int exit_built = 0;
constexpr int exit_usage = 1;
constexpr int exit_failed = -1; // status 255

constexpr std::size_t path_max = 200;
// Each piece of the text file holds at most line_max - 1 bytes, up to and
// including a newline; a longer line comes in pieces.
constexpr std::size_t line_max = 4000;
// The text file is read in blocks of this size; a piece the block cuts off is
// carried to the start of the next one, so the block holds at least two pieces.
constexpr std::size_t text_buffer_bytes = 16384;
static_assert(text_buffer_bytes >= 2 * line_max, "a block must hold a carried piece and more");

// One record of a piece, as compile_piece leaves it: key_len key bytes, then
// value_len value bytes, at the place it was given, and the key's cdb hash.
struct control_record {
  uint32_t key_len;
  uint32_t value_len;
  uint32_t hash;
};

// Compiles one piece of the text file with strtok's token rules: a piece that
// begins with a colon has the empty key and its value with its case kept;
// else the first word is the key, and the rest after the one separator that
// ended it, up to a CR or LF, the value, both lowercased. The piece ends at
// its newline or at a NUL, one of which it must hold. The record's bytes go
// to out, which has room for the piece and may be the piece itself (the
// bytes are written no further than they are read). 0 and the record, or -1
// for a piece without a key.
int compile_piece(const char* piece, char* out, control_record* r);

// Composes the three paths, then ends the run with exit_usage after printing
// the usage text if the command line holds any option at all.
void check_command_line(int argc, char** argv);

// Builds the database; prints the failure's message and returns -1 on a failure,
// leaving the old database untouched and the temporary file in place.
int build_cdb();

// The program: check_command_line, build_cdb, exit.
[[noreturn]] void ctlbuild_main(int argc, char** argv);

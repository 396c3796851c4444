// Control table compiler: qelcontrol (text, one keyed line per record) into
// qelcontrol.cdb, through a temporary file and a rename.
#pragma once

#include "common/paths.h"

#include <cstddef>

constexpr int exit_built = 0;
constexpr int exit_usage = 1;
constexpr int exit_failed = -1; // status 255

constexpr std::size_t path_max = 200;
// Each read takes at most line_max - 1 bytes; a longer line comes in pieces.
constexpr std::size_t line_max = 4000;
// The text file is read in blocks of this size.
constexpr std::size_t text_buffer_bytes = 8192;

// One record of a line: key and value point into the parsed line; an empty
// one is "".
struct control_record {
  char* key;
  char* value;
};

// Parses one piece of the text file in place, with strtok's token rules;
// 0 and the record of a piece that holds a key, else -1.
int parse_line(char* text, control_record* r);

// Composes the three paths, then ends the run with exit_usage after printing
// the usage text if the command line holds any option at all.
void check_command_line(int argc, char** argv);

// Builds the database; prints the failure's message and returns -1 on a failure,
// leaving the old database untouched and the temporary file in place.
int build_cdb();

// The program: check_command_line, build_cdb, exit.
[[noreturn]] void ctlbuild_main(int argc, char** argv);

// Run driver: the scanner's entry point and the order of its steps. It
// includes every step; no step includes it.
#pragma once

constexpr const char version_text[] = "1.4.6.2";

// Reads the time of day and forms unique_name, work_dir, msg_file and addr_file.
// Nothing is made on disk.
void make_work_dir_name();

// QUELMAR_UNPACK_TIMEOUT as the run takes it, in seconds.
int unpack_timeout_from_env();

// The whole run, from the command line to the exit status.
int quelmar_main(int argc, char** argv);

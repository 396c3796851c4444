// Rejection record: the one line every refused message leaves on stderr.
#pragma once

// Seconds from start_time to the record, set by log_line.
extern double utime;

// Writes the record of kind (e.g. "ATTACH") for the refused name.
void log_line(const char* kind, const char* name);

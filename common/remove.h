// Work directory removal.
#pragma once

// Removes path (absolute, or one name in the current directory) and, for a
// directory, everything below it. 0 on success, -1 with errno when a step
// before the final rmdir failed. Moves the current directory: after 0 for a
// directory it is the directory's parent.
int remove_files(const char* path);

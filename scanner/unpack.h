// MIME unpacking by the outside program ripmime.
#pragma once

// Runs ripmime on msg_file into work_dir and waits for it. Returns its exit
// status (0 to 255), or -1 when it could not be run to a normal end or left
// the work directory's filesystem full (parts may then be missing).
int run_ripmime();

// quelmar-check: the scanner's examination over stored mail. Each message
// (a file, a Maildir's cur/ and new/, each message of an mbox, standard
// input) is examined in a child process of its own, in a private work
// directory under $TMPDIR, and its verdict printed; nothing is queued.
#pragma once

// Exit statuses.
constexpr int check_exit_clean = 0;    // nothing refused or deferred
constexpr int check_exit_refused = 1;  // something refused, nothing deferred
constexpr int check_exit_deferred = 2; // something deferred or unreadable, or the run failed
constexpr int check_exit_usage = 100;  // a usage error

// Children examining at once, at most.
constexpr int check_jobs_max = 64;

// The whole run, from the command line to the exit status.
int check_main(int argc, char** argv);

// The scanner's settings, read once at start-up, its run value and its exit
// statuses: what the examination is handed by whichever program runs it.
// Every step may include this; it includes no step.
#pragma once

#include "common/paths.h"

#include <sys/time.h>
#include <sys/types.h>

#include <array>
#include <cstddef>

// The work directory's mode, under the run's file creation mask 027.
constexpr mode_t work_dir_mode = 0750;

// Exit statuses, with the meaning qmail-queue's caller gives them.
constexpr int exit_refused = 31;             // permanent refusal: forbidden attachment
constexpr int exit_envelope_unreadable = 54; // envelope unreadable or empty
constexpr int exit_temporary = 71;           // our own fault: the client retries later
constexpr int exit_envelope_format = 91;     // envelope format error
constexpr int exit_queue_not_run = 111;      // qmail-queue could not be executed

// QUELMAR_DEBUG: each level writes the lines of those below it too. The
// rejection record is written at every level, 0 included.
constexpr int debug_progress = 1;    // start-up, progress and failure lines, the exit status
constexpr int debug_comparisons = 3; // every name compared with every list entry
constexpr int debug_envelope = 4;    // the sender and recipients as read

// QUELMAR_DEBUG_FILES: when the work directory outlives the run. Below
// keep_after_failure it is always removed.
constexpr int keep_after_failure = 1; // kept when the run ends through exit_error
constexpr int keep_always = 2;        // kept after a hand-off to qmail-queue too

// QUELMAR_UNPACK_TIMEOUT: whole seconds that unpacking and examining the
// parts may take. ripmime is an outside parser of hostile input, and one
// that never ends would hold the SMTP connection for good. Unset, not a
// number, 0 or less: the default; above the maximum: the maximum.
constexpr int unpack_timeout_default = 120;
constexpr int unpack_timeout_max = 3600;

// QUELMAR_OPAQUE: what a container the scanner cannot see into (see
// judge_opaque) means for its message. Exactly "pass", or unset: it passes,
// as a container that cannot be listed always has; exactly "refuse": the
// message is refused. Any other value is a mistake: the default holds, and
// a progress line says so.
enum class opaque_policy { pass, refuse };

// control/qlattach: the forbidden name endings.
constexpr std::size_t attach_list_max = 100;  // entries kept; later lines ignored
constexpr std::size_t attach_entry_max = 99;  // bytes kept of a token
constexpr std::size_t attach_piece_max = 255; // a longer line counts as several

// The list as loaded: count entries, lowercased, in file order. Slots from
// count on are always empty.
struct attach_list {
  std::array<std::array<char, attach_entry_max + 1>, attach_list_max> entries;
  std::size_t count;
};

// Everything the run is told, read once before anything is done and never
// changed after: the steps get it read-only.
struct settings {
  int debug_level;
  int keep_files;
  int unpack_timeout;
  // QUELMAR_ARCHIVES: exactly "0" leaves the members of archives unlisted;
  // anything else, or unset, has them compared with the list.
  bool archive_check;
  opaque_policy opaque;
  bool opaque_invalid; // QUELMAR_OPAQUE held neither word
  attach_list list;

  bool shows(int level) const { return debug_level >= level; }
};

// The steps run one after another and none keeps bulk data from one to the
// next, so their reads share one buffer: each of its pages costs a fault once
// per message, not once per step. A step uses it only between its own
// start and end.
constexpr std::size_t step_buffer_bytes = 16384;
using step_buffer_t = std::array<char, step_buffer_bytes>;

// "%ld.%ld.%ld": three longs with their signs, two dots, a NUL.
constexpr std::size_t unique_name_max = 3 * 21 + 2 + 1;
constexpr std::size_t work_dir_max = sizeof(work_root) + 1 + unique_name_max;
constexpr std::size_t spool_name_max = sizeof("addr.") + unique_name_max;

constexpr int max_recipients = 255;
constexpr std::size_t address_max = 499; // longest stored text

// Lowercased sender and recipients, kept for the rejection record.
struct envelope_record {
  std::array<char, address_max + 1> sender;
  std::array<std::array<char, address_max + 1>, max_recipients> recipients;
  int recipient_count;
};

// The hidden folder of the work directory that holds the files the
// examination writes itself (the children of parts: a document found
// inside an archive, an attachment of an Outlook item): mkdtemp makes its
// tail, so no file the unpacking wrote before can hold its name.
constexpr char children_dir_pattern[] = ".children.XXXXXX";

// What one run knows of itself: where its files are and what it has read.
struct run_state {
  struct timeval start_time;
  std::array<char, unique_name_max> unique_name;
  std::array<char, work_dir_max> work_dir;    // absolute
  std::array<char, spool_name_max> msg_file;  // "msg.<unique_name>", relative to work_dir
  std::array<char, spool_name_max> addr_file; // "addr.<unique_name>", relative to work_dir
  envelope_record envelope;
  std::array<char, sizeof children_dir_pattern> children_dir; // empty until made
  step_buffer_t step_buffer;
};

// Forms unique_name, work_dir, msg_file and addr_file from the time of day
// and the pid alone; nothing is made on disk.
void make_work_dir_name(run_state* r, const struct timeval& now, pid_t pid);

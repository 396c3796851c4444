// Objects embedded in RTF: each \objdata destination holds, in hex, an
// OLE1 object. A "Package" object names the file behind its icon (see
// ole_package.h); any other object whose native data is a compound file
// (a Word or Excel document, an Outlook item) is handed on whole, to be
// read as one.
//
// Hex is read as Word reads it: whitespace, stray bytes, control words and
// groups that open another destination inside the data are passed over, an
// odd digit at the end is dropped, and \binN puts N raw bytes in the data.
// \objdata is taken wherever it stands, in an \object group or not.
#pragma once

#include "readers/embedded.h"
#include "readers/ole_package.h"

#include <cstddef>
#include <cstdint>

// Word opens a file as RTF on these four bytes alone.
constexpr std::size_t rtf_head_bytes = 4;
bool rtf_recognised(const char* head, std::size_t len);

// The compound file inside an object: started, a piece of it, ended.
enum class rtf_file_event { start, bytes, end };

// Where an object's compound file goes, a piece at a time; file returns
// nonzero to end the reading. The names of Packages go to names.
struct rtf_sinks {
  name_sink names;
  void* ctx;
  int (*file)(void* ctx, rtf_file_event event, const char* bytes, std::size_t len);
};

constexpr std::size_t rtf_word_max = 32;  // letters of a control word kept
constexpr std::size_t rtf_class_max = 16; // bytes of an object's class name kept

struct rtf_reader {
  int lex;                   // where in a token the reader is
  std::uint32_t depth;       // group nesting, saturating
  std::uint32_t data_depth;  // the \objdata group's depth, 0 outside one
  std::uint32_t other_depth; // an inner destination's depth, 0 when none
  bool group_opened;         // the last token opened a group
  bool in_data;              // inside an \objdata destination
  std::size_t word_len;
  char word[rtf_word_max];
  bool negative;
  int digits;
  std::uint64_t param;
  std::uint64_t raw_left; // \bin bytes still to come
  int nibble;             // a pending hex digit, or -1
  bool stopped;           // a sink ended the reading
  int stopped_by;         // what the sink returned
  // The OLE1 object being decoded.
  int object;
  std::uint32_t count;
  std::uint32_t number;
  std::uint32_t left;
  std::size_t class_len;
  char class_name[rtf_class_max];
  char magic[8];
  std::size_t out_len;
  char out[512]; // the compound file's bytes not yet handed on
  package_reader package;
};

void rtf_start(rtf_reader* r);

// Consumes bytes: how many, fewer than len only when a sink ended the
// reading (r->stopped, and what it returned in r->stopped_by).
std::size_t rtf_feed(rtf_reader* r, const char* bytes, std::size_t len, const rtf_sinks& sinks);

// At the end of the file: an object cut short is ended as far as it went.
// 0, or what a sink that ended the reading returned.
int rtf_finish(rtf_reader* r, const rtf_sinks& sinks);

// What the readers of documents share: how they read a file they may seek
// in, and how they hand on the names of the files embedded in it. The
// readers judge nothing and read no setting: a name goes to the sink, which
// compares it.
#pragma once

#include "readers/name.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// A document the reader may seek in: read_at has pread's contract (bytes
// read, fewer only at the end, or -1 with errno).
struct doc_input {
  void* ctx;
  ssize_t (*read_at)(void* ctx, char* buf, std::size_t len, std::uint64_t at);
  std::uint64_t size;
};

// How a reading ended: read to its end; ended by the sink; the document is
// damaged, or is not what its start said, or would take more than the caps
// allow (what was yielded before stands); or it could not be read (errno).
enum class doc_status { done, stopped, damaged, failed };

inline std::uint16_t le16(const char* p)
{
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint16_t>(u[0] | u[1] << 8);
}

inline std::uint32_t le32(const char* p)
{
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint32_t>(u[0]) | static_cast<std::uint32_t>(u[1]) << 8 |
         static_cast<std::uint32_t>(u[2]) << 16 | static_cast<std::uint32_t>(u[3]) << 24;
}

// UTF-16LE fed a byte at a time into a name as UTF-8; a lone surrogate
// becomes U+FFFD. Names in compound files and in Packages are stored so.
struct utf16_name {
  int have; // bytes of the current unit seen: 0 or 1
  unsigned char low;
  std::uint32_t high; // a pending high surrogate, or 0
};

void utf16_start(utf16_name* u);
// Adds one byte; returns true when a NUL unit ended the name.
bool utf16_byte(utf16_name* u, long_name* n, char c);
// Ends the name: a pending high surrogate stands as U+FFFD.
void utf16_finish(utf16_name* u, long_name* n);

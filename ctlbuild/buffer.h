// Buffered output channel: bytes are staged in an area the owner supplies and
// handed to an output operation in large pieces.
#pragma once

#include <cstdint>

// Writes up to count bytes to descriptor; returns the number written, or -1
// with errno set. write(2) through buffer_unix_write in the programs.
using buffer_op = int (*)(int descriptor, const char* bytes, uint32_t count);

struct buffer {
  char* area;      // owned by whoever binds the buffer
  uint32_t in_use; // staged bytes at the start of area, 0 to capacity
  uint32_t capacity;
  int descriptor;
  buffer_op output_op;
};

// The most buffer_write hands to write_fully at once, straight from the
// caller's bytes, is the larger of this and the capacity.
constexpr uint32_t buffer_direct_chunk_min = 8192;

void buffer_bind(buffer* b, buffer_op op, int descriptor, char* area, uint32_t capacity);

// Puts count bytes; a put larger than the area goes straight to the output
// after the staged bytes. 0, or -1 with errno from the output operation.
int buffer_write(buffer* b, const char* bytes, uint32_t count);

// Puts count bytes through the area, so the output only ever sees full areas.
int buffer_stage(buffer* b, const char* bytes, uint32_t count);

// Hands the staged bytes to the output; the area is empty afterwards, also
// after a failure (bytes the output did not take are dropped).
int buffer_drain(buffer* b);

// Drains, then writes count bytes straight from the caller.
int buffer_drain_then_write(buffer* b, const char* bytes, uint32_t count);

// Calls op until all count bytes are out, by the system layer's rule for
// complete writes (again after EINTR; no progress fails with EIO).
int write_fully(buffer_op op, int descriptor, const char* bytes, uint32_t count);

// write(2) as a buffer_op.
int buffer_unix_write(int descriptor, const char* bytes, uint32_t count);

// One byte: no call at all while the area has room.
inline int buffer_PUTC(buffer* b, char c)
{
  if (b->in_use == b->capacity) return buffer_write(b, &c, 1);
  b->area[b->in_use++] = c;
  return 0;
}

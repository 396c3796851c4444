/*
 * Moves bytes from callers into a bound area and from there to an output operation, by three
 * policies: buffer_write stages what fits and sends an oversized put straight from the caller in
 * chunks; buffer_stage fills the area and drains only full areas; buffer_drain_then_write empties
 * the area before a direct write. Every path to the output goes through write_fully, so short
 * writes and EINTR are continued.
 */
#include "ctlbuild/buffer.h"

#include "common/sys.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include <unistd.h>

void buffer_bind(buffer* b, buffer_op op, int descriptor, char* area, uint32_t capacity)
{
  b->area = area;
  b->in_use = 0;
  b->capacity = capacity;
  b->descriptor = descriptor;
  b->output_op = op;
}

int write_fully(buffer_op op, int descriptor, const char* bytes, uint32_t count)
{
  return write_fully_with(
      [op, descriptor](const char* p, std::size_t n) { return op(descriptor, p, static_cast<uint32_t>(n)); }, bytes,
      count);
}

int buffer_drain(buffer* b)
{
  if (b->in_use == 0) return 0;
  uint32_t n = b->in_use;
  b->in_use = 0;
  return write_fully(b->output_op, b->descriptor, b->area, n);
}

int buffer_write(buffer* b, const char* bytes, uint32_t count)
{
  // Written as capacity minus in_use, which is never negative, so no sum can overflow uint32_t.
  if (count <= b->capacity - b->in_use) {
    std::memcpy(b->area + b->in_use, bytes, count);
    b->in_use += count;
    return 0;
  }
  if (buffer_drain(b) == -1) return -1;
  // Example: capacity 16 and 20000 bytes give chunk 8192, so 8192, 8192 and then 3616 (still above
  // 16) go out, and 0 are staged.
  uint32_t chunk = b->capacity > buffer_direct_chunk_min ? b->capacity : buffer_direct_chunk_min;
  while (count > b->capacity) {
    uint32_t n = count < chunk ? count : chunk;
    if (write_fully(b->output_op, b->descriptor, bytes, n) == -1) return -1;
    bytes += n;
    count -= n;
  }
  std::memcpy(b->area, bytes, count);
  b->in_use = count;
  return 0;
}

int buffer_stage(buffer* b, const char* bytes, uint32_t count)
{
  while (count > b->capacity - b->in_use) {
    uint32_t n = b->capacity - b->in_use;
    std::memcpy(b->area + b->in_use, bytes, n);
    b->in_use = b->capacity;
    if (buffer_drain(b) == -1) return -1;
    bytes += n;
    count -= n;
  }
  std::memcpy(b->area + b->in_use, bytes, count);
  b->in_use += count;
  return 0;
}

int buffer_drain_then_write(buffer* b, const char* bytes, uint32_t count)
{
  if (buffer_drain(b) == -1) return -1;
  if (count == 0) return 0;
  return write_fully(b->output_op, b->descriptor, bytes, count);
}

int buffer_unix_write(int descriptor, const char* bytes, uint32_t count)
{
  // The result must fit an int; a shorter write is simply continued.
  size_t n = count > INT_MAX ? static_cast<size_t>(INT_MAX) : count;
  return static_cast<int>(write(descriptor, bytes, n));
}

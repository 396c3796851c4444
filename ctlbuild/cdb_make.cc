#include "ctlbuild/cdb_make.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/types.h>
#include <unistd.h>

namespace {

alignas(16) char pool[pool_bytes];
uint32_t pool_remaining = pool_bytes;

int advance_pos(cdb_make* c, uint32_t count)
{
  if (count > cdb_max_position - c->position) {
    errno = ENOMEM;
    return -1;
  }
  c->position += count;
  return 0;
}

// Two numbers staged as 8 bytes; packed in place while the area has room,
// since the tables stage millions of them.
inline int stage_pair(buffer* out, uint32_t first, uint32_t second)
{
  if (out->capacity - out->in_use >= 8) {
    pack_u32_le(out->area + out->in_use, first);
    pack_u32_le(out->area + out->in_use + 4, second);
    out->in_use += 8;
    return 0;
  }
  char packed[8];
  pack_u32_le(packed, first);
  pack_u32_le(packed + 4, second);
  return buffer_stage(out, packed, sizeof packed);
}

int seek_to(int descriptor, uint32_t offset)
{
  return lseek(descriptor, static_cast<off_t>(offset), SEEK_SET) == -1 ? -1 : 0;
}

} // namespace

void* pool_alloc(uint32_t n)
{
  // Rounding up to 16 and adding a full 16 may wrap; a wrapped size would
  // hand out a block smaller than asked.
  uint32_t base = n & ~uint32_t{15};
  if (base > UINT32_MAX - 16) {
    errno = ENOMEM;
    return nullptr;
  }
  uint32_t size = base + 16;
  if (size <= pool_remaining) {
    pool_remaining -= size;
    return pool + pool_remaining;
  }
  void* p = std::malloc(size);
  if (p == nullptr) errno = ENOMEM;
  return p;
}

uint32_t pool_free_bytes() { return pool_remaining; }

int cdb_make_start(cdb_make* c, int descriptor)
{
  c->newest_block = nullptr;
  c->sorted = nullptr;
  c->slots = nullptr;
  c->entry_count = 0;
  c->descriptor = descriptor;
  c->position = cdb_header_bytes;
  buffer_bind(&c->out, buffer_unix_write, descriptor, c->buffer_area.data(), cdb_buffer_bytes);
  // The header points at tables that follow the data, so it is written
  // last: leave room for it now.
  return seek_to(descriptor, cdb_header_bytes);
}

int cdb_make_addbegin(cdb_make* c, uint32_t klen, uint32_t vlen) { return stage_pair(&c->out, klen, vlen); }

int cdb_make_addend(cdb_make* c, uint32_t klen, uint32_t vlen, uint32_t hash)
{
  hash_pos_block* block = c->newest_block;
  if (block == nullptr || block->filled >= hash_pos_block_entries) {
    auto* fresh = static_cast<hash_pos_block*>(pool_alloc(sizeof(hash_pos_block)));
    if (fresh == nullptr) return -1;
    fresh->filled = 0;
    fresh->older = block;
    c->newest_block = block = fresh;
  }
  block->entries[block->filled] = hash_pos{hash, c->position};
  ++block->filled;
  ++c->entry_count;
  if (advance_pos(c, 8) == -1) return -1;
  if (advance_pos(c, klen) == -1) return -1;
  return advance_pos(c, vlen);
}

int cdb_make_finish(cdb_make* c)
{
  std::memset(c->bucket_size, 0, sizeof c->bucket_size);
  for (const hash_pos_block* b = c->newest_block; b; b = b->older)
    for (int32_t i = 0; i < b->filled; ++i) ++c->bucket_size[b->entries[i].hash & 0xff];

  uint32_t largest = 1;
  for (uint32_t n : c->bucket_size)
    if (n * 2 > largest) largest = n * 2;

  // The pairs and the largest table share one array; refuse before its size
  // in bytes can wrap.
  if (largest > cdb_max_pairs || c->entry_count > cdb_max_pairs - largest) {
    errno = ENOMEM;
    return -1;
  }
  uint32_t pairs = largest + c->entry_count;
  c->sorted = static_cast<hash_pos*>(pool_alloc(pairs * uint32_t{sizeof(hash_pos)}));
  if (c->sorted == nullptr) return -1;
  c->slots = c->sorted + c->entry_count;

  uint32_t sum = 0;
  for (int i = 0; i < 256; ++i) {
    sum += c->bucket_size[i];
    c->bucket_start[i] = sum;
  }
  // Walking backwards from the newest pair fills each group from its end,
  // which leaves every group in the order the records were added.
  for (const hash_pos_block* b = c->newest_block; b; b = b->older)
    for (int32_t i = b->filled; i-- > 0;) {
      const hash_pos& hp = b->entries[i];
      c->sorted[--c->bucket_start[hp.hash & 0xff]] = hp;
    }

  for (std::size_t i = 0; i < 256; ++i) {
    uint32_t n = c->bucket_size[i];
    uint32_t len = n * 2;
    pack_u32_le(c->header.data() + 8 * i, c->position);
    pack_u32_le(c->header.data() + 8 * i + 4, len);
    if (len == 0) continue;

    hash_pos* slots = c->slots;
    std::memset(slots, 0, len * sizeof(hash_pos));
    const hash_pos* group = c->sorted + c->bucket_start[i];
    for (uint32_t j = 0; j < n; ++j) {
      uint32_t s = (group[j].hash >> 8) % len;
      while (slots[s].position != 0)
        if (++s == len) s = 0;
      slots[s] = group[j];
    }
    for (uint32_t s = 0; s < len; ++s) {
      if (stage_pair(&c->out, slots[s].hash, slots[s].position) == -1) return -1;
      if (advance_pos(c, 8) == -1) return -1;
    }
  }

  if (buffer_drain(&c->out) == -1) return -1;
  if (seek_to(c->descriptor, 0) == -1) return -1;
  return buffer_drain_then_write(&c->out, c->header.data(), cdb_header_bytes);
}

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
  c->tables = {};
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
  table_pairs& t = c->tables[hash & 0xff];
  hash_pos_block* block = t.newest;
  if (block == nullptr || block->filled == block->capacity) {
    uint32_t capacity = hash_pos_first_block;
    if (block != nullptr) capacity = block->capacity < hash_pos_block_max ? 2 * block->capacity : hash_pos_block_max;
    void* area = pool_alloc(uint32_t{sizeof(hash_pos_block)} + capacity * uint32_t{sizeof(hash_pos)});
    if (area == nullptr) return -1;
    auto* fresh = static_cast<hash_pos_block*>(area);
    fresh->newer = nullptr;
    fresh->entries = static_cast<hash_pos*>(static_cast<void*>(fresh + 1));
    fresh->filled = 0;
    fresh->capacity = capacity;
    if (block == nullptr) t.oldest = fresh;
    else block->newer = fresh;
    t.newest = block = fresh;
  }
  block->entries[block->filled] = hash_pos{hash, c->position};
  ++block->filled;
  ++t.count;
  ++c->entry_count;
  if (advance_pos(c, 8) == -1) return -1;
  if (advance_pos(c, klen) == -1) return -1;
  return advance_pos(c, vlen);
}

int cdb_make_finish(cdb_make* c)
{
  uint32_t largest = 1;
  for (const table_pairs& t : c->tables)
    if (t.count * 2 > largest) largest = t.count * 2;
  // Refuse before the size of the slots in bytes can wrap.
  if (largest > cdb_max_pairs) {
    errno = ENOMEM;
    return -1;
  }
  c->slots = static_cast<hash_pos*>(pool_alloc(largest * uint32_t{sizeof(hash_pos)}));
  if (c->slots == nullptr) return -1;

  for (std::size_t i = 0; i < 256; ++i) {
    const table_pairs& t = c->tables[i];
    uint32_t len = t.count * 2;
    pack_u32_le(c->header.data() + 8 * i, c->position);
    pack_u32_le(c->header.data() + 8 * i + 4, len);
    if (len == 0) continue;

    hash_pos* slots = c->slots;
    std::memset(slots, 0, len * sizeof(hash_pos));
    for (const hash_pos_block* b = t.oldest; b; b = b->newer)
      for (uint32_t j = 0; j < b->filled; ++j) {
        uint32_t s = (b->entries[j].hash >> 8) % len;
        while (slots[s].position != 0)
          if (++s == len) s = 0;
        slots[s] = b->entries[j];
      }
    // len is at most cdb_max_pairs, so its bytes fit in 32 bits.
    if (advance_pos(c, len * uint32_t{sizeof(hash_pos)}) == -1) return -1;
    for (uint32_t s = 0; s < len; ++s)
      if (stage_pair(&c->out, slots[s].hash, slots[s].position) == -1) return -1;
  }

  if (buffer_drain(&c->out) == -1) return -1;
  if (seek_to(c->descriptor, 0) == -1) return -1;
  return buffer_drain_then_write(&c->out, c->header.data(), cdb_header_bytes);
}

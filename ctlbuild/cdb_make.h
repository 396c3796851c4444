// Constant database writer: one pass over a seekable descriptor. Records are
// appended from offset 2048 as they come; the hash tables follow them and the
// header is written last, at offset 0.
#pragma once

#include "ctlbuild/buffer.h"

#include <array>
#include <cstdint>

constexpr uint32_t cdb_header_bytes = 2048;
constexpr uint32_t cdb_buffer_bytes = 8192;
// Each table's pairs are kept in a chain of blocks of its own, the first of
// hash_pos_first_block pairs, each further one twice the one before up to
// hash_pos_block_max: a small table costs little, and a large one leaves at
// most one block less than full.
constexpr uint32_t hash_pos_first_block = 4;
constexpr uint32_t hash_pos_block_max = 256;
constexpr uint32_t cdb_hash_start = 5381;
// Every offset in the file is 32 bits wide.
constexpr uint32_t cdb_max_position = 4294967295u;
// The most pairs whose size in bytes still fits in 32 bits.
constexpr uint32_t cdb_max_pairs = 536870911u;
constexpr uint32_t pool_bytes = 4096;

struct hash_pos {
  uint32_t hash;
  uint32_t position;
};

struct hash_pos_block {
  hash_pos_block* newer; // the next block of the same table, none for its newest
  hash_pos* entries;     // capacity pairs, right after this header
  uint32_t filled;
  uint32_t capacity;
};

// The pairs of one low hash byte, in the order added.
struct table_pairs {
  hash_pos_block* oldest;
  hash_pos_block* newest;
  uint32_t count;
};

struct cdb_make {
  std::array<char, cdb_buffer_bytes> buffer_area;
  std::array<char, cdb_header_bytes> header;
  std::array<table_pairs, 256> tables;
  hash_pos* slots; // one table's slots, as many as the largest table needs
  uint32_t entry_count;
  buffer out;        // the caller puts key and value bytes here
  uint32_t position; // file offset of the next byte of output
  int descriptor;
};

inline void pack_u32_le(char* out, uint32_t value)
{
  out[0] = static_cast<char>(value & 0xff);
  out[1] = static_cast<char>((value >> 8) & 0xff);
  out[2] = static_cast<char>((value >> 16) & 0xff);
  out[3] = static_cast<char>((value >> 24) & 0xff);
}

// Starts a database on descriptor, which must be open for writing and seekable.
int cdb_make_start(cdb_make* c, int descriptor);

// Stages the record header; the caller then puts klen key bytes and vlen
// value bytes into c->out and calls cdb_make_addend with the key's hash.
int cdb_make_addbegin(cdb_make* c, uint32_t klen, uint32_t vlen);

// The way to put a record without a call per byte: where the output area
// has room for a record header and up to max_bytes key and value bytes,
// where its key goes (the value follows it), else null. The caller composes
// the key and value there and puts the record with cdb_make_add_composed,
// then cdb_make_addend.
inline char* cdb_make_room(cdb_make* c, uint32_t max_bytes)
{
  const uint32_t free_bytes = c->out.capacity - c->out.in_use;
  if (free_bytes < 8 || free_bytes - 8 < max_bytes) return nullptr;
  return c->out.area + c->out.in_use + 8;
}

// Stages the header of the record composed at cdb_make_room's place, and its
// bytes.
inline void cdb_make_add_composed(cdb_make* c, uint32_t klen, uint32_t vlen)
{
  char* header = c->out.area + c->out.in_use;
  pack_u32_le(header, klen);
  pack_u32_le(header + 4, vlen);
  c->out.in_use += 8 + klen + vlen;
}

// Records the record's (hash, position); ENOMEM when no memory is left or the
// record would end past cdb_max_position.
int cdb_make_addend(cdb_make* c, uint32_t klen, uint32_t vlen, uint32_t hash);

// Writes the hash tables and the header. On success the file is a complete
// database and the descriptor's offset is 2048.
int cdb_make_finish(cdb_make* c);

inline uint32_t hash_step(uint32_t hash, unsigned char byte) { return (hash * 33u) ^ byte; }

// A 16-byte aligned block of at least n bytes, from a small static pool while
// it lasts, else from the heap; never released. Null with ENOMEM when the heap
// refuses or the rounded size does not fit in 32 bits.
void* pool_alloc(uint32_t n);

// Bytes still free in the static pool.
uint32_t pool_free_bytes();

// The cdb writer's round trip: records decoded from the input are written
// through cdb_make into a file, and a reader of the file format written here
// (header, records in order, hash tables and lookups) must give back exactly
// the same records.
#include "ctlbuild/cdb_make.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what)
{
  std::fprintf(stderr, "fuzz_cdb_roundtrip: %s\n", what);
  std::abort();
}

struct rec {
  std::string key;
  std::string value;
};

// Input: a repeat count (1 to 4, so that a few thousand records cross the
// blocks of every size), then records: one header byte h (key length h & 15,
// value length (h >> 4) & 7, bit 7: reuse the previous key), the key bytes
// and the value bytes. A record the input cannot complete is dropped.
std::vector<rec> decode(const std::uint8_t* data, std::size_t size)
{
  std::vector<rec> out;
  if (size == 0) return out;
  const int repeat = data[0] % 4 + 1;
  std::vector<rec> once;
  std::size_t at = 1;
  while (at < size) {
    const std::uint8_t h = data[at++];
    const bool reuse = (h & 0x80) != 0 && !once.empty();
    const std::size_t klen = reuse ? 0 : (h & 0x0f);
    const std::size_t vlen = (h >> 4) & 0x07;
    if (size - at < klen + vlen) break;
    rec r;
    r.key = reuse ? once.back().key : std::string(reinterpret_cast<const char*>(data + at), klen);
    at += klen;
    r.value.assign(reinterpret_cast<const char*>(data + at), vlen);
    at += vlen;
    once.push_back(r);
  }
  for (int k = 0; k < repeat; ++k) out.insert(out.end(), once.begin(), once.end());
  return out;
}

std::uint32_t hash_of(const std::string& key)
{
  std::uint32_t h = cdb_hash_start;
  for (unsigned char c : key) h = ((h << 5) + h) ^ c; // the format's own definition
  return h;
}

std::uint32_t u32(const std::string& f, std::size_t at)
{
  if (at + 4 > f.size()) fail("read past the end of the file");
  return static_cast<std::uint32_t>(static_cast<unsigned char>(f[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(f[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(f[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(f[at + 3])) << 24;
}

// Every value stored under key, in the order a cdb lookup finds them.
std::vector<std::string> lookup(const std::string& f, const std::string& key)
{
  std::vector<std::string> found;
  const std::uint32_t h = hash_of(key);
  const std::uint32_t table = u32(f, (h & 0xff) * 8);
  const std::uint32_t slots = u32(f, (h & 0xff) * 8 + 4);
  if (slots == 0) return found;
  std::uint32_t s = (h >> 8) % slots;
  for (std::uint32_t tries = 0; tries < slots; ++tries) {
    const std::uint32_t slot_hash = u32(f, table + 8 * s);
    const std::uint32_t pos = u32(f, table + 8 * s + 4);
    if (pos == 0) return found;
    if (slot_hash == h) {
      const std::uint32_t klen = u32(f, pos);
      const std::uint32_t vlen = u32(f, pos + 4);
      if (pos + 8ull + klen + vlen > f.size()) fail("record runs past the end of the file");
      if (f.compare(pos + 8, klen, key) == 0 && klen == key.size()) found.push_back(f.substr(pos + 8 + klen, vlen));
    }
    s = (s + 1) % slots;
  }
  return found;
}

void check(const std::string& f, const std::vector<rec>& records)
{
  std::size_t data_bytes = 0;
  for (const rec& r : records) data_bytes += 8 + r.key.size() + r.value.size();
  if (f.size() != cdb_header_bytes + data_bytes + 16 * records.size()) fail("file size differs from the layout");

  // The records, in the order added, between the header and the tables.
  std::size_t pos = cdb_header_bytes;
  for (const rec& r : records) {
    const std::uint32_t klen = u32(f, pos);
    const std::uint32_t vlen = u32(f, pos + 4);
    if (klen != r.key.size() || vlen != r.value.size()) fail("record lengths differ");
    if (f.compare(pos + 8, klen, r.key) != 0 || f.compare(pos + 8 + klen, vlen, r.value) != 0)
      fail("record bytes differ");
    pos += 8 + klen + vlen;
  }

  // The header: tables back to back right after the records, two slots per
  // record of each low hash byte, and every taken slot naming a record of
  // that hash.
  std::uint32_t per_byte[256] = {};
  for (const rec& r : records) ++per_byte[hash_of(r.key) & 0xff];
  std::size_t table_at = pos;
  for (std::uint32_t i = 0; i < 256; ++i) {
    if (u32(f, i * 8) != table_at) fail("table position differs");
    const std::uint32_t slots = u32(f, i * 8 + 4);
    if (slots != 2 * per_byte[i]) fail("slot count is not twice the records");
    std::uint32_t taken = 0;
    for (std::uint32_t s = 0; s < slots; ++s) {
      const std::uint32_t h = u32(f, table_at + 8 * s);
      const std::uint32_t p = u32(f, table_at + 8 * s + 4);
      if (p == 0) {
        if (h != 0) fail("empty slot with a hash");
        continue;
      }
      ++taken;
      if ((h & 0xff) != i) fail("slot in the wrong table");
      if (p < cdb_header_bytes || p >= pos) fail("slot points outside the records");
      const std::uint32_t klen = u32(f, p);
      if (hash_of(f.substr(p + 8, klen)) != h) fail("slot hash differs from its record's key");
    }
    if (taken != per_byte[i]) fail("taken slots differ from the records");
    table_at += 8ull * slots;
  }
  if (table_at != f.size()) fail("tables do not end the file");

  // Lookups give every value of a key, in the order added.
  std::map<std::string, std::vector<std::string>> by_key;
  for (const rec& r : records) by_key[r.key].push_back(r.value);
  for (const auto& [key, values] : by_key)
    if (lookup(f, key) != values) fail("lookup differs from the records");
}

int out_fd = -1;
cdb_make writer;

// The writer's blocks are never freed in the program, which ends right after
// one build; here every input builds one, so they go back to the heap. The
// static pool is used up before the first input, so all of them come from
// the heap.
void release(const cdb_make& w)
{
  for (const table_pairs& t : w.tables) {
    hash_pos_block* b = t.oldest;
    while (b != nullptr) {
      hash_pos_block* newer = b->newer;
      std::free(b);
      b = newer;
    }
  }
  std::free(w.slots);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  while (pool_free_bytes() > 0) (void)pool_alloc(0);
  const std::vector<rec> records = decode(data, size);
  if (out_fd == -1) {
    out_fd = memfd_create("cdb", MFD_CLOEXEC);
    if (out_fd == -1) fail("memfd_create");
  }
  if (ftruncate(out_fd, 0) == -1) fail("ftruncate");

  if (cdb_make_start(&writer, out_fd) == -1) fail("cdb_make_start");
  for (const rec& r : records) {
    const auto klen = static_cast<std::uint32_t>(r.key.size());
    const auto vlen = static_cast<std::uint32_t>(r.value.size());
    if (cdb_make_addbegin(&writer, klen, vlen) == -1) fail("cdb_make_addbegin");
    std::uint32_t h = cdb_hash_start;
    for (char c : r.key) {
      if (buffer_PUTC(&writer.out, c) == -1) fail("buffer_PUTC");
      h = hash_step(h, static_cast<unsigned char>(c));
    }
    for (char c : r.value)
      if (buffer_PUTC(&writer.out, c) == -1) fail("buffer_PUTC");
    if (cdb_make_addend(&writer, klen, vlen, h) == -1) fail("cdb_make_addend");
  }
  if (cdb_make_finish(&writer) == -1) fail("cdb_make_finish");
  if (lseek(out_fd, 0, SEEK_CUR) != cdb_header_bytes) fail("offset after finish is not 2048");

  const off_t end = lseek(out_fd, 0, SEEK_END);
  std::string file(static_cast<std::size_t>(end), '\0');
  if (pread(out_fd, file.data(), file.size(), 0) != end) fail("pread");
  check(file, records);

  release(writer);
  return 0;
}

#include "ctlbuild/cdb_make.h"
#include "ctlbuild/cdb_test_tools.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Rec = cdb_record;

// The writer and the pool never release memory: the program's static writer
// keeps it reachable to its end. Tests keep theirs reachable here, so a leak
// checker sees the same.
// Never destroyed: a checker runs after static destructors.
auto* const kept = new std::vector<const void*>;

void* keep(void* p)
{
  kept->push_back(p);
  return p;
}

uint32_t hash_of(const std::string& key)
{
  uint32_t h = cdb_hash_start;
  for (char c : key) h = hash_step(h, static_cast<unsigned char>(c));
  return h;
}

uint32_t u32_at(const std::string& file, size_t offset)
{
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(file.at(offset + i));
  return v;
}

std::string le(uint32_t v)
{
  char b[4];
  pack_u32_le(b, v);
  return std::string(b, 4);
}

class CdbMake : public testing::Test {
protected:
  void SetUp() override
  {
    char tmpl[] = "/tmp/cdb_make_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/out.cdb";
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_NE(fd, -1);
    ASSERT_EQ(cdb_make_start(&c, fd), 0);
  }
  void TearDown() override
  {
    keep_writer_memory();
    if (fd != -1) close(fd);
    std::filesystem::remove_all(dir);
  }

  void keep_writer_memory()
  {
    for (const table_pairs& t : c.tables)
      for (hash_pos_block* b = t.oldest; b; b = b->newer) kept->push_back(b);
    kept->push_back(c.slots);
  }
  int restart(int descriptor)
  {
    keep_writer_memory();
    return cdb_make_start(&c, descriptor);
  }

  // Puts one record the way the compiler does, with the hash given.
  int add(const std::string& key, const std::string& value, uint32_t hash)
  {
    auto k = static_cast<uint32_t>(key.size());
    auto v = static_cast<uint32_t>(value.size());
    if (cdb_make_addbegin(&c, k, v) == -1) return -1;
    for (char ch : key)
      if (buffer_PUTC(&c.out, ch) == -1) return -1;
    for (char ch : value)
      if (buffer_PUTC(&c.out, ch) == -1) return -1;
    return cdb_make_addend(&c, k, v, hash);
  }
  int add(const Rec& r) { return add(r.key, r.value, hash_of(r.key)); }

  std::string finish_and_read()
  {
    EXPECT_EQ(cdb_make_finish(&c), 0);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 2048);
    return read_file(path);
  }

  cdb_make c{};
  std::string dir, path;
  int fd = -1;
};

TEST_F(CdbMake, EmptyDatabaseIsAHeaderOfEmptyTables)
{
  std::string file = finish_and_read();
  ASSERT_EQ(file.size(), 2048u);
  for (int i = 0; i < 256; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(u32_at(file, 8 * i), 2048u);
    EXPECT_EQ(u32_at(file, 8 * i + 4), 0u);
  }
  EXPECT_EQ(sh("cdb -d " + quote(path)), "\n");
}

TEST_F(CdbMake, OneEmptyRecordLaidOutByHand)
{
  ASSERT_EQ(add("", "", cdb_hash_start), 0);
  std::string expected;
  for (int i = 0; i < 256; ++i) expected += le(i <= 5 ? 2048 + 8 : 2048 + 24) + le(i == 5 ? 2 : 0);
  expected += std::string(8, '\0'); // the record: K = 0, V = 0
  expected += std::string(8, '\0'); // slot 0 of table 5: free
  expected += le(5381) + le(2048);  // slot 1: (5381 >> 8) % 2
  EXPECT_EQ(finish_and_read(), expected);
}

TEST_F(CdbMake, SameStartSlotTakesTheNextFreeSlotWrapping)
{
  // Low byte 7; (hash >> 8) % 4 == 3, the last of table 7's four slots.
  const uint32_t h = 0x00000307;
  ASSERT_EQ(add("a", "1", h), 0);
  ASSERT_EQ(add("b", "22", h), 0);
  std::string file = finish_and_read();
  const uint32_t table = 2048 + 10 + 11;
  ASSERT_EQ(file.size(), table + 32);
  EXPECT_EQ(u32_at(file, 8 * 7), table);
  EXPECT_EQ(u32_at(file, 8 * 7 + 4), 4u);
  EXPECT_EQ(u32_at(file, 8 * 8), table + 32);
  EXPECT_EQ(file.substr(2048, 21), le(1) + le(1) + "a1" + le(1) + le(2) + "b22");
  EXPECT_EQ(file.substr(table, 32), le(h) + le(2048 + 10) + std::string(16, '\0') + le(h) + le(2048));
}

TEST_F(CdbMake, CollidingRecordsKeepTheirOrderAcrossBlocks)
{
  // All in one table with one start slot: slot order is insertion order,
  // beginning at the start slot and wrapping.
  const int n = 4 * hash_pos_block_max + 500; // the blocks of every size, and full ones
  const uint32_t h = 0x12345642;
  for (int i = 0; i < n; ++i) ASSERT_EQ(add("", "", h), 0);
  std::string file = finish_and_read();
  const uint32_t len = 2 * n;
  ASSERT_EQ(u32_at(file, 8 * 0x42 + 4), len);
  const uint32_t table = u32_at(file, 8 * 0x42);
  const uint32_t start = (h >> 8) % len;
  for (uint32_t k = 0; k < len; ++k) {
    uint32_t slot = (start + k) % len;
    uint32_t pos = u32_at(file, table + 8 * slot + 4);
    if (k < static_cast<uint32_t>(n)) {
      ASSERT_EQ(pos, 2048 + 8 * k) << "slot " << slot;
      ASSERT_EQ(u32_at(file, table + 8 * slot), h);
    } else {
      ASSERT_EQ(pos, 0u) << "slot " << slot;
    }
  }
}

// Keys of every byte value, duplicates, empty keys and values, and a crowd
// sharing one low hash byte: the file must be the one freecdb's cdbmake
// writes, and both cdb readers must give back the records in order.
TEST_F(CdbMake, ByteIdenticalWithCdbmake)
{
  std::mt19937 rng(4711);
  auto random_bytes = [&](size_t max) {
    std::string s(rng() % (max + 1), '\0');
    for (char& ch : s) ch = static_cast<char>(rng() & 0xff);
    return s;
  };
  std::vector<Rec> recs;
  for (int i = 0; i < 3000; ++i) {
    Rec r;
    switch (rng() % 10) {
    case 0: r.key = ""; break;
    case 1: r.key = recs.empty() ? "x" : recs[rng() % recs.size()].key; break;
    default: r.key = random_bytes(40);
    }
    r.value = rng() % 5 == 0 ? "" : random_bytes(60);
    recs.push_back(r);
  }
  for (int found = 0; found < 300;) {
    std::string k = random_bytes(12);
    if ((hash_of(k) & 0xff) != 0x42) continue;
    recs.insert(recs.begin() + rng() % recs.size(), Rec{k, random_bytes(5)});
    ++found;
  }

  for (const Rec& r : recs) ASSERT_EQ(add(r), 0);
  std::string ours = finish_and_read();

  std::string in = dir + "/records";
  FILE* f = std::fopen(in.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::string text = cdb_encode(recs);
  ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
  std::fclose(f);
  ASSERT_EQ(sh("cdbmake " + quote(dir + "/theirs.cdb") + " " + quote(dir + "/theirs.tmp") + " < " + quote(in)), "");
  std::string theirs = read_file(dir + "/theirs.cdb");
  ASSERT_EQ(ours.size(), theirs.size());
  EXPECT_TRUE(ours == theirs) << "files differ";

  EXPECT_TRUE(sh("cdbdump < " + quote(path)) == text) << "cdbdump disagrees";
  EXPECT_TRUE(sh("cdb -d " + quote(path)) == text) << "cdb -d disagrees";
}

TEST_F(CdbMake, RecordPastTheLastOffsetIsRefused)
{
  struct Case {
    const char* name;
    uint32_t room; // bytes left before the position limit
    bool fits;
  };
  // One record of key "ab" and value "cde" takes 8 + 2 + 3 bytes.
  const Case cases[] = {{"one byte short", 12, false}, {"exactly", 13, true}, {"spare", 14, true}};
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    ASSERT_EQ(restart(fd), 0);
    c.position = cdb_max_position - cs.room;
    errno = 0;
    int r = add("ab", "cde", hash_of("ab"));
    if (cs.fits) {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(c.position, cdb_max_position - cs.room + 13);
    } else {
      EXPECT_EQ(r, -1);
      EXPECT_EQ(errno, ENOMEM);
      EXPECT_EQ(c.position, cdb_max_position - cs.room + 8 + 2); // the failing step left undone
    }
    EXPECT_EQ(c.entry_count, 1u);
  }
}

TEST_F(CdbMake, TablesPastTheLastOffsetAreRefused)
{
  // One record and its table of two slots end exactly at the limit: the
  // header then points at tables just below 2^32.
  const uint32_t first = cdb_max_position - 8 - 16;
  c.position = first;
  ASSERT_EQ(add("", "", cdb_hash_start), 0);
  ASSERT_EQ(cdb_make_finish(&c), 0);
  std::string file = read_file(path);
  EXPECT_EQ(u32_at(file, 8 * 5), first + 8);
  EXPECT_EQ(u32_at(file, 8 * 5 + 4), 2u);
  EXPECT_EQ(u32_at(file, 8 * 6), cdb_max_position);
  EXPECT_EQ(u32_at(file, 2048 + 8 + 12), first); // slot 1's position

  ASSERT_EQ(restart(fd), 0);
  c.position = first + 1;
  ASSERT_EQ(add("", "", cdb_hash_start), 0);
  errno = 0;
  EXPECT_EQ(cdb_make_finish(&c), -1);
  EXPECT_EQ(errno, ENOMEM);
}

TEST_F(CdbMake, SlotArrayWhoseSizeWouldWrapIsRefused)
{
  // The largest table asks for twice its pairs as slots: these counts ask
  // for an array whose size in bytes no longer fits 32 bits once rounded
  // up, and for more slots than the limit.
  for (uint32_t count : {cdb_max_pairs / 2, cdb_max_pairs / 2 + 1, cdb_max_pairs}) {
    SCOPED_TRACE(count);
    ASSERT_EQ(restart(fd), 0);
    c.tables[0x42].count = count;
    errno = 0;
    EXPECT_EQ(cdb_make_finish(&c), -1);
    EXPECT_EQ(errno, ENOMEM);
  }
  EXPECT_EQ(lseek(fd, 0, SEEK_END), 0); // nothing written
}

TEST_F(CdbMake, OutputFailuresAreReported)
{
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  errno = 0;
  EXPECT_EQ(restart(pipefd[1]), -1); // cannot seek
  EXPECT_EQ(errno, ESPIPE);
  close(pipefd[0]);
  close(pipefd[1]);

  int full = open("/dev/full", O_WRONLY);
  ASSERT_NE(full, -1);
  ASSERT_EQ(restart(full), 0);
  ASSERT_EQ(add("key", "value", hash_of("key")), 0);
  errno = 0;
  EXPECT_EQ(cdb_make_finish(&c), -1);
  EXPECT_EQ(errno, ENOSPC);
  close(full);
}

TEST(PoolAlloc, RoundsUpServesFromThePoolThenTheHeap)
{
  uint32_t free_bytes = pool_free_bytes();
  ASSERT_GE(free_bytes, 80u + 32u) << "pool used up by earlier tests";
  struct Case {
    uint32_t n;
    uint32_t size;
  };
  const Case cases[] = {{0, 16}, {16, 32}, {24, 32}, {15, 16}};
  char* prev = nullptr;
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.n);
    auto* p = static_cast<char*>(keep(pool_alloc(cs.n)));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    EXPECT_EQ(pool_free_bytes(), free_bytes - cs.size);
    if (prev) {
      EXPECT_EQ(prev - p, static_cast<ptrdiff_t>(cs.size)); // handed out downward
    }
    prev = p;
    free_bytes -= cs.size;
  }

  // Leave 16 bytes: a larger request goes to the heap and leaves the pool
  // as it was, so a small one still fits afterwards.
  ASSERT_NE(keep(pool_alloc(free_bytes - 17)), nullptr);
  ASSERT_EQ(pool_free_bytes(), 16u);
  void* heap = keep(pool_alloc(16));
  ASSERT_NE(heap, nullptr);
  EXPECT_EQ(pool_free_bytes(), 16u);
  EXPECT_NE(keep(pool_alloc(0)), nullptr);
  EXPECT_EQ(pool_free_bytes(), 0u);
  EXPECT_NE(keep(pool_alloc(0)), nullptr);
  EXPECT_EQ(pool_free_bytes(), 0u);
}

TEST(PoolAlloc, SizeThatWrapsIsRefused)
{
  uint32_t free_bytes = pool_free_bytes();
  for (uint32_t n : {0xFFFFFFF0u, 0xFFFFFFF8u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(n);
    errno = 0;
    EXPECT_EQ(pool_alloc(n), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(pool_free_bytes(), free_bytes);
  }
}

} // namespace

/*
 * Checks the buffer's policies against recording_op, a scripted output that logs each call's
 * pointer and count and accepts, shortens or fails it as rec.script says. Tests compare the
 * counts, the bytes taken and the bytes still staged, so each case shows when the output is called
 * and that no byte is lost or reordered.
 */
#include "ctlbuild/buffer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <string>
#include <vector>

namespace {

// One output call as the buffer made it.
struct Call {
  const char* bytes;
  uint32_t count;
};

// What the next call does: accept up to `accept` bytes, or fail with `err`.
struct Step {
  int accept; // -1: fail with err; 0: return 0
  int err;
};

struct Recorder {
  std::vector<Call> calls;
  std::string written;     // everything accepted, in order
  std::deque<Step> script; // empty: accept everything
};
// A global, because buffer_op is a plain function pointer and recording_op cannot capture a
// recorder.
Recorder rec;

int recording_op(int descriptor, const char* bytes, uint32_t count)
{
  EXPECT_EQ(descriptor, 7);
  rec.calls.push_back({bytes, count});
  if (rec.calls.size() > 1000) { // a loop that never ends
    errno = E2BIG;
    return -1;
  }
  uint32_t n = count;
  if (!rec.script.empty()) {
    Step s = rec.script.front();
    rec.script.pop_front();
    if (s.accept < 0) {
      errno = s.err;
      return -1;
    }
    // An accept above count is clamped, so a step never claims more bytes than were offered.
    if (static_cast<uint32_t>(s.accept) < n) n = static_cast<uint32_t>(s.accept);
  }
  rec.written.append(bytes, n);
  return static_cast<int>(n);
}

std::string pattern(size_t n, char seed)
{
  std::string s(n, '\0');
  // Since 61 does not divide 8192, a chunk taken from the wrong offset differs in content.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + static_cast<char>(i % 61));
  return s;
}

class Buffer : public testing::Test {
protected:
  void SetUp() override
  {
    rec = Recorder{};
    area.assign(8192, '\0');
    buffer_bind(&b, recording_op, 7, area.data(), 8192);
  }
  std::string staged() const { return std::string(b.area, b.in_use); }
  std::vector<uint32_t> counts() const
  {
    std::vector<uint32_t> v;
    for (const Call& c : rec.calls) v.push_back(c.count);
    return v;
  }

  std::vector<char> area;
  buffer b{};
};

TEST_F(Buffer, PutcIntoFullAreaWritesItThenStagesTheByte)
{
  std::string first = pattern(8192, 'a');
  for (char c : first) ASSERT_EQ(buffer_PUTC(&b, c), 0);
  EXPECT_TRUE(rec.calls.empty());
  // The area is full, so buffer_PUTC calls buffer_write: the 8192 staged bytes go out in one call
  // and the single byte is then staged.
  ASSERT_EQ(buffer_PUTC(&b, 'Z'), 0);
  EXPECT_EQ(counts(), std::vector<uint32_t>{8192});
  EXPECT_EQ(rec.written, first);
  EXPECT_EQ(staged(), "Z");
}

TEST_F(Buffer, StageAcrossTheBoundaryWritesOnlyFullAreas)
{
  std::string head = pattern(8188, 'a');
  ASSERT_EQ(buffer_stage(&b, head.data(), 8188), 0);
  // After 8188 bytes only 4 are free: the first 4 of the 8 complete the area, which is drained,
  // and the other 4 are staged.
  ASSERT_EQ(buffer_stage(&b, "12345678", 8), 0);
  EXPECT_EQ(counts(), std::vector<uint32_t>{8192});
  EXPECT_EQ(rec.written, head + "1234");
  EXPECT_EQ(staged(), "5678");

  // Many areas' worth in one stage: still only whole areas reach the output.
  std::string big = pattern(3 * 8192 + 10, 'A');
  ASSERT_EQ(buffer_stage(&b, big.data(), static_cast<uint32_t>(big.size())), 0);
  // Trace: with 4 staged, 8188 bytes complete the first area, two more whole areas go out, and 14
  // stay; 32782 mod 8192 is 14.
  EXPECT_EQ(counts(), (std::vector<uint32_t>{8192, 8192, 8192, 8192}));
  std::string all = head + "12345678" + big;
  EXPECT_EQ(rec.written + staged(), all);
  EXPECT_EQ(b.in_use, all.size() % 8192);
}

TEST_F(Buffer, LargeWriteGoesStraightFromTheCallersBytes)
{
  std::string before = pattern(100, 'a');
  ASSERT_EQ(buffer_write(&b, before.data(), 100), 0);
  std::string big = pattern(2 * 8192 + 100, 'A');
  ASSERT_EQ(buffer_write(&b, big.data(), static_cast<uint32_t>(big.size())), 0);
  // Trace: 16484 bytes exceed the 8092 free, so the 100 staged go first, then two 8192-byte chunks
  // from big itself, and the last 100 are staged.
  ASSERT_EQ(counts(), (std::vector<uint32_t>{100, 8192, 8192}));
  EXPECT_EQ(rec.calls[1].bytes, big.data());
  EXPECT_EQ(rec.calls[2].bytes, big.data() + 8192);
  EXPECT_EQ(rec.written, before + big.substr(0, 2 * 8192));
  EXPECT_EQ(staged(), big.substr(2 * 8192));
}

TEST_F(Buffer, WriteBeyondTheFreeRoomDrainsThenStagesAll)
{
  std::string before = pattern(5000, 'a');
  std::string next = pattern(8192, 'A');
  ASSERT_EQ(buffer_write(&b, before.data(), 5000), 0);
  ASSERT_EQ(buffer_write(&b, next.data(), 8192), 0);
  // 8192 bytes do not fit beside 5000 but equal the capacity, so after the drain the chunk loop
  // does not run and all are staged.
  EXPECT_EQ(counts(), std::vector<uint32_t>{5000});
  EXPECT_EQ(rec.written, before);
  EXPECT_EQ(staged(), next);
}

TEST_F(Buffer, DirectChunkIsTheLargerOfCapacityAnd8192)
{
  struct Case {
    const char* name;
    uint32_t capacity;
    uint32_t count;
    std::vector<uint32_t> calls;
    uint32_t left_staged;
  };
  // In the first case 20000 leaves 11808, then 3616, which still exceeds 16 and is written whole;
  // in the last, 25000 in chunks of 10000 leaves 5000, which fits.
  const Case cases[] = {
      {"small area: 8192-byte chunks", 16, 20000, {8192, 8192, 3616}, 0},
      {"small area: rest fits", 16, 8192 + 10, {8192}, 10},
      {"large area: chunks of its capacity", 10000, 25000, {10000, 10000}, 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rec = Recorder{};
    std::vector<char> own(c.capacity);
    buffer_bind(&b, recording_op, 7, own.data(), c.capacity);
    std::string data = pattern(c.count, 'a');
    ASSERT_EQ(buffer_write(&b, data.data(), c.count), 0);
    EXPECT_EQ(counts(), c.calls);
    EXPECT_EQ(b.in_use, c.left_staged);
    EXPECT_EQ(rec.written + std::string(b.area, b.in_use), data);
  }
}

TEST_F(Buffer, EmptyDrainsMakeNoCall)
{
  EXPECT_EQ(buffer_drain(&b), 0);
  EXPECT_EQ(buffer_drain_then_write(&b, "x", 0), 0);
  EXPECT_TRUE(rec.calls.empty());

  ASSERT_EQ(buffer_stage(&b, "abc", 3), 0);
  EXPECT_EQ(buffer_drain_then_write(&b, "x", 0), 0);
  EXPECT_EQ(counts(), std::vector<uint32_t>{3});
  EXPECT_EQ(b.in_use, 0u);

  const char header[] = "HEADER";
  ASSERT_EQ(buffer_stage(&b, "de", 2), 0);
  ASSERT_EQ(buffer_drain_then_write(&b, header, 6), 0);
  EXPECT_EQ(counts(), (std::vector<uint32_t>{3, 2, 6}));
  EXPECT_EQ(rec.calls[2].bytes, header);
  EXPECT_EQ(rec.written, "abcdeHEADER");
}

TEST_F(Buffer, ShortWritesAndInterruptsAreContinued)
{
  std::string data = pattern(8192, 'a');
  rec.script = {{1000, 0}, {-1, EINTR}, {1, 0}, {-1, EINTR}, {-1, EINTR}, {5000, 0}};
  ASSERT_EQ(buffer_stage(&b, data.data(), 8192), 0);
  ASSERT_EQ(buffer_drain(&b), 0);
  EXPECT_EQ(rec.written, data);
  // Trace: 8192 offered, 1000 taken; EINTR repeats 7192; 1 taken; two EINTRs repeat 7191; 5000
  // taken; the empty script then takes 2191.
  ASSERT_EQ(counts(), (std::vector<uint32_t>{8192, 7192, 7192, 7191, 7191, 7191, 2191}));
  // An interrupted call is repeated with the same bytes.
  EXPECT_EQ(rec.calls[1].bytes, rec.calls[2].bytes);
  EXPECT_EQ(rec.calls[3].bytes, rec.calls[5].bytes);
}

TEST_F(Buffer, FailuresEndTheOperation)
{
  struct Case {
    const char* name;
    Step fail;
    int err;
  };
  const Case cases[] = {
      {"write error keeps its errno", {-1, ENOSPC}, ENOSPC},
      {"no progress is an I/O error", {0, 0}, EIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data = pattern(3 * 8192, 'a');

    // Draining a staged area.
    SetUp();
    rec.script = {{100, 0}, c.fail};
    ASSERT_EQ(buffer_stage(&b, data.data(), 8000), 0);
    errno = 0;
    EXPECT_EQ(buffer_drain(&b), -1);
    EXPECT_EQ(errno, c.err);
    EXPECT_EQ(rec.calls.size(), 2u);
    EXPECT_EQ(b.in_use, 0u); // what the output did not take is dropped
    EXPECT_EQ(rec.written, data.substr(0, 100));

    // PUTC into a full area.
    SetUp();
    rec.script = {c.fail};
    for (int i = 0; i < 8192; ++i) ASSERT_EQ(buffer_PUTC(&b, 'x'), 0);
    errno = 0;
    EXPECT_EQ(buffer_PUTC(&b, 'y'), -1);
    EXPECT_EQ(errno, c.err);

    // Stage across the boundary.
    SetUp();
    rec.script = {c.fail};
    errno = 0;
    EXPECT_EQ(buffer_stage(&b, data.data(), 8193), -1);
    EXPECT_EQ(errno, c.err);

    // A direct write leaves the part already written in the output.
    SetUp();
    // The area is empty, so no drain call precedes the first 8192-byte chunk; the second chunk
    // meets the failure.
    rec.script = {{8192, 0}, c.fail};
    errno = 0;
    EXPECT_EQ(buffer_write(&b, data.data(), 3 * 8192), -1);
    EXPECT_EQ(errno, c.err);
    EXPECT_EQ(rec.written, data.substr(0, 8192));
    EXPECT_EQ(rec.calls.size(), 2u);

    // The header write after a drain.
    SetUp();
    // With nothing staged the drain makes no call, so both steps hit the direct write: the EINTR
    // is retried and the failure ends it.
    rec.script = {{-1, EINTR}, c.fail};
    errno = 0;
    EXPECT_EQ(buffer_drain_then_write(&b, data.data(), 2048), -1);
    EXPECT_EQ(errno, c.err);
    EXPECT_EQ(rec.calls.size(), 2u);
  }
}

TEST(WriteFully, NothingToWriteMakesNoCall)
{
  rec = Recorder{};
  EXPECT_EQ(write_fully(recording_op, 7, "abc", 0), 0);
  EXPECT_TRUE(rec.calls.empty());
}

} // namespace

// The envelope reader fed through a pipe, as qmail-queue's caller feeds it.
// Checked against a model of the rules: the status, where reading stopped
// (nothing beyond that byte may leave the pipe), the copy in addr_file equal
// to the bytes read, and the stored sender and recipients, lowercased and
// within their limits.
#include "common/diag.h"
#include "exam/state.h"
#include "scanner/envelope.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Below the smallest pipe capacity Linux gives, so the whole input sits in
// the pipe before the reader starts and no writer thread is needed.
constexpr std::size_t input_cap = 60000;

struct model_result {
  int status = 0;
  std::size_t consumed = 0; // bytes the reader must take, the stop byte included
  std::string sender;
  std::vector<std::string> recipients;
};

std::string lowered(std::string s)
{
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

model_result completeness(model_result m)
{
  const bool first_empty = m.recipients.empty() || m.recipients[0].empty();
  m.status = first_empty && m.sender.empty() ? exit_envelope_unreadable : 0;
  return m;
}

// Items end at their NUL whatever their length; the stored text is the first
// address_max bytes after the type byte.
model_result model(const std::uint8_t* data, std::size_t size)
{
  model_result m;
  bool sender_seen = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] != 0) continue;
    const std::size_t len = i - start; // bytes before the NUL
    const char* item = reinterpret_cast<const char*>(data + start);
    start = i + 1;
    if (len == 0) {
      m.consumed = i + 1;
      if (m.recipients.empty()) {
        m.status = exit_envelope_format;
        return m;
      }
      return completeness(m);
    }
    std::string text(item + 1, len - 1 < address_max ? len - 1 : address_max);
    if (item[0] == 'F') {
      if (sender_seen) {
        m.consumed = i + 1;
        m.status = exit_envelope_format;
        return m;
      }
      sender_seen = true;
      m.sender = lowered(text);
    } else if (item[0] == 'T' && m.recipients.size() < static_cast<std::size_t>(max_recipients)) {
      m.recipients.push_back(lowered(text));
    }
  }
  m.consumed = size;
  return completeness(m);
}

[[noreturn]] void fail(const char* what)
{
  std::fprintf(stderr, "fuzz_envelope: %s\n", what);
  std::abort();
}

int addr_fd = -1;
settings quiet;
envelope_record envelope;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  if (size > input_cap) return -1;
  if (addr_fd == -1) {
    addr_fd = memfd_create("addr", MFD_CLOEXEC);
    if (addr_fd == -1) fail("memfd_create");
  }
  if (ftruncate(addr_fd, 0) == -1 || lseek(addr_fd, 0, SEEK_SET) == -1) fail("reset addr_fd");

  int p[2];
  if (pipe2(p, O_CLOEXEC) == -1) fail("pipe2");
  if (fcntl(p[1], F_SETPIPE_SZ, 65536) < 65536) fail("pipe too small");
  if (size > 0 && write(p[1], data, size) != static_cast<ssize_t>(size)) fail("short write into the pipe");
  close(p[1]);

  const int status = envelope_scan(quiet, &envelope, p[0], addr_fd);

  int left = 0;
  if (ioctl(p[0], FIONREAD, &left) == -1) fail("FIONREAD");
  close(p[0]);
  const std::size_t consumed = size - static_cast<std::size_t>(left);

  const model_result want = model(data, size);
  if (status != want.status) fail("status differs from the model");
  if (consumed != want.consumed) fail("read stopped elsewhere than the stop byte");

  // addr_file holds exactly the bytes taken from the pipe.
  std::vector<char> copy(consumed + 1);
  const ssize_t got = pread(addr_fd, copy.data(), copy.size(), 0);
  if (got != static_cast<ssize_t>(consumed)) fail("addr_file length differs from the bytes read");
  if (consumed > 0 && std::memcmp(copy.data(), data, consumed) != 0) fail("addr_file differs from the bytes read");

  // The stored texts, whatever the outcome: bounded, terminated, lowercased.
  auto check_text = [](const std::array<char, address_max + 1>& slot) {
    const void* nul = std::memchr(slot.data(), '\0', slot.size());
    if (nul == nullptr) fail("stored text not terminated within its slot");
    for (const char* c = slot.data(); *c != '\0'; ++c)
      if (*c >= 'A' && *c <= 'Z') fail("stored text not lowercased");
  };
  check_text(envelope.sender);
  if (envelope.recipient_count < 0 || envelope.recipient_count > max_recipients) fail("recipient_count out of range");
  for (const auto& r : envelope.recipients) check_text(r);
  for (std::size_t k = static_cast<std::size_t>(envelope.recipient_count); k < envelope.recipients.size(); ++k)
    if (envelope.recipients[k][0] != '\0') fail("slot beyond recipient_count not empty");

  // The record as far as reading got, refused envelopes included.
  if (want.sender != envelope.sender.data()) fail("sender differs from the model");
  if (want.recipients.size() != static_cast<std::size_t>(envelope.recipient_count)) fail("count differs");
  for (std::size_t k = 0; k < want.recipients.size(); ++k)
    if (want.recipients[k] != envelope.recipients[k].data()) fail("recipient differs from the model");
  return 0;
}

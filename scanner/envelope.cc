#include "scanner/envelope.h"

#include "common/diag.h"
#include "common/lowercase.h"
#include "common/sys.h"
#include "scanner/ending.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// The type byte and the stored part of the text. Bytes of a longer item
// are copied to addr_file but not kept, so a long address can never make
// its tail look like items of its own.
using item_buffer = std::array<char, 1 + address_max>;

void store_text(std::array<char, address_max + 1>& slot, const item_buffer& item, std::size_t item_len)
{
  const std::size_t text_len = item_len - 1;
  memcpy(slot.data(), item.data() + 1, text_len);
  slot[text_len] = '\0';
  lowercase(slot.data());
}

int completeness(const settings& s, const envelope_record& envelope)
{
  // A null sender is normal (a bounce); with no first recipient either,
  // there is nobody the message is from or for.
  if (envelope.recipients[0][0] == '\0' && envelope.sender[0] == '\0') {
    if (s.shows(debug_progress)) diag("no envelope information, deferred exit\n");
    return exit_envelope_unreadable;
  }
  return 0;
}

} // namespace

int envelope_scan(const settings& s, envelope_record* record, int in_fd, int addr_fd)
{
  envelope_record& envelope = *record;
  item_buffer item;
  // Slots from recipient_count on are always empty (static storage starts
  // zeroed), so only the used ones need clearing: touching all 255 would
  // fault in 127 kB on every message for nothing.
  for (int k = 0; k < envelope.recipient_count; ++k) envelope.recipients[static_cast<std::size_t>(k)][0] = '\0';
  envelope.recipient_count = 0;
  envelope.sender[0] = '\0';
  bool sender_seen = false;
  bool copy_failed = false;
  errno = 0;

  std::size_t len = 0; // bytes of the current item before its NUL
  for (;;) {
    char c;
    ssize_t r = read_retry(in_fd, &c, 1);
    if (r != 1) {
      // End of input, or an envelope that cannot be read.
      if (r < 0 || copy_failed) return exit_envelope_unreadable;
      return completeness(s, envelope);
    }
    // One byte per write, so the copy holds exactly the bytes read.
    if (write_all(addr_fd, &c, 1) == -1) copy_failed = true;

    if (c != '\0') {
      if (len < item.size()) item[len] = c;
      ++len;
      continue;
    }

    const std::size_t kept = len < item.size() ? len : item.size();
    len = 0;
    if (kept == 0) {
      // The end item.
      if (envelope.recipient_count == 0) return exit_envelope_format;
      // A short copy would reach qmail-queue as a malformed envelope and be
      // refused for good; a temporary failure lets the client try again.
      if (copy_failed) return exit_envelope_unreadable;
      return completeness(s, envelope);
    }
    if (item[0] == 'F') {
      if (sender_seen) return exit_envelope_format;
      sender_seen = true;
      store_text(envelope.sender, item, kept);
      if (s.shows(debug_envelope)) diag("F envelope is %s\n", envelope.sender.data());
    } else if (item[0] == 'T' && envelope.recipient_count < max_recipients) {
      store_text(envelope.recipients[static_cast<std::size_t>(envelope.recipient_count)], item, kept);
      ++envelope.recipient_count;
      if (s.shows(debug_envelope))
        diag("T%d envelope is %s\n", envelope.recipient_count,
             envelope.recipients[static_cast<std::size_t>(envelope.recipient_count - 1)].data());
    }
  }
}

void read_envelope(const settings& s, run_state& r)
{
  int fd = open(r.addr_file.data(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd == -1) fail(s, r, exit_temporary, "error opening addr name: %s\n", r.addr_file.data());
  int status = envelope_scan(s, &r.envelope, 1, fd);
  if (status != 0) {
    close(fd);
    exit_error(s, r, status);
  }
  if (close(fd) == -1) exit_error(s, r, exit_temporary);
}

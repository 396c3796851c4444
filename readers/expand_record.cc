/*
 * Parses the expander's record stream as a resumable state machine. expand_start resets the
 * reader. expand_feed steps through the kind, reason and count bytes and then the fields, and it
 * returns as soon as a record is complete, so the caller can take the record before the next call
 * clears it. A byte that breaks the form sets bad, and nothing more is consumed after that.
 */
#include "readers/expand_record.h"

#include <limits>

namespace {

enum state : int { want_kind, want_reason, want_count, in_field };

bool kind_known(char c)
{
  return c == expand_kind_name || c == expand_kind_opaque || c == expand_kind_file || c == expand_kind_end;
}

// Records whose fields are numbers, not names.
bool numeric(char kind) { return kind == expand_kind_end || kind == expand_kind_file; }

bool reason_fits(char kind, char reason)
{
  if (kind != expand_kind_opaque) return reason == expand_no_reason;
  return reason == expand_unlistable || reason == expand_encrypted || reason == expand_over_budget ||
         reason == expand_too_deep;
}

bool count_fits(char kind, unsigned count)
{
  // Numeric kinds have fixed counts; a name needs at least its own field, and only an opaque
  // record may have 0, which means the top container.
  if (kind == expand_kind_end) return count == 2;
  if (kind == expand_kind_file) return count == 1;
  if (kind == expand_kind_name) return count >= 1 && count <= expand_fields_max;
  return count <= expand_fields_max;
}

void begin_record(expand_reader* r)
{
  long_name_clear(&r->above);
  long_name_clear(&r->last);
  r->numbers[0] = 0;
  r->numbers[1] = 0;
  r->number_bad = false;
  r->field = 0;
}

// Fields run 0 to count-1. With count 3, ending field 0 adds '/' but ending field 1 does not,
// which gives "a.zip/b.tgz".
void end_field(expand_reader* r)
{
  // A field of the path above is followed by the next one's '/'.
  if (!numeric(r->kind) && r->field + 2 < r->count) long_name_add(&r->above, '/');
  ++r->field;
  if (r->field == r->count) {
    r->record_done = true;
    r->state = want_kind;
  }
}

void add_number_digit(expand_reader* r, char c)
{
  std::uint64_t& n = r->numbers[r->field];
  const auto digit = static_cast<std::uint64_t>(c - '0');
  // The range test runs before any arithmetic, so n*10+digit cannot wrap. For example,
  // 18446744073709551616 trips it at its last digit, and number_bad is set while reading goes on
  // to the NUL.
  if (c < '0' || c > '9' || n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
    r->number_bad = true;
    return;
  }
  n = n * 10 + digit;
}

} // namespace

void expand_start(expand_reader* r)
{
  r->state = want_kind;
  r->kind = 0;
  r->reason = 0;
  r->count = 0;
  r->record_done = false;
  r->bad = false;
  begin_record(r);
}

std::size_t expand_feed(expand_reader* r, const char* bytes, std::size_t len)
{
  r->record_done = false;
  std::size_t at = 0;
  while (at < len && !r->bad) {
    const char c = bytes[at++];
    switch (r->state) {
    case want_kind:
      begin_record(r);
      r->kind = c;
      r->bad = !kind_known(c);
      r->state = want_reason;
      break;
    case want_reason:
      r->reason = c;
      r->bad = !reason_fits(r->kind, c);
      r->state = want_count;
      break;
    case want_count:
      r->count = static_cast<unsigned char>(c);
      r->bad = !count_fits(r->kind, r->count);
      r->state = in_field;
      // Only an opaque record passes with count 0, and no NUL follows it, so it ends here.
      if (!r->bad && r->count == 0) {
        r->record_done = true;
        r->state = want_kind;
      }
      break;
    default:
      if (c == '\0') {
        end_field(r);
      } else if (numeric(r->kind)) {
        add_number_digit(r, c);
      } else if (r->field + 1 < r->count) {
        long_name_add(&r->above, c);
      } else {
        long_name_add(&r->last, c);
      }
    }
    // Returning right after a record keeps its fields intact for the caller, and the rest of the
    // bytes come in the next call.
    if (r->record_done) return at;
  }
  return at;
}

bool expand_finish(const expand_reader* r) { return !r->bad && r->state == want_kind; }

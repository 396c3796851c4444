// quelmar-expand's records as the scanner reads them, in any pieces:
// checked against a model that splits the whole output at once. Every
// record the model finds is yielded in order with its kind, reason, path
// and numbers; the first break of the form stops both at the same place;
// the reader's memory is fixed by its type.
#include "readers/expand_record.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Prints the reason and aborts, so the fuzzer records the input as a crash.
[[noreturn]] void fail(const char* what)
{
  std::fprintf(stderr, "fuzz_expand_record: %s\n", what);
  std::abort();
}

// One record as the model splits it: the kind byte, the reason byte and each field without its
// closing NUL.
struct record {
  char kind;
  char reason;
  std::vector<std::string> fields;
};

struct parsed {
  std::vector<record> records;
  // Set when a byte breaks the form; the model stops there, as the reader must.
  bool bad;
  bool finished; // the output ended between records
};

// Opaque records must carry one of four reasons; every other kind must carry expand_no_reason.
bool reason_fits(char kind, char reason)
{
  if (kind == expand_kind_opaque)
    return reason == expand_unlistable || reason == expand_encrypted || reason == expand_over_budget ||
           reason == expand_too_deep;
  return reason == expand_no_reason;
}

// End records hold exactly two fields and file records one, both read as numbers in check; name
// records hold 1 to expand_fields_max fields; other kinds may hold none.
bool count_fits(char kind, unsigned n)
{
  if (kind == expand_kind_end) return n == 2;
  if (kind == expand_kind_file) return n == 1;
  if (kind == expand_kind_name) return n >= 1 && n <= expand_fields_max;
  return n <= expand_fields_max;
}

// Each record is a three-byte header (kind, reason, field count) and then that many NUL-ended
// fields. Each header byte is judged as soon as it is present, so a wrong byte gives bad; output
// cut inside a header or field gives neither bad nor finished.
parsed model(const std::string& out)
{
  parsed p{{}, false, true};
  std::size_t at = 0;
  while (at < out.size()) {
    const char kind = out[at];
    if (kind != expand_kind_name && kind != expand_kind_opaque && kind != expand_kind_file && kind != expand_kind_end)
      return {p.records, true, false};
    // Running out here only cuts the record short; it does not break the form.
    if (at + 1 >= out.size()) return {p.records, false, false};
    if (!reason_fits(kind, out[at + 1])) return {p.records, true, false};
    if (at + 2 >= out.size()) return {p.records, false, false};
    // Read as unsigned so that count bytes 128 to 255 stay large counts rather than negative ones.
    const unsigned n = static_cast<unsigned char>(out[at + 2]);
    if (!count_fits(kind, n)) return {p.records, true, false};
    record r{kind, out[at + 1], {}};
    at += 3;
    for (unsigned i = 0; i < n; ++i) {
      const std::size_t end = out.find('\0', at);
      if (end == std::string::npos) return {p.records, false, false};
      r.fields.push_back(out.substr(at, end - at));
      at = end + 1;
    }
    // Only a record whose every field closed with a NUL is kept, matching the reader, which yields
    // a record only once it is complete.
    p.records.push_back(r);
  }
  return p;
}

void same_name(const std::string& want, const long_name& got)
{
  // Reused across calls and cleared first; the expected name is built with the same long_name
  // routines so length, ends and shown form compare like for like.
  static long_name n;
  long_name_clear(&n);
  long_name_add(&n, want);
  if (n.length != got.length) fail("a field's length differs");
  const name_ends a = long_name_ends(n), b = long_name_ends(got);
  if (a.as_given != b.as_given || a.as_saved != b.as_saved) fail("a field's ends differ");
  std::array<char, long_name_shown_max> sa, sb;
  long_name_shown(n, sa);
  long_name_shown(got, sb);
  if (std::string(sa.data()) != std::string(sb.data())) fail("a field's shown form differs");
}

// The model's number, or -1 when the field is no decimal number that fits.
bool decimal(const std::string& s, std::uint64_t* v)
{
  *v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Rejects a digit that would overflow 64 bits: with v = 1844674407370955161, d = 6 gives
    // (UINT64_MAX - 6) / 10 = 1844674407370955160 < v, but d = 5 passes and yields UINT64_MAX. An
    // empty field passes as 0.
    if (*v > (UINT64_MAX - d) / 10) return false;
    *v = *v * 10 + d;
  }
  return true;
}

void check(const record& want, const expand_reader& r)
{
  if (want.kind != r.kind || want.reason != r.reason) fail("kind or reason differs");
  if (want.kind == expand_kind_end) {
    std::uint64_t a = 0, b = 0;
    const bool good = decimal(want.fields[0], &a) && decimal(want.fields[1], &b);
    // The reader's number_bad flag must be the opposite of the model's judgement.
    if (good == r.number_bad) fail("a number judged differently");
    if (good && (a != r.numbers[0] || b != r.numbers[1])) fail("a number differs");
    return;
  }
  if (want.kind == expand_kind_file) {
    std::uint64_t a = 0;
    const bool good = decimal(want.fields[0], &a);
    if (good == r.number_bad) fail("a number judged differently");
    if (good && a != r.numbers[0]) fail("a number differs");
    return;
  }
  std::string above;
  const std::size_t n = want.fields.size();
  // Joins all fields but the last with '/': fields "a", "b", "c" give "a/b" for above and "c" for
  // last; with no fields both are empty.
  for (std::size_t i = 0; i + 1 < n; ++i) above += (i == 0 ? "" : "/") + want.fields[i];
  same_name(above, r.above);
  same_name(n == 0 ? std::string() : want.fields[n - 1], r.last);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  if (size < 1) return 0;
  // The first byte picks a piece size from 1 to 64, so records cross piece edges at many places.
  const std::size_t piece = 1 + data[0] % 64;
  const std::string output(reinterpret_cast<const char*>(data + 1), size - 1);
  const parsed want = model(output);
  static expand_reader reader;
  expand_start(&reader);
  std::size_t yielded = 0;
  // Feeding stops once the reader is bad, because the model also stops at the first break.
  for (std::size_t at = 0; at < output.size() && !reader.bad; at += piece) {
    const std::size_t len = output.size() - at < piece ? output.size() - at : piece;
    std::size_t used = 0;
    while (used < len && !reader.bad) {
      // A feed may take less than offered, for instance at a record's end, so the rest of the
      // piece is fed again.
      const std::size_t step = expand_feed(&reader, output.data() + at + used, len - used);
      if (step > len - used) fail("feed overran");
      // Taking nothing is allowed only after the reader has judged the form broken.
      if (step == 0 && !reader.bad) fail("feed made no progress");
      used += step;
      if (reader.record_done) {
        if (yielded >= want.records.size()) fail("more records than the output holds");
        check(want.records[yielded++], reader);
      }
    }
  }
  if (yielded != want.records.size()) fail("a record was not yielded");
  if (reader.bad != want.bad) fail("a break of the form judged differently");
  // expand_finish must agree with the model: true only when the output ended between records.
  if (expand_finish(&reader) != want.finished) fail("the end judged differently");
  return 0;
}

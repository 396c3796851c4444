#include "readers/declared.h"

#include "common/text.h"
#include "readers/mime_decode.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace {

bool same_word(const char* p, std::size_t n, const char* word) { return same_nocase(p, n, word, std::strlen(word)); }

bool starts_word(const char* p, std::size_t n, const char* word)
{
  const std::size_t wn = std::strlen(word);
  return n >= wn && same_word(p, wn, word);
}

constexpr char binhex_text_start[] = "(This file must be converted with BinHex";

// ---- parameters of Content-Type and Content-Disposition

std::size_t skip_cfws(const char* p, std::size_t n, std::size_t i)
{
  int depth = 0;
  while (i < n) {
    const char c = p[i];
    if (depth > 0) {
      if (c == '\\') ++i;
      else if (c == '(') ++depth;
      else if (c == ')') --depth;
    } else if (c == '(') {
      depth = 1;
    } else if (!is_blank(c)) {
      break;
    }
    ++i;
  }
  return i;
}

// The next ';' that separates parameters: not one inside a comment or a
// quoted string.
std::size_t next_separator(const char* p, std::size_t n, std::size_t i)
{
  while (i < n && p[i] != ';') {
    if (p[i] == '(') {
      i = skip_cfws(p, n, i);
    } else if (p[i] == '"') {
      ++i;
      while (i < n && p[i] != '"') i += p[i] == '\\' ? 2 : 1;
      ++i;
    } else {
      ++i;
    }
  }
  return i < n ? i : n;
}

} // namespace

void mime_reader::beyond(const char* why)
{
  if (outcome != declared_none) return;
  outcome = declared_beyond;
  beyond_why = why;
}

void mime_reader::report_name(const long_name& name)
{
  if (name.length == 0 || outcome != declared_none) return;
  part_named = true;
  if (sink.name(sink.ctx, name) != 0) outcome = declared_match;
}

namespace {

bool cuts(char c) { return c == '\0' || c == '\r' || c == '\n'; }

} // namespace

void mime_reader::start_name()
{
  long_name_clear(&current, name_trailing::clients);
  cut_view_state = 0;
}

void mime_reader::add_to_current(void* ctx, const char* bytes, std::size_t n)
{
  auto* r = static_cast<mime_reader*>(ctx);
  std::size_t i = 0;
  if (r->cut_view_state == 0) {
    while (i < n && !cuts(bytes[i])) ++i;
    long_name_add(&r->current, std::string_view(bytes, i));
    if (i == n) return;
    r->cut_view = r->current;
    r->cut_view_state = 1;
  }
  for (; i < n; ++i) {
    long_name_add(&r->current, bytes[i]);
    if (r->cut_view_state != 1) continue;
    if (bytes[i] == '\0') r->cut_view_state = 2;
    else if (bytes[i] != '\r' && bytes[i] != '\n') long_name_add(&r->cut_view, bytes[i]);
  }
}

void mime_reader::report_current()
{
  report_name(current);
  if (cut_view_state != 0) report_name(cut_view);
}

void mime_reader::add_to_description(void* ctx, const char* bytes, std::size_t n)
{
  long_name_add(&static_cast<mime_reader*>(ctx)->description, std::string_view(bytes, n));
}

void mime_reader::note_description(const char* p, std::size_t n)
{
  if (hdr.have_description) return;
  hdr.have_description = true;
  std::size_t from = 0;
  while (from < n && is_blank(p[from])) ++from;
  long_name_clear(&description, name_trailing::clients);
  decode_words(&decoder, p + from, n - from, byte_sink{add_to_description, this});
}

void mime_reader::part_end()
{
  if (part_active) {
    part_active = false;
    part_wanted = false;
    in_block = false;
    parts.end(parts.ctx);
  }
  if (!description_due) return;
  description_due = false;
  if (!part_named) report_name(description);
}

void mime_reader::part_begin()
{
  part_active = true;
  part_wanted = true;
  raw_end_len = 0;
  parts.start(parts.ctx);
}

void mime_reader::to_part(void* ctx, const char* bytes, std::size_t n)
{
  auto* r = static_cast<mime_reader*>(ctx);
  if (r->part_wanted && !r->parts.bytes(r->parts.ctx, bytes, n)) r->part_wanted = false;
}

// ---- BinHex 4.0

namespace {

constexpr char binhex_alphabet[] = "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";

int binhex_value(char c)
{
  const void* at = std::memchr(binhex_alphabet, c, sizeof binhex_alphabet - 1);
  return at ? static_cast<int>(static_cast<const char*>(at) - binhex_alphabet) : -1;
}

} // namespace

// The header's fields after the name, counted from the byte after it: a
// version, type, creator and flags, then the data fork's length, the
// resource fork's, the header's CRC; the data fork follows.
constexpr std::size_t binhex_data_length_at = 11;
constexpr std::size_t binhex_data_at = 21;

void mime_reader::binhex_flush()
{
  to_part(this, bh.out.data(), bh.out_len);
  bh.out_len = 0;
}

// One decoded byte; true once the rest is wanted by no one: the name is
// reported, and the data fork is a block of its own for the part sink.
bool mime_reader::binhex_data_byte(layer& l, std::uint8_t b)
{
  const std::size_t at = bh.got++;
  if (at == 0) {
    bh.name_len = b;
    return b == 0 || b > binhex_name_max;
  }
  if (at <= bh.name_len) {
    bh.name[at - 1] = static_cast<char>(b);
    if (at < bh.name_len) return false;
    start_name();
    add_to_current(this, bh.name.data(), bh.name_len);
    report_current();
    return parts.start == nullptr || outcome != declared_none;
  }
  const std::size_t after = at - bh.name_len - 1;
  if (after < binhex_data_length_at) return false;
  if (after < binhex_data_length_at + 4) {
    bh.data_left = bh.data_left << 8 | b;
    return after + 1 == binhex_data_length_at + 4 && bh.data_left == 0;
  }
  if (after < binhex_data_at) return false;
  if (after == binhex_data_at) block_begin(l, block_kind::binhex);
  if (!part_wanted) {
    block_end(l);
    return true;
  }
  bh.out[bh.out_len++] = static_cast<char>(b);
  if (bh.out_len == bh.out.size()) binhex_flush();
  if (--bh.data_left > 0) return false;
  binhex_flush();
  block_end(l);
  return true;
}

bool mime_reader::binhex_byte(layer& l, std::uint8_t b)
{
  if (bh.marker) {
    bh.marker = false;
    if (b == 0) return binhex_data_byte(l, 0x90);
    for (int k = 1; k < b; ++k)
      if (binhex_data_byte(l, bh.previous)) return true;
    return false;
  }
  if (b == 0x90) {
    bh.marker = true;
    return false;
  }
  bh.previous = b;
  return binhex_data_byte(l, b);
}

// The data ended or is no longer wanted: a block open ends, and a text the
// BinHex came in goes on.
void mime_reader::binhex_done(layer& l)
{
  if (l.block == block_kind::binhex) {
    binhex_flush();
    block_end(l);
  }
  l.m = l.binhex_in_text ? mode::text : mode::skip;
}

void mime_reader::binhex_piece(layer& l, const char* p, std::size_t n, bool first)
{
  std::size_t i = 0;
  if (!bh.started) {
    if (!first || n == 0 || p[0] != ':') return;
    bh.started = true;
    i = 1;
  }
  for (; i < n; ++i) {
    const int v = binhex_value(p[i]);
    if (v < 0) {
      if (p[i] != ':') continue;
      binhex_done(l); // the data ended before the name or the data fork did
      return;
    }
    bh.bits = (bh.bits << 6) | static_cast<std::uint32_t>(v);
    bh.count += 6;
    if (bh.count < 8) continue;
    bh.count -= 8;
    if (binhex_byte(l, static_cast<std::uint8_t>(bh.bits >> bh.count))) {
      binhex_done(l);
      return;
    }
  }
  // A piece's bytes go on at its end: the part may end with the line.
  if (l.block == block_kind::binhex) binhex_flush();
}

void mime_reader::plain_name(const char* value, std::size_t n)
{
  start_name();
  decode_words(&decoder, value, n, byte_sink{add_to_current, this});
  report_current();
}

// The bytes of one reading into `joined`: encoded pieces %-decoded, the
// charset taken from before the first one, each piece numbered 0 losing its
// own.
std::size_t mime_reader::join_reading(const piece_list& list, const piece_reading& r, std::string_view* charset)
{
  std::size_t len = 0;
  *charset = {};
  for (std::size_t k = 0; k < r.used; ++k) {
    const piece& pc = list.items[r.at[k]];
    const char* v = field.data() + pc.offset;
    std::size_t vn = pc.len;
    if (pc.encoded && pc.number == 0) {
      const void* q1 = std::memchr(v, '\'', vn);
      if (q1) {
        const std::size_t c_len = static_cast<std::size_t>(static_cast<const char*>(q1) - v);
        const void* q2 = std::memchr(v + c_len + 1, '\'', vn - c_len - 1);
        if (q2) {
          if (k == 0) *charset = std::string_view(v, c_len);
          const std::size_t skip = static_cast<std::size_t>(static_cast<const char*>(q2) - v) + 1;
          v += skip;
          vn -= skip;
        }
      }
    }
    if (pc.encoded) len += percent_decode(v, vn, joined.data() + len);
    else {
      std::memcpy(joined.data() + len, v, vn);
      len += vn;
    }
  }
  return len;
}

// A name of one reading: without a charset, encoded words inside are
// decoded, as clients do.
void mime_reader::report_reading(const piece_list& list, const piece_reading& r)
{
  std::string_view charset;
  const std::size_t len = join_reading(list, r, &charset);
  start_name();
  if (charset.empty()) decode_words(&decoder, joined.data(), len, byte_sink{add_to_current, this});
  else convert_to_utf8(&decoder, charset.data(), charset.size(), joined.data(), len, byte_sink{add_to_current, this});
  report_current();
}

// The name*= form first, else pieces from 0 up to the first gap, the
// first of a duplicated number kept and none accepted after a duplicate or
// a number with a leading zero (Thunderbird).
void mime_reader::read_first_wins(const piece_list& list, piece_reading& r)
{
  r.used = 0;
  for (std::size_t k = 0; k < list.used; ++k) {
    if (list.items[k].single) {
      r.at[r.used++] = static_cast<std::uint16_t>(k);
      return;
    }
  }
  std::size_t highest = 0;
  for (std::size_t k = 0; k < list.used; ++k) {
    const piece& pc = list.items[k];
    if (pc.padded || first_of_number[pc.number] != 0) break;
    first_of_number[pc.number] = static_cast<std::uint16_t>(k + 1);
    if (pc.number > highest) highest = pc.number;
  }
  for (std::size_t n = 0; n <= highest && first_of_number[n] != 0; ++n)
    r.at[r.used++] = static_cast<std::uint16_t>(first_of_number[n] - 1);
  for (std::size_t n = 0; n <= highest; ++n) first_of_number[n] = 0;
}

// Every piece, by number, a duplicated number's pieces in the order of
// their values; name*= beside numbered pieces gives no name (Python's
// compat32 reading).
void mime_reader::read_join_all(const piece_list& list, piece_reading& r) const
{
  r.used = 0;
  bool single = false, numbered = false;
  for (std::size_t k = 0; k < list.used; ++k) {
    (list.items[k].single ? single : numbered) = true;
    r.at[r.used++] = static_cast<std::uint16_t>(k);
  }
  if (single && numbered) {
    r.used = 0;
    return;
  }
  const char* values = field.data();
  std::sort(r.at.begin(), r.at.begin() + static_cast<std::ptrdiff_t>(r.used),
            [&list, values](std::uint16_t a, std::uint16_t b) {
              const piece& pa = list.items[a];
              const piece& pb = list.items[b];
              if (pa.number != pb.number) return pa.number < pb.number;
              const int order =
                  std::string_view(values + pa.offset, pa.len).compare(std::string_view(values + pb.offset, pb.len));
              if (order != 0) return order < 0;
              return !pa.encoded && pb.encoded;
            });
}

// Pieces by number, in the order they came within a number; a plain piece
// 0 followed by another piece 0 stands alone; a plain piece out of step is
// skipped, an encoded one taken all the same (Python's default reading).
void mime_reader::read_in_step(const piece_list& list, piece_reading& r) const
{
  r.used = 0;
  for (std::size_t k = 0; k < list.used; ++k) r.at[r.used++] = static_cast<std::uint16_t>(k);
  std::sort(r.at.begin(), r.at.begin() + static_cast<std::ptrdiff_t>(r.used),
            [&list](std::uint16_t a, std::uint16_t b) {
              const piece& pa = list.items[a];
              const piece& pb = list.items[b];
              return pa.number != pb.number ? pa.number < pb.number : a < b;
            });
  if (r.used > 1 && !list.items[r.at[0]].encoded && list.items[r.at[1]].number == 0) r.used = 1;
  std::size_t kept = 0;
  std::size_t step = 0;
  for (std::size_t k = 0; k < r.used; ++k) {
    const piece& pc = list.items[r.at[k]];
    if (pc.number != step && !pc.encoded) continue;
    ++step;
    r.at[kept++] = r.at[k];
  }
  r.used = kept;
}

namespace {

template <typename Reading>
bool same_reading(const Reading& a, const Reading& b)
{
  return a.used == b.used && std::memcmp(a.at.data(), b.at.data(), a.used * sizeof a.at[0]) == 0;
}

} // namespace

void mime_reader::judge_pieces(const piece_list& list)
{
  if (list.used == 0) return;
  read_first_wins(list, readings[0]);
  read_join_all(list, readings[1]);
  read_in_step(list, readings[2]);
  for (std::size_t k = 0; k < readings.size() && outcome == declared_none; ++k) {
    bool seen = readings[k].used == 0;
    for (std::size_t j = 0; j < k && !seen; ++j) seen = same_reading(readings[j], readings[k]);
    if (!seen) report_reading(list, readings[k]);
  }
}

// A boundary in pieces, joined as Python joins them, when no plain one
// came; a boundary is bytes, so its charset is not applied.
void mime_reader::pieces_boundary(const piece_list& list)
{
  if (list.used == 0 || hdr.boundary_len > 0) return;
  read_in_step(list, readings[0]);
  std::string_view charset;
  const std::size_t len = join_reading(list, readings[0], &charset);
  if (len > declared_boundary_max) {
    beyond(declared_too_long);
    return;
  }
  std::memcpy(pending_boundary.data(), joined.data(), len);
  hdr.boundary_len = len;
}

void mime_reader::on_parameter(const char* attr, std::size_t an, std::size_t value_at, std::size_t vn, bool is_type)
{
  const char* value = field.data() + value_at;
  std::size_t family;
  std::size_t base;
  if (is_type && starts_word(attr, an, "boundary")) {
    family = 2;
    base = 8;
  } else if (starts_word(attr, an, "filename")) {
    // Either parameter in either field: clients differ in which they read.
    family = 1;
    base = 8;
  } else if (starts_word(attr, an, "name")) {
    family = 0;
    base = 4;
  } else {
    return;
  }
  if (family == 2 && an == base) {
    if (hdr.boundary_len > 0) return;
    if (vn > declared_boundary_max) {
      beyond(declared_too_long);
      return;
    }
    std::memcpy(pending_boundary.data(), value, vn);
    hdr.boundary_len = vn;
    return;
  }
  if (an == base) {
    plain_name(value, vn);
    return;
  }
  if (attr[base] != '*') return;
  std::size_t i = base + 1;
  std::size_t number = 0;
  const std::size_t digits_from = i;
  while (i < an && attr[i] >= '0' && attr[i] <= '9') {
    number = number * 10 + static_cast<std::size_t>(attr[i] - '0');
    if (number >= declared_pieces_max) {
      beyond(declared_too_long);
      return;
    }
    ++i;
  }
  const bool single = i == digits_from;
  const bool encoded = single || (i < an && attr[i] == '*');
  if (!single && i + (encoded ? 1 : 0) != an) return;
  if (single && i != an) return;
  piece_list& t = pieces[family];
  if (t.used == t.items.size()) {
    beyond(declared_too_long);
    return;
  }
  t.items[t.used++] = {static_cast<std::uint32_t>(value_at),
                       static_cast<std::uint32_t>(vn),
                       static_cast<std::uint16_t>(number),
                       encoded,
                       single,
                       i - digits_from > 1 && attr[digits_from] == '0'};
}

void mime_reader::note_type(const char* p, std::size_t n)
{
  if (hdr.have_type) return;
  hdr.have_type = true;
  if (starts_word(p, n, "multipart/")) {
    hdr.k = kind::multipart;
    hdr.digest = same_word(p, n, "multipart/digest");
  } else if (starts_word(p, n, "message/") && !same_word(p, n, "message/delivery-status")) {
    hdr.k = kind::message;
  } else {
    hdr.k = kind::leaf;
    hdr.text = starts_word(p, n, "text/");
    hdr.binhex = same_word(p, n, "application/mac-binhex40");
  }
}

void mime_reader::parse_parameters(std::size_t n, bool is_type)
{
  char* p = field.data();
  std::size_t i = skip_cfws(p, n, 0);
  const std::size_t type_from = i;
  while (i < n && p[i] != ';' && p[i] != ',' && p[i] != '=' && !is_blank(p[i]) && p[i] != '(') ++i;
  // A field without its type starts with a parameter (Python); a type
  // ended by a comma is followed by parameters all the same (Thunderbird).
  bool at_parameter = i < n && (p[i] == '=' || p[i] == ',');
  if (i < n && p[i] == '=') i = type_from;
  else if (is_type) note_type(p + type_from, i - type_from);
  if (i < n && p[i] == ',') i = skip_cfws(p, n, i + 1);
  while (i < n && outcome == declared_none) {
    if (!at_parameter) {
      i = next_separator(p, n, i);
      if (i >= n) break;
      i = skip_cfws(p, n, i + 1);
    }
    at_parameter = false;
    const std::size_t attr_from = i;
    while (i < n && p[i] != '=' && p[i] != ';') ++i;
    std::size_t attr_end = i;
    while (attr_end > attr_from && is_blank(p[attr_end - 1])) --attr_end;
    if (i >= n || p[i] != '=') continue;
    i = skip_cfws(p, n, i + 1);
    std::size_t value_at = i;
    std::size_t vn = 0;
    std::size_t whole = 0;
    if (i < n && p[i] == '"') {
      std::size_t used = 0;
      vn = unquote_in_place(p + i, n - i, &used);
      whole = vn;
      i += used;
    } else {
      // A token runs to the ';' (Python keeps all of it, a comment too),
      // and also ends before a comment after a blank (Thunderbird).
      std::size_t cut = 0;
      while (i < n && p[i] != ';') {
        if (cut == 0 && p[i] == '(' && i > value_at && is_blank(p[i - 1])) cut = i;
        ++i;
      }
      std::size_t end = cut != 0 ? cut : i;
      while (end > value_at && is_blank(p[end - 1])) --end;
      vn = end - value_at;
      end = i;
      while (end > value_at && is_blank(p[end - 1])) --end;
      whole = end - value_at;
    }
    const char* attr = p + attr_from;
    const std::size_t an = attr_end - attr_from;
    on_parameter(attr, an, value_at, vn, is_type);
    if (whole != vn && (same_word(attr, an, "name") || same_word(attr, an, "filename")))
      on_parameter(attr, an, value_at, whole, is_type);
  }
  if (outcome == declared_none) pieces_boundary(pieces[2]);
  for (piece_list& t : pieces) {
    if (outcome == declared_none && &t != &pieces[2]) judge_pieces(t);
    t.used = 0;
  }
}

// ---- headers

void mime_reader::header_start(bool default_message)
{
  part_named = false;
  hdr = header_state{};
  hdr.k = default_message ? kind::message : kind::leaf;
  hdr.text = !default_message;
}

void mime_reader::field_append(const char* p, std::size_t n)
{
  if (hdr.field == field_kind::other) return;
  if (n > field.size() - hdr.len) {
    hdr.overflow = true;
    n = field.size() - hdr.len;
  }
  std::memcpy(field.data() + hdr.len, p, n);
  hdr.len += n;
}

void mime_reader::field_finish()
{
  if (!hdr.in_field) return;
  hdr.in_field = false;
  if (hdr.field == field_kind::other) return;
  if (hdr.overflow) {
    beyond(declared_too_long);
    return;
  }
  if (hdr.field == field_kind::name_field) {
    // Thunderbird's names after the parameters: the whole field is one.
    std::size_t from = 0;
    std::size_t to = hdr.len;
    while (from < to && is_blank(field[from])) ++from;
    while (to > from && is_blank(field[to - 1])) --to;
    plain_name(field.data() + from, to - from);
    return;
  }
  if (hdr.field == field_kind::description) {
    note_description(field.data(), hdr.len);
    return;
  }
  if (hdr.field == field_kind::transfer_encoding) {
    if (hdr.have_encoding) return;
    hdr.have_encoding = true;
    const std::size_t from = skip_cfws(field.data(), hdr.len, 0);
    std::size_t to = from;
    while (to < hdr.len && !is_blank(field[to]) && field[to] != ';' && field[to] != '(') ++to;
    if (same_word(field.data() + from, to - from, "base64")) hdr.encoding = transfer::base64;
    else if (same_word(field.data() + from, to - from, "quoted-printable")) hdr.encoding = transfer::quoted_printable;
    return;
  }
  parse_parameters(hdr.len, hdr.field == field_kind::content_type);
}

void mime_reader::push_frame()
{
  if (frame_count == frames.size()) {
    beyond(declared_too_deep);
    return;
  }
  frame& f = frames[frame_count++];
  f.digest = hdr.digest;
  f.boundary_len = hdr.boundary_len;
  std::memcpy(f.boundary.data(), pending_boundary.data(), hdr.boundary_len);
}

// The header of the part or message in layer s has ended: what its body is.
void mime_reader::header_end(std::size_t s)
{
  field_finish();
  if (outcome != declared_none) return;
  layer& l = layers[s];
  l.binhex_in_text = false;
  l.block = block_kind::none;
  kind k = hdr.k;
  if (k == kind::multipart && hdr.boundary_len == 0) k = kind::leaf;
  // A multipart may only be 7bit, 8bit or binary, and clients, ripmime
  // among them, read its body as it stands whatever the header says:
  // decoded, its boundary lines would never match.
  const bool encoded = hdr.encoding != transfer::identity && k != kind::multipart;
  if (k == kind::leaf) {
    description_due = hdr.have_description;
    if (hdr.binhex) bh = binhex_state{};
  }
  const mode leaf_mode = hdr.text ? mode::text : hdr.binhex ? mode::binhex : mode::skip;
  // Every leaf is a part to the sink, so that a part's number is its place
  // in the message; the bytes of an unencoded text body, which the reader
  // already reads for names, do not go to it.
  const bool to_parts = k == kind::leaf && parts.start != nullptr && (encoded || leaf_mode == mode::skip);
  if (k == kind::leaf && parts.start != nullptr) part_begin();
  if (k == kind::leaf && !encoded) {
    l.m = to_parts ? mode::raw : leaf_mode;
    return;
  }
  if (k == kind::leaf && leaf_mode == mode::skip) {
    // An encoded binary body: no names in it, but its content for the
    // part sink.
    l.m = to_parts ? mode::decode : mode::skip;
    l.inner_encoding = hdr.encoding;
    base64_reset(&l.b64);
    qp_reset(&l.qp);
    return;
  }
  if (encoded) {
    // An encoded container, or encoded text that may hold uuencode lines:
    // its decoded bytes are a layer of their own.
    if (layer_count == layers.size()) {
      beyond(declared_too_deep);
      return;
    }
    l.m = mode::inner;
    l.inner_encoding = hdr.encoding;
    l.leaf_part = to_parts;
    base64_reset(&l.b64);
    qp_reset(&l.qp);
    start_layer(k == kind::multipart ? mode::skip : k == kind::message ? mode::header : leaf_mode);
    if (k == kind::leaf) return;
  } else {
    l.m = k == kind::multipart ? mode::skip : mode::header;
  }
  if (k == kind::multipart) push_frame();
  else header_start(false);
}

// Whether a line is a delimiter of the multipart whose header is being
// read: "--", its boundary, then "--" or blanks.
bool mime_reader::own_boundary(const char* p, std::size_t n) const
{
  const std::size_t b = hdr.boundary_len;
  if (hdr.k != kind::multipart || b == 0 || n < b + 2 || p[0] != '-' || p[1] != '-') return false;
  if (std::memcmp(p + 2, pending_boundary.data(), b) != 0) return false;
  std::size_t i = b + 2;
  if (i + 2 <= n && p[i] == '-' && p[i + 1] == '-') i += 2;
  while (i < n && is_blank(p[i])) ++i;
  return i == n;
}

void mime_reader::header_piece(std::size_t s, const char* p, std::size_t n, bool first, bool last)
{
  if (!first) {
    if (hdr.in_field) field_append(p, n);
    else if (hdr.stray_line && hdr.k == kind::leaf && hdr.text) text_piece(layers[s], p, n, first, last);
    return;
  }
  hdr.stray_line = false;
  if (n == 0 && last) {
    header_end(s);
    return;
  }
  if (p[0] == ' ' || p[0] == '\t') {
    if (hdr.in_field) field_append(p, n); // unfolding: the line break goes, the blank stays
    return;
  }
  field_finish();
  if (outcome != declared_none) return;
  if (hdr.past_stray && last && own_boundary(p, n)) {
    // Where the body started at a stray line, this delimiter opens the
    // first part; its header's fields are read as that part's.
    header_end(s);
    if (outcome == declared_none) on_piece(s, p, n, first, last);
    return;
  }
  const void* colon = std::memchr(p, ':', n);
  std::size_t name_len = colon ? static_cast<std::size_t>(static_cast<const char*>(colon) - p) : 0;
  while (name_len > 0 && is_blank(p[name_len - 1])) --name_len;
  bool valid = name_len > 0;
  for (std::size_t i = 0; valid && i < name_len; ++i) valid = p[i] > ' ' && p[i] < 127;
  if (!valid) {
    // No field: Python's body starts here, Thunderbird reads on past it,
    // as mbox readers do past a "From " line. The header goes on, so that
    // every field either reading sees is read, and the line is also read
    // as the first of a text body.
    hdr.past_stray = true;
    hdr.stray_line = true;
    if (hdr.k == kind::leaf && hdr.text) text_piece(layers[s], p, n, first, last);
    return;
  }
  hdr.in_field = true;
  hdr.overflow = false;
  hdr.len = 0;
  hdr.field = same_word(p, name_len, "content-type")                ? field_kind::content_type
              : same_word(p, name_len, "content-disposition")       ? field_kind::content_disposition
              : same_word(p, name_len, "content-transfer-encoding") ? field_kind::transfer_encoding
              : same_word(p, name_len, "content-description")       ? field_kind::description
              : same_word(p, name_len, "content-name") || same_word(p, name_len, "x-sun-data-name")
                  ? field_kind::name_field
                  : field_kind::other;
  const std::size_t value_from = static_cast<std::size_t>(static_cast<const char*>(colon) - p) + 1;
  field_append(p + value_from, n - value_from);
}

// ---- bodies

// A line that names a file in a text body: uuencode's "begin 644 name",
// and yEnc's "=ybegin ... name=", whose name runs to the line's end. A
// name longer than a piece goes on in the next ones.
void mime_reader::text_piece(layer& l, const char* p, std::size_t n, bool first, bool last)
{
  // The begin line's name may go on in more pieces; the block's data
  // starts on the next line.
  if (l.block != block_kind::none && !l.in_uu_name && block_piece(l, p, n, first)) return;
  if (first) {
    l.in_uu_name = false;
    std::size_t from = n;
    if (n > 6 && std::memcmp(p, "begin ", 6) == 0) {
      std::size_t i = 6;
      while (i < n && p[i] >= '0' && p[i] <= '7') ++i;
      if (i > 6 && i < n && p[i] == ' ' && i + 1 < n) from = i + 1;
    } else if (n > 8 && std::memcmp(p, "=ybegin ", 8) == 0) {
      for (std::size_t i = 7; i + 6 <= n && from == n; ++i)
        if (is_blank(p[i]) && std::memcmp(p + i + 1, "name=", 5) == 0) from = i + 6;
    } else if (l.m == mode::text && starts_word(p, n, binhex_text_start)) {
      // BinHex in a text body, which Thunderbird shows as an attachment
      // from this line on: its data follows, the name first.
      l.m = mode::binhex;
      l.binhex_in_text = true;
      bh = binhex_state{};
      return;
    }
    if (from == n) return;
    l.in_uu_name = true;
    l.yenc = p[0] == '=';
    if (l.m == mode::text && parts.start != nullptr) block_begin(l, l.yenc ? block_kind::yenc : block_kind::uuencode);
    long_name_clear(&l.uu, name_trailing::clients);
    p += from;
    n -= from;
  } else if (!l.in_uu_name) {
    return;
  }
  if (last && l.yenc)
    while (n > 0 && is_blank(p[n - 1])) --n;
  long_name_add(&l.uu, std::string_view(p, n));
  if (last && l.in_uu_name) {
    l.in_uu_name = false;
    report_name(l.uu);
  }
}

// A block's data is a part of its own: the text's part, whose bytes the
// layer below may be handing on, ends first.
void mime_reader::block_begin(layer& l, block_kind k)
{
  if (part_active) {
    part_active = false;
    parts.end(parts.ctx);
  }
  part_begin();
  in_block = true;
  l.block = k;
  l.yenc_escape = false;
}

void mime_reader::block_end(layer& l)
{
  l.block = block_kind::none;
  in_block = false;
  // A boundary may have ended the block's part already.
  if (!part_active) return;
  part_active = false;
  part_wanted = false;
  parts.end(parts.ctx);
}

// A line of a block: its data decoded for the part sink. False when the
// line is no part of the block, which then ended, and is read as text.
bool mime_reader::block_piece(layer& l, const char* p, std::size_t n, bool first)
{
  std::array<char, declared_line_max> out;
  std::size_t got = 0;
  if (l.block == block_kind::uuencode) {
    // A line longer than uuencode writes goes on in pieces of no meaning.
    if (!first) return true;
    if (n >= 3 && std::memcmp(p, "end", 3) == 0) {
      block_end(l);
      return true;
    }
    if (n == 0) return true;
    // Each line starts with its count of bytes, then four characters for
    // three bytes, each character 32 above its six bits (or '`' for 0).
    const std::size_t count = static_cast<std::size_t>((p[0] - 32) & 63);
    for (std::size_t i = 1; i < n && got < count; i += 4) {
      std::uint32_t bits = 0;
      for (std::size_t k = 0; k < 4; ++k)
        bits = bits << 6 | static_cast<std::uint32_t>((i + k < n ? p[i + k] - 32 : 0) & 63);
      for (int k = 2; k >= 0 && got < count; --k) out[got++] = static_cast<char>(bits >> (8 * k));
    }
  } else {
    if (first) {
      l.yenc_escape = false;
      if (n >= 5 && std::memcmp(p, "=yend", 5) == 0) {
        block_end(l);
        return true;
      }
      if (n >= 6 && std::memcmp(p, "=ypart", 6) == 0) return true;
    }
    // Each byte 42 above its value, or '=' and 106 above it.
    for (std::size_t i = 0; i < n; ++i) {
      const auto c = static_cast<std::uint8_t>(p[i]);
      if (l.yenc_escape) {
        out[got++] = static_cast<char>(c - 106);
        l.yenc_escape = false;
      } else if (c == '=') {
        l.yenc_escape = true;
      } else {
        out[got++] = static_cast<char>(c - 42);
      }
    }
  }
  to_part(this, out.data(), got);
  return true;
}

struct mime_reader::layer_ref {
  mime_reader* reader;
  std::size_t s;
};

void mime_reader::to_layer_above(void* ctx, const char* bytes, std::size_t n)
{
  const auto* ref = static_cast<const layer_ref*>(ctx);
  ref->reader->feed_layer(ref->s, bytes, n);
}

// An encoded text leaf's decoded bytes go both to the layer that reads
// them for names and to the part sink.
void mime_reader::to_layer_and_part(void* ctx, const char* bytes, std::size_t n)
{
  mime_reader* r = static_cast<const layer_ref*>(ctx)->reader;
  // A line at a time: once a block's begin line is read, the part is the
  // block's, and the text's own part has ended with that line.
  while (n > 0) {
    std::size_t line = 0;
    while (line < n && bytes[line] != '\n' && bytes[line] != '\r') ++line;
    line += line < n ? 1 : 0;
    if (!r->in_block) to_part(r, bytes, line);
    to_layer_above(ctx, bytes, line);
    bytes += line;
    n -= line;
  }
}

void mime_reader::decode_piece(layer& l, const char* p, std::size_t n, bool last, const byte_sink& out)
{
  if (l.inner_encoding == transfer::base64) {
    base64_feed(&l.b64, p, n, out);
    return;
  }
  qp_feed(&l.qp, p, n, out);
  if (last && outcome == declared_none) qp_line_end(&l.qp, out);
}

void mime_reader::inner_piece(std::size_t s, const char* p, std::size_t n, bool last)
{
  layer& l = layers[s];
  layer_ref next{this, s + 1};
  decode_piece(l, p, n, last, byte_sink{l.leaf_part && part_wanted ? to_layer_and_part : to_layer_above, &next});
}

// A line of an unencoded leaf: its end goes on only once more of the part
// follows, as the last one belongs to the boundary after it.
void mime_reader::raw_piece(layer& l, const char* p, std::size_t n, bool last)
{
  if (raw_end_len > 0) {
    to_part(this, raw_end.data(), raw_end_len);
    raw_end_len = 0;
  }
  to_part(this, p, n);
  if (last) {
    raw_end[0] = l.after_cr ? '\r' : '\n';
    raw_end_len = 1;
  }
}

// Layer s's multiparts are the frames from its base to the next layer's:
// a boundary of a layer above is encoded data down here.
std::size_t mime_reader::frames_top(std::size_t s) const
{
  return layer_count > s + 1 ? layers[s + 1].frame_base : frame_count;
}

// A boundary line of one of layer s's multiparts: the parts inside it end.
bool mime_reader::boundary_line(std::size_t s, const char* p, std::size_t n)
{
  while (n > 0 && is_blank(p[n - 1])) --n;
  // The innermost multipart first: an outer boundary ends the inner ones.
  std::size_t k = frames_top(s);
  bool found = false;
  bool closing = false;
  while (!found && k > layers[s].frame_base) {
    const frame& f = frames[--k];
    if (n != f.boundary_len + 2 && n != f.boundary_len + 4) continue;
    if (std::memcmp(p + 2, f.boundary.data(), f.boundary_len) != 0) continue;
    closing = n == f.boundary_len + 4;
    found = !closing || (p[n - 2] == '-' && p[n - 1] == '-');
  }
  if (!found) return false;
  layer& l = layers[s];
  if (layer_count > s + 1) end_layer(s + 1);
  if (l.m == mode::header) field_finish();
  part_end();
  if (outcome != declared_none) return true;
  frame_count = closing ? k : k + 1;
  l.m = closing ? mode::skip : mode::header;
  l.block = block_kind::none;
  if (!closing) header_start(frames[k].digest);
  return true;
}

void mime_reader::on_piece(std::size_t s, const char* p, std::size_t n, bool first, bool last)
{
  if (first && last && n >= 2 && p[0] == '-' && p[1] == '-' && boundary_line(s, p, n)) return;
  layer& l = layers[s];
  switch (l.m) {
  case mode::header: header_piece(s, p, n, first, last); break;
  case mode::skip: break;
  case mode::text: text_piece(l, p, n, first, last); break;
  case mode::binhex: binhex_piece(l, p, n, first); break;
  case mode::inner: inner_piece(s, p, n, last); break;
  case mode::decode: decode_piece(l, p, n, last, byte_sink{to_part, this}); break;
  case mode::raw: raw_piece(l, p, n, last); break;
  }
  // A part the sink wants no more of is a body without names.
  if ((l.m == mode::decode || l.m == mode::raw) && !part_wanted) l.m = mode::skip;
}

// Whether a full line buffer could still turn out to be a boundary line of
// layer s: a boundary, then only blanks.
bool mime_reader::may_be_boundary(std::size_t s) const
{
  const layer& l = layers[s];
  if (l.len < 2 || l.line[0] != '-' || l.line[1] != '-') return false;
  for (std::size_t k = l.frame_base; k < frames_top(s); ++k) {
    const frame& f = frames[k];
    if (2 + f.boundary_len > l.len || std::memcmp(l.line.data() + 2, f.boundary.data(), f.boundary_len) != 0) continue;
    std::size_t i = 2 + f.boundary_len;
    if (i + 2 <= l.len && l.line[i] == '-' && l.line[i + 1] == '-') i += 2;
    while (i < l.len && is_blank(l.line[i])) ++i;
    if (i == l.len) return true;
  }
  return false;
}

void mime_reader::deliver(std::size_t s, bool last)
{
  layer& l = layers[s];
  std::size_t n = l.len;
  if (last && n > 0 && l.line[n - 1] == '\r') --n;
  const bool first = !l.continuing;
  l.continuing = !last;
  l.len = 0;
  on_piece(s, l.line.data(), n, first, last);
}

// Where the line at p ends: its LF, or a CR, which Python and Thunderbird
// both take as a line's end when no LF follows it; null when it goes on.
static const char* line_end(const char* p, std::size_t n)
{
  const char* nl = static_cast<const char*>(std::memchr(p, '\n', n));
  const char* cr = static_cast<const char*>(std::memchr(p, '\r', nl ? static_cast<std::size_t>(nl - p) : n));
  return cr ? cr : nl;
}

void mime_reader::feed_layer(std::size_t s, const char* p, std::size_t n)
{
  while (n > 0 && outcome == declared_none && s < layer_count) {
    layer& l = layers[s];
    if (l.after_cr) {
      l.after_cr = false;
      if (p[0] == '\n') {
        if (l.m == mode::raw && raw_end_len == 1) raw_end[raw_end_len++] = '\n';
        ++p;
        --n;
        continue;
      }
    }
    const char* nl = line_end(p, n);
    std::size_t take = nl ? static_cast<std::size_t>(nl - p) : n;
    // Most of a message is the body of a part whose lines count only when
    // they are boundaries, which begin with "--": any other line is passed
    // over without being gathered. Its rest, should it come in a later
    // block, is a continuation, which a skipped body ignores too.
    if (l.m == mode::skip && !l.holding && l.len == 0 && !l.continuing && take > 0 && p[0] != '-') {
      if (nl) {
        l.after_cr = *nl == '\r';
        p += take + 1;
        n -= take + 1;
      } else {
        l.continuing = true;
        p += take;
        n -= take;
      }
      continue;
    }
    if (l.holding) {
      std::size_t i = 0;
      while (i < take && is_blank(p[i])) ++i;
      if (i < take) {
        l.holding = false;
        p += i;
        n -= i;
        deliver(s, false);
        continue;
      }
      p += take;
      n -= take;
      if (nl) {
        l.holding = false;
        l.after_cr = *nl == '\r';
        ++p;
        --n;
        deliver(s, true);
      }
      continue;
    }
    const std::size_t room = l.line.size() - l.len;
    const std::size_t copy = take < room ? take : room;
    std::memcpy(l.line.data() + l.len, p, copy);
    l.len += copy;
    p += copy;
    n -= copy;
    take -= copy;
    if (l.len == l.line.size() && (take > 0 || !nl)) {
      if (!l.continuing && may_be_boundary(s)) l.holding = true;
      else deliver(s, false);
      continue;
    }
    if (nl && take == 0) {
      l.after_cr = *nl == '\r';
      ++p;
      --n;
      deliver(s, true);
    }
  }
}

void mime_reader::start_layer(mode m)
{
  layer& l = layers[layer_count];
  l.binhex_in_text = false;
  l.block = block_kind::none;
  l.len = 0;
  l.continuing = false;
  l.after_cr = false;
  l.holding = false;
  l.in_uu_name = false;
  l.leaf_part = false;
  l.m = m;
  l.frame_base = frame_count;
  ++layer_count;
}

// Layer s ends (its bytes are all read): its last line, then the layers
// above it, which it fed.
void mime_reader::end_layer(std::size_t s)
{
  layer& l = layers[s];
  if (l.len > 0 || l.continuing || l.holding) {
    l.holding = false;
    deliver(s, true);
  }
  if (outcome != declared_none) return;
  if (layer_count > s + 1) end_layer(s + 1);
  if (layers[s].m == mode::header) field_finish();
  part_end();
  frame_count = layers[s].frame_base;
  layer_count = s;
}

void mime_reader::begin(const name_sink& to, const part_sink* decoded)
{
  sink = to;
  parts = decoded != nullptr ? *decoded : part_sink{};
  part_active = false;
  part_wanted = false;
  in_block = false;
  raw_end_len = 0;
  outcome = declared_none;
  beyond_why = nullptr;
  frame_count = 0;
  layer_count = 0;
  description_due = false;
  start_layer(mode::header);
  header_start(false);
}

int mime_reader::feed(const char* bytes, std::size_t n)
{
  if (outcome == declared_none && layer_count > 0) feed_layer(0, bytes, n);
  return outcome;
}

int mime_reader::end()
{
  if (outcome == declared_none && layer_count > 0) end_layer(0);
  layer_count = 0;
  return outcome;
}

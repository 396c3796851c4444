#include "readers/pkcs7.h"

#include <array>
#include <cstring>

namespace {

// 1.2.840.113549.1.7.2 and 1.2.840.113549.1.7.1, as encoded.
constexpr unsigned char oid_signed_data[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x02};
constexpr unsigned char oid_data[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x01};
constexpr std::size_t oid_len = sizeof oid_signed_data;

// Identifier octets of the elements on the path.
constexpr unsigned char id_integer = 0x02;
constexpr unsigned char id_octets = 0x04;
constexpr unsigned char id_oid = 0x06;
constexpr unsigned char id_sequence = 0x30;
constexpr unsigned char id_set = 0x31;
constexpr unsigned char id_octets_pieces = 0x24; // constructed OCTET STRING
constexpr unsigned char id_explicit_0 = 0xa0;    // [0], constructed
constexpr unsigned char constructed = 0x20;
constexpr unsigned char tag_number_mask = 0x1f;

// A header: the identifier (a tag number past 30 takes up to four more
// bytes) and the length (its count byte and up to eight bytes).
constexpr std::size_t tag_bytes_max = 5;
constexpr std::size_t length_bytes_max = 8;
constexpr std::size_t header_max = tag_bytes_max + 1 + length_bytes_max;

struct element {
  unsigned char id; // the first identifier octet
  std::uint64_t content;
  std::uint64_t len; // when definite
  bool indefinite;
  bool end_of_contents;
};

// An open constructed element: where its content ends, or for an
// indefinite one the end of the nearest definite one around it (the file's
// at the top), which nothing in it may pass.
struct frame {
  std::uint64_t end;
  bool indefinite;
};

enum class step { child, ended, damaged, failed };

frame frame_of(const element& e, const frame& around)
{
  if (e.indefinite) return {around.end, true};
  return {e.content + e.len, false};
}

// The header at at, which must lie with its content before end.
step read_header(dir_window* w, std::uint64_t at, std::uint64_t end, element* e)
{
  if (at > end || end - at < 2) return step::damaged;
  const std::uint64_t room = end - at;
  const std::size_t n = room < header_max ? static_cast<std::size_t>(room) : header_max;
  const unsigned char* p = nullptr;
  const int got = dir_window_get(w, at, n, &p);
  if (got == -1) return step::failed;
  if (got == 0) return step::damaged; // the file is shorter than it was said to be
  e->id = p[0];
  std::size_t k = 1;
  if ((p[0] & tag_number_mask) == tag_number_mask) {
    while (k < n && k < tag_bytes_max && (p[k] & 0x80) != 0) ++k;
    if (k == n || (p[k] & 0x80) != 0) return step::damaged;
    ++k;
  }
  if (k == n) return step::damaged;
  const unsigned char count = p[k++];
  e->indefinite = count == 0x80;
  e->len = 0;
  if (count < 0x80) {
    e->len = count;
  } else if (!e->indefinite) {
    const std::size_t bytes = count & 0x7f;
    if (bytes > length_bytes_max || bytes > n - k) return step::damaged;
    for (std::size_t b = 0; b < bytes; ++b) e->len = e->len << 8 | p[k++];
  }
  e->content = at + k;
  e->end_of_contents = e->id == 0 && k == 2 && count == 0;
  // Only a constructed element may leave its length open.
  if (e->indefinite && (e->id & constructed) == 0) return step::damaged;
  if (e->len > end - e->content) return step::damaged;
  return step::child;
}

// The next element of f from *at on, *at then its start: ended when f
// ends there (an indefinite one's end-of-contents is passed).
step next_child(dir_window* w, const frame& f, std::uint64_t* at, element* e)
{
  if (!f.indefinite && *at == f.end) return step::ended;
  const step s = read_header(w, *at, f.end, e);
  if (s != step::child) return s;
  if (!e->end_of_contents) return step::child;
  if (!f.indefinite) return step::damaged;
  *at += 2;
  return step::ended;
}

// Past e, an element of around: a definite one at once, an indefinite one
// by its headers down to the end-of-contents that closes it.
step skip(dir_window* w, const element& e, const frame& around, std::uint64_t* at)
{
  if (!e.indefinite) {
    *at = e.content + e.len;
    return step::child;
  }
  int open = 1;
  std::uint64_t pos = e.content;
  while (open > 0) {
    element c{};
    const step s = read_header(w, pos, around.end, &c);
    if (s != step::child) return s;
    if (c.end_of_contents) {
      --open;
      pos += 2;
    } else if (c.indefinite) {
      if (open == pkcs7_depth_max) return step::damaged;
      ++open;
      pos = c.content;
    } else {
      pos = c.content + c.len;
    }
  }
  *at = pos;
  return step::child;
}

// Whether e is a definite object identifier with the value oid.
step is_oid(dir_window* w, const element& e, const unsigned char* oid, bool* same)
{
  *same = false;
  if (e.id != id_oid || e.len != oid_len) return step::child;
  const unsigned char* p = nullptr;
  const int got = dir_window_get(w, e.content, oid_len, &p);
  if (got == -1) return step::failed;
  if (got == 1) *same = std::memcmp(p, oid, oid_len) == 0;
  return step::child;
}

struct walk {
  dir_window w;
  std::uint64_t at;
};

// The next element of f, which must carry the identifier id.
step expect(walk* k, const frame& f, unsigned char id, element* e)
{
  const step s = next_child(&k->w, f, &k->at, e);
  if (s == step::ended || (s == step::child && e->id != id)) return step::damaged;
  return s;
}

// Yields the pieces of the OCTET STRING os, an element of around.
step yield_octets(walk* k, const element& os, const frame& around, const pkcs7_sink& sink)
{
  if (os.id == id_octets) {
    if (os.len > 0 && sink.yield(sink.context, os.content, os.len) == -1) return step::failed;
    return step::child;
  }
  if (os.id != id_octets_pieces) return step::damaged;
  std::array<frame, pkcs7_depth_max> open;
  std::size_t n = 0;
  open[n++] = frame_of(os, around);
  k->at = os.content;
  while (n > 0) {
    element piece{};
    const step s = next_child(&k->w, open[n - 1], &k->at, &piece);
    if (s == step::ended) {
      --n;
      continue;
    }
    if (s != step::child) return s;
    if (piece.id == id_octets) {
      if (piece.len > 0 && sink.yield(sink.context, piece.content, piece.len) == -1) return step::failed;
      k->at = piece.content + piece.len;
    } else if (piece.id == id_octets_pieces) {
      if (n == open.size()) return step::damaged;
      open[n] = frame_of(piece, open[n - 1]);
      ++n;
      k->at = piece.content;
    } else {
      return step::damaged;
    }
  }
  return step::child;
}

// Everything after signedData's identifier, down to the entity: [0],
// SignedData, its version and digest algorithms passed, encapContentInfo,
// its type, its content. Sets *found only for an entity; ended when there
// is no content of type data.
step read_signed_data(walk* k, const frame& info, const pkcs7_sink& sink, pkcs7_found* found)
{
  element e{};
  step s = expect(k, info, id_explicit_0, &e);
  if (s != step::child) return s;
  const frame explicit_0 = frame_of(e, info);
  k->at = e.content;
  if ((s = expect(k, explicit_0, id_sequence, &e)) != step::child) return s;
  const frame signed_data = frame_of(e, explicit_0);
  k->at = e.content;
  if ((s = expect(k, signed_data, id_integer, &e)) != step::child) return s;
  if ((s = skip(&k->w, e, signed_data, &k->at)) != step::child) return s;
  if ((s = expect(k, signed_data, id_set, &e)) != step::child) return s;
  if ((s = skip(&k->w, e, signed_data, &k->at)) != step::child) return s;
  if ((s = expect(k, signed_data, id_sequence, &e)) != step::child) return s;
  const frame encap = frame_of(e, signed_data);
  k->at = e.content;
  if ((s = next_child(&k->w, encap, &k->at, &e)) != step::child) return s == step::ended ? step::damaged : s;
  bool data = false;
  if ((s = is_oid(&k->w, e, oid_data, &data)) != step::child) return s;
  if (e.id != id_oid) return step::damaged;
  if (!data) return step::ended; // another content type: not a MIME entity
  k->at = e.content + e.len;
  s = next_child(&k->w, encap, &k->at, &e);
  if (s != step::child) return s; // ended: detached, nothing inside
  if (e.id != id_explicit_0) return step::damaged;
  const frame content = frame_of(e, encap);
  k->at = e.content;
  if ((s = next_child(&k->w, content, &k->at, &e)) != step::child) return s == step::ended ? step::damaged : s;
  if ((s = yield_octets(k, e, content, sink)) != step::child) return s;
  *found = pkcs7_found::entity;
  return step::child;
}

} // namespace

bool pkcs7_signed_start(const unsigned char* head, std::size_t head_len)
{
  if (head_len < 2 || head[0] != id_sequence) return false;
  std::size_t k = 2;
  if (head[1] > 0x80) k += head[1] & 0x7f;
  if (head[1] > 0x80 + length_bytes_max) return false;
  return head_len >= k + 2 + oid_len && head[k] == id_oid && head[k + 1] == oid_len &&
         std::memcmp(head + k + 2, oid_signed_data, oid_len) == 0;
}

int pkcs7_signed_content(const dir_file& file, const pkcs7_sink& sink, pkcs7_found* found)
{
  *found = pkcs7_found::none;
  walk k{};
  dir_window_start(&k.w, file);
  // Its start tells signed data from any other file; from there on,
  // whatever is wrong (the first length included) is damage.
  const std::size_t head_len = file.size < pkcs7_head_bytes ? static_cast<std::size_t>(file.size) : pkcs7_head_bytes;
  const unsigned char* head = nullptr;
  const int got = dir_window_get(&k.w, 0, head_len, &head);
  if (got == -1) return -1;
  if (got == 0 || !pkcs7_signed_start(head, head_len)) return 0;
  *found = pkcs7_found::damaged;
  const frame whole{file.size, false};
  element info{};
  step s = read_header(&k.w, 0, file.size, &info);
  if (s == step::child) {
    const frame content_info = frame_of(info, whole);
    k.at = info.content + 2 + oid_len;
    s = read_signed_data(&k, content_info, sink, found);
  }
  if (s == step::failed) return -1;
  if (s == step::ended) *found = pkcs7_found::none;
  return 0;
}

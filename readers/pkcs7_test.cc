/*
 * Checks pkcs7_signed_content against files built by hand. Small helpers write BER headers,
 * definite or indefinite, and assemble ContentInfo, SignedData and the encapsulated content around
 * an entity. Each file goes into a memory_file, and the sink reads every yielded range back from
 * the same descriptor, so the gathered bytes equal the entity only when the offsets are right. Row
 * tables cover the encodings that must yield the entity, the files that give none or damaged, the
 * start check and a failing sink.
 */
#include "readers/pkcs7.h"

#include "readers/dir_read_test.h"

#include <gtest/gtest.h>

#include <string>

using namespace dir_test;

namespace {

// Short form below 0x80. Otherwise a count byte 0x80|n is followed by the big-endian bytes with no
// leading zeros: 70000 (0x011170) becomes 83 01 11 70, the three-byte length the big rows rely on.
std::string der_length(std::size_t n)
{
  if (n < 0x80) return std::string(1, static_cast<char>(n));
  std::string bytes;
  // Each pass puts the lowest remaining byte in front, so the most significant byte ends up first.
  // n is at least 0x80 here, so the loop runs at least once.
  for (std::size_t v = n; v > 0; v >>= 8) bytes.insert(bytes.begin(), static_cast<char>(v & 0xff));
  return static_cast<char>(0x80 | bytes.size()) + bytes;
}

std::string tlv(unsigned char id, const std::string& content)
{
  return static_cast<char>(id) + der_length(content.size()) + content;
}

// The same with an indefinite length and its end-of-contents.
std::string indefinite(unsigned char id, const std::string& content)
{
  // The 0x80 count leaves the length open, and two zero bytes close it, as the reader's
  // end_of_contents test expects. This suits constructed identifiers only; the reader treats an
  // open primitive as damaged.
  return std::string(1, static_cast<char>(id)) + '\x80' + content + std::string(2, '\0');
}

// The first two carry the same bytes as the reader's signedData and data identifiers. The others
// serve here only as identifiers that are neither.
const std::string oid_signed = tlv(0x06, "\x2a\x86\x48\x86\xf7\x0d\x01\x07\x02");
const std::string oid_data = tlv(0x06, "\x2a\x86\x48\x86\xf7\x0d\x01\x07\x01");
const std::string oid_enveloped = tlv(0x06, "\x2a\x86\x48\x86\xf7\x0d\x01\x07\x03");
const std::string oid_sha256 = tlv(0x06, "\x60\x86\x48\x01\x65\x03\x04\x02\x01");
const std::string version = tlv(0x02, "\x01");
const std::string algorithms = tlv(0x31, tlv(0x30, oid_sha256 + tlv(0x05, "")));
// Stands in for certificates and signer infos, which are never read.
const std::string after_content = tlv(0xa0, tlv(0x30, "certificate")) + tlv(0x31, tlv(0x30, "signer"));

// ContentInfo { signedData, [0] SignedData { version, algorithms, encap, rest } }.
std::string signed_data(const std::string& encap, const std::string& rest = after_content)
{
  // The order follows read_signed_data: INTEGER, SET, then the encapsulated SEQUENCE. Whatever
  // rest holds lies after the content and is never read.
  return tlv(0x30, oid_signed + tlv(0xa0, tlv(0x30, version + algorithms + encap + rest)));
}

// octets must be whole elements. An empty string leaves the [0] empty, which the reader reports as
// damaged.
std::string encap_data(const std::string& octets) { return tlv(0x30, oid_data + tlv(0xa0, octets)); }

// All of it with indefinite lengths, the entity cut into pieces of n
// bytes in a constructed OCTET STRING, as a streaming writer puts it.
std::string streamed(const std::string& entity, std::size_t n)
{
  std::string pieces;
  // The last piece may be shorter. The 35-byte entity in pieces of 7 makes five pieces, and 70000
  // bytes in pieces of 1000 make seventy.
  for (std::size_t at = 0; at < entity.size(); at += n) pieces += tlv(0x04, entity.substr(at, n));
  const std::string encap = indefinite(0x30, oid_data + indefinite(0xa0, indefinite(0x24, pieces)));
  // The algorithm SEQUENCE holds only an identifier and the signer infos SET is empty, which does
  // no harm because nothing after the content is read.
  const std::string sd = indefinite(0x30, version + indefinite(0x31, indefinite(0x30, oid_sha256)) + encap +
                                              indefinite(0xa0, tlv(0x30, "certificate")) + tlv(0x31, ""));
  return indefinite(0x30, oid_signed + indefinite(0xa0, sd));
}

struct read_result {
  int status;
  pkcs7_found found;
  std::string entity;
};

struct gathered {
  int fd;
  std::string bytes;
};

// A short or failed pread returns -1, which the reader passes on as its own -1.
int gather(void* context, std::uint64_t at, std::uint64_t len)
{
  auto* g = static_cast<gathered*>(context);
  std::string piece(len, '\0');
  if (pread(g->fd, piece.data(), len, static_cast<off_t>(at)) != static_cast<ssize_t>(len)) return -1;
  g->bytes += piece;
  return 0;
}

read_result read(const std::string& bytes)
{
  memory_file f(bytes);
  gathered g{f.fd, ""};
  read_result r{};
  r.status = pkcs7_signed_content({f.fd, 0, bytes.size()}, {gather, &g}, &r.found);
  r.entity = g.bytes;
  return r;
}

const std::string entity = "Content-Type: text/plain\r\n\r\nhello\r\n";

TEST(pkcs7, yields_the_entity_of_every_encoding)
{
  const std::string big(70000, 'x');
  // A five-byte piece is wrapped in twenty constructed OCTET STRINGs, and one more wraps that and
  // the rest of the entity. That makes twenty-one open frames in yield_octets, under
  // pkcs7_depth_max.
  std::string nested = tlv(0x04, entity.substr(0, 5));
  for (int k = 0; k < 20; ++k) nested = tlv(0x24, nested);
  nested = tlv(0x24, nested + tlv(0x04, entity.substr(5)));
  struct row {
    const char* name;
    std::string bytes;
    std::string expected;
  } rows[] = {
      {"der", signed_data(encap_data(tlv(0x04, entity))), entity},
      {"der, three-byte lengths", signed_data(encap_data(tlv(0x04, big))), big},
      {"indefinite lengths, pieces", streamed(entity, 7), entity},
      {"indefinite lengths, one piece", streamed(big, 1000), big},
      {"pieces nested twenty deep", signed_data(encap_data(nested)), entity},
      {"nothing after the content", signed_data(encap_data(tlv(0x04, entity)), ""), entity},
      {"an eight-byte length of few bytes", signed_data(encap_data("\x04\x88" + be(entity.size(), 8) + entity)),
       entity},
      {"empty pieces", signed_data(encap_data(tlv(0x24, tlv(0x04, "") + tlv(0x04, entity)))), entity},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // The whole file is passed. The start check needs only the two-byte header, the identifier's
    // tag and length, and its nine bytes: 13 in all.
    EXPECT_TRUE(pkcs7_signed_start(reinterpret_cast<const unsigned char*>(r.bytes.data()), r.bytes.size()));
    const read_result got = read(r.bytes);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.found, pkcs7_found::entity);
    EXPECT_EQ(got.entity, r.expected);
  }
}

// Every file that holds no entity: other files and signed data without
// content of type data are none, signed data that cannot be read to the
// end of its entity is damaged.
TEST(pkcs7, what_holds_no_entity)
{
  const std::string good = signed_data(encap_data(tlv(0x04, entity)));
  const std::string octets_at = tlv(0x04, entity).substr(0, 2);
  // For the 35-byte entity the OCTET STRING header is 04 23, so searching for it followed by the
  // entity's first bytes finds where the content element starts.
  const std::size_t content_at = good.find(octets_at + "Content-Type");
  std::string too_deep = tlv(0x04, entity);
  // Thirty-three constructed wraps. The outermost takes open[0], and the thirty-third finds all
  // thirty-two frames in use.
  for (std::size_t k = 0; k <= pkcs7_depth_max; ++k) too_deep = tlv(0x24, too_deep);
  std::string skipped_too_deep = tlv(0x30, "");
  // Thirty-three indefinite SETs stand where the algorithms belong. skip counts the outer one as
  // open 1 and refuses the inner one that would take open past 32.
  for (std::size_t k = 0; k <= pkcs7_depth_max; ++k) skipped_too_deep = indefinite(0x31, skipped_too_deep);
  constexpr pkcs7_found none = pkcs7_found::none;
  constexpr pkcs7_found damaged = pkcs7_found::damaged;
  struct row {
    const char* name;
    std::string bytes;
    pkcs7_found expected;
  } rows[] = {
      {"empty", "", none},
      {"text", "Content-Type: text/plain\r\n\r\nhello", none},
      {"enveloped data", tlv(0x30, oid_enveloped + tlv(0xa0, tlv(0x30, version))), none},
      {"detached signature", signed_data(tlv(0x30, oid_data)), none},
      {"detached, indefinite", signed_data(indefinite(0x30, oid_data)), none},
      {"another content type", signed_data(tlv(0x30, oid_sha256 + tlv(0xa0, tlv(0x04, entity)))), none},
      {"a sequence of something else", tlv(0x30, tlv(0x02, "\x01") + oid_signed), none},
      {"cut inside the content", good.substr(0, content_at + 10), damaged},
      {"cut inside a length", good.substr(0, content_at + 1), damaged},
      {"cut after the identifier", good.substr(0, 4 + oid_signed.size()), damaged},
      {"a length past the end", good.substr(0, content_at) + "\x04\x84\x7f\xff\xff\xff" + entity, damaged},
      {"an eight-byte length", good.substr(0, content_at) + "\x04\x88\xff\xff\xff\xff\xff\xff\xff\xff" + entity,
       damaged},
      {"a nine-byte length", good.substr(0, content_at) + "\x04\x89" + std::string(9, '\x01') + entity, damaged},
      {"a primitive of indefinite length", signed_data(encap_data("\x04\x80" + entity + std::string(2, '\0'))),
       damaged},
      {"indefinite without end-of-contents", signed_data(encap_data("\x24\x80" + tlv(0x04, entity)), ""), damaged},
      {"pieces nested too deep", signed_data(encap_data(too_deep)), damaged},
      {"a skipped element nested too deep",
       tlv(0x30, oid_signed + tlv(0xa0, tlv(0x30, version + skipped_too_deep + encap_data(tlv(0x04, entity))))),
       damaged},
      {"end-of-contents in a definite element", signed_data(encap_data(tlv(0x24, std::string(2, '\0')))), damaged},
      {"an integer for the content", signed_data(encap_data(tlv(0x02, "\x01"))), damaged},
      {"an empty [0]", signed_data(encap_data("")), damaged},
      {"no version", tlv(0x30, oid_signed + tlv(0xa0, tlv(0x30, algorithms + encap_data(tlv(0x04, entity))))), damaged},
      {"no SignedData", tlv(0x30, oid_signed), damaged},
  };
  // No read fails in any row, so status is 0 throughout and only found tells the rows apart. In
  // "cut after the identifier", for instance, 15 of 114 bytes remain, and the outer length claims
  // 112 with 13 present.
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const read_result got = read(r.bytes);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.found, r.expected);
  }
}

TEST(pkcs7, the_start_is_known_by_the_identifier)
{
  const std::string der = signed_data(encap_data(tlv(0x04, entity)));
  const std::string indef = streamed(entity, 7);
  const std::string enveloped = tlv(0x30, oid_enveloped + tlv(0xa0, tlv(0x30, version)));
  const auto starts = [](const std::string& b, std::size_t n) {
    return pkcs7_signed_start(reinterpret_cast<const unsigned char*>(b.data()), std::min(n, b.size()));
  };
  EXPECT_TRUE(starts(der, pkcs7_head_bytes));
  EXPECT_TRUE(starts(indef, pkcs7_head_bytes));
  // Twelve bytes end inside the identifier, one byte short of the 13 needed.
  EXPECT_FALSE(starts(der, 12)); // the identifier cut
  EXPECT_FALSE(starts(enveloped, pkcs7_head_bytes));
  // Eight length bytes (seven zeros, then 11, the identifier's size) put the identifier at offset
  // 10, so 10 + 2 + 9 = 21 bytes, exactly pkcs7_head_bytes.
  EXPECT_TRUE(starts("\x30\x88" + std::string(7, '\0') + "\x0b" + oid_signed, pkcs7_head_bytes));      // eight
  // A count of nine length bytes is refused on the count alone, even with a byte more to look at.
  EXPECT_FALSE(starts("\x30\x89" + std::string(8, '\0') + "\x0b" + oid_signed, pkcs7_head_bytes + 1)); // nine
}

TEST(pkcs7, a_sink_that_fails_stops_the_reader)
{
  const std::string bytes = streamed(entity, 7);
  memory_file f(bytes);
  int calls = 0;
  const auto fail = [](void* context, std::uint64_t, std::uint64_t) {
    ++*static_cast<int*>(context);
    errno = ENOSPC;
    return -1;
  };
  pkcs7_found found = pkcs7_found::none;
  EXPECT_EQ(pkcs7_signed_content({f.fd, 0, bytes.size()}, {fail, &calls}, &found), -1);
  EXPECT_EQ(errno, ENOSPC);
  // The first piece already fails, so the sink runs once and its errno is what the caller sees.
  EXPECT_EQ(calls, 1);
}

} // namespace

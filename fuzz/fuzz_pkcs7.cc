// The signed data reader over arbitrary bytes, and over signed data built
// here from the input: an entity encoded in DER or BER (long lengths
// padded, indefinite lengths, the content cut into nested pieces), skipped
// elements of any shape before it, anything after it. The reader must give
// exactly the entity; cut anywhere before the entity's end, it must say
// damaged once the identifier is whole and not signed data before. Over
// any bytes it ends with 0, and the pieces lie inside the file, in order.
#include "fuzz/fuzz_dir.h"
#include "readers/pkcs7.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using fuzz_dir::cursor;
using fuzz_dir::fail;

// How an element's length is written, chosen by the input.
struct encoder {
  cursor* in;

  std::string length(std::size_t n)
  {
    const std::uint8_t how = in->byte() % 4;
    if (how == 0 && n < 0x80) return std::string(1, static_cast<char>(n));
    std::size_t bytes = 0;
    for (std::size_t v = n; v > 0; v >>= 8) ++bytes;
    if (how == 3) bytes += in->byte() % (9 - (bytes == 0 ? 1 : bytes)); // padded with leading zeros, up to 8
    if (bytes == 0) bytes = 1;
    std::string out(1, static_cast<char>(0x80 | bytes));
    for (std::size_t k = bytes; k-- > 0;) out += static_cast<char>((n >> (8 * k)) & 0xff);
    return out;
  }

  // A constructed element, definite or indefinite as the input says;
  // *header_len set to its header's length.
  std::string constructed(unsigned char id, const std::string& content, std::size_t* header_len = nullptr)
  {
    std::string header(1, static_cast<char>(id));
    std::string tail;
    if (in->byte() % 2 == 0) {
      header += '\x80';
      tail.assign(2, '\0');
    } else {
      header += length(content.size());
    }
    if (header_len != nullptr) *header_len = header.size();
    return header + content + tail;
  }

  std::string primitive(unsigned char id, const std::string& content)
  {
    return static_cast<char>(id) + length(content.size()) + content;
  }

  // The entity as an OCTET STRING: whole, or in pieces nested up to depth.
  std::string octets(const std::string& entity, int depth)
  {
    if (depth == 0 || in->byte() % 3 == 0) return primitive(0x04, entity);
    std::string pieces;
    std::size_t at = 0;
    while (at < entity.size()) {
      std::size_t n = 1 + in->byte() % 64;
      if (in->at == in->size) n = entity.size() - at;
      if (n > entity.size() - at) n = entity.size() - at;
      pieces += octets(entity.substr(at, n), depth - 1);
      at += n;
    }
    if (in->byte() % 4 == 0) pieces += primitive(0x04, "");
    return constructed(0x24, pieces);
  }

  // An element passed over: a primitive, or constructed of more of them.
  std::string skipped(unsigned char id, int depth)
  {
    std::string inside;
    const int n = in->byte() % 3;
    for (int k = 0; k < n; ++k) {
      if (depth > 0 && in->byte() % 2 == 0) inside += skipped(0x30, depth - 1);
      else inside += primitive(0x06, in->bytes(in->byte() % 12));
    }
    return constructed(id, inside);
  }
};

const std::string oid_signed("\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x02", 11);
const std::string oid_data("\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x01", 11);

int memory_file(const std::string& bytes)
{
  static int fd = memfd_create("fuzz_pkcs7", MFD_CLOEXEC);
  if (fd == -1 || ftruncate(fd, 0) == -1 ||
      pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
    fail("memory file");
  return fd;
}

struct gathered {
  int fd;
  std::uint64_t size;
  std::uint64_t next; // where the next piece may start
  std::string bytes;
};

int gather(void* context, std::uint64_t at, std::uint64_t len)
{
  auto* g = static_cast<gathered*>(context);
  if (len == 0) fail("an empty piece");
  if (at < g->next || at > g->size || len > g->size - at) fail("a piece out of order or outside the file");
  std::string piece(len, '\0');
  if (pread(g->fd, piece.data(), len, static_cast<off_t>(at)) != static_cast<ssize_t>(len)) fail("pread");
  g->bytes += piece;
  g->next = at + len;
  return 0;
}

pkcs7_found read(const std::string& bytes, std::string* entity)
{
  gathered g{memory_file(bytes), bytes.size(), 0, ""};
  pkcs7_found found = pkcs7_found::none;
  if (pkcs7_signed_content({g.fd, 0, bytes.size()}, {gather, &g}, &found) != 0) fail("the reader did not end with 0");
  *entity = g.bytes;
  return found;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  if (size == 0) return 0;
  std::string got;
  if (data[0] % 2 == 0) {
    read(std::string(reinterpret_cast<const char*>(data + 1), size - 1), &got);
    return 0;
  }
  cursor in{data + 1, size - 1};
  encoder enc{&in};
  const std::string entity = in.bytes(in.byte() * 4);
  const std::string octets = enc.octets(entity, 1 + in.byte() % 6);
  std::size_t in_explicit = 0, in_encap = 0, in_signed = 0, in_content = 0, in_info = 0;
  const std::string encap = enc.constructed(0x30, oid_data + enc.constructed(0xa0, octets, &in_explicit), &in_encap);
  const std::string before = enc.primitive(0x02, "\x01") + enc.skipped(0x31, 3);
  const std::string after = in.bytes(in.byte());
  const std::string signed_data = enc.constructed(0x30, before + encap + after, &in_signed);
  const std::string info =
      enc.constructed(0x30, oid_signed + enc.constructed(0xa0, signed_data, &in_content), &in_info);
  // Where the reader stops: the entity's OCTET STRING read to its end.
  const std::size_t needed = in_info + oid_signed.size() + in_content + in_signed + before.size() + in_encap +
                             oid_data.size() + in_explicit + octets.size();

  if (read(info, &got) != pkcs7_found::entity) fail("the model's signed data not read");
  if (got != entity) fail("the entity differs from the model's");
  const std::size_t cut = in.at == in.size ? needed / 2 : (in.byte() | in.byte() << 8) % needed;
  const pkcs7_found want = cut >= in_info + oid_signed.size() ? pkcs7_found::damaged : pkcs7_found::none;
  if (read(info.substr(0, cut), &got) != want) fail("signed data cut short not told as the model says");
  return 0;
}

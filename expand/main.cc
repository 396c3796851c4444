// quelmar-expand: the scanner's child for the containers libarchive reads.
// It opens the container on its standard input, names every member with
// its path from the top, and opens a member whose content is itself a
// container in turn, streaming it out of the one above (no temporary
// file), down to expand_levels_max levels. Hostile bytes meet a
// third-party library only here, under the limits the scanner's
// child-runner sets before it starts (address space, CPU seconds, no core
// file), and within the message's budget the scanner hands it. Its output
// is expand_record.h's records on standard output.
//
//   quelmar-expand <container's name> <bytes left> <entries left> <document>
//                  [<folder> <first number> <files left>]
//
// The name is data only: a file compressed alone is named after it, as a
// recipient's program names what it unpacks. <document> is 1 when the
// scanner took the container as a document (zip_document.h), which it
// decides from every name the message gives the part, else 0: the name
// alone never makes the top one a document. With a folder, a member that a
// document reader or a lister of the scanner reads (a compound file, an
// RTF, a PDF, an Office file, a TNEF stream) is written whole to the file
// numbered <first number> on in it, at most <files left> of them, and a
// file record follows its name: the scanner examines it as a child of the
// container. A member past them leaves its container opaque, over budget.
// Exit 0 after the end record;
// 2 on a usage error; any other end tells the scanner the expansion broke.
#include "readers/container.h"
#include "readers/expand_record.h"
#include "readers/ms_compress.h"
#include "readers/ole2.h"
#include "readers/pdf_probe.h"
#include "readers/rtf_objects.h"
#include "readers/zip_document.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// How much of a member's content tells what it is: a container's magic
// sits in its first bytes, a PDF's header anywhere in the first kilobyte,
// but an ISO 9660 image's volume descriptor at 32 KiB, behind a system area
// that is mostly zeros. The first bytes are read for every member, the
// rest only when they leave an image possible.
constexpr std::size_t sniff_head_bytes = 1024;
constexpr std::size_t iso_descriptor_at = 32769;
constexpr std::size_t sniff_max_bytes = iso_descriptor_at + 5;

// Each level's reads from the one above.
constexpr std::size_t block_bytes = 65536;

// Where members are written for the scanner: none when folder is null.
struct child_files {
  const char* folder;
  std::uint64_t next;
  std::uint64_t left;
};

child_files& files()
{
  static child_files f{};
  return f;
}

struct budget {
  std::uint64_t bytes_left;
  std::uint64_t entries_left;
  std::uint64_t bytes_used;
  std::uint64_t entries_used;
  bool cut;          // the budget ran out: every level stops
  bool stopped;      // output failed: every level stops
  bool top_document; // the scanner took the top container as a document
};

budget& spent()
{
  static budget b{};
  return b;
}

// The path below the top container: path()[d - 1] names the member of the
// container at level d being read.
const char** path()
{
  static const char* fields[expand_fields_max];
  return fields;
}

void put_bytes(const void* p, std::size_t n)
{
  if (!spent().stopped && std::fwrite(p, 1, n, stdout) != n) spent().stopped = true;
}

void put_record(char kind, char reason, int fields)
{
  const char head[3] = {kind, reason, static_cast<char>(fields)};
  put_bytes(head, sizeof head);
  for (int i = 0; i < fields; ++i) put_bytes(path()[i], std::strlen(path()[i]) + 1);
}

// A name of a member of the container at level depth.
void put_name(int depth, const char* name)
{
  if (name == nullptr || name[0] == '\0') return;
  path()[depth - 1] = name;
  put_record(expand_kind_name, expand_no_reason, depth);
}

// The container at level depth is opaque: the top one has no path.
void put_opaque(int depth, char reason) { put_record(expand_kind_opaque, reason, depth - 1); }

bool spend_bytes(std::uint64_t n)
{
  if (n > spent().bytes_left) {
    spent().cut = true;
    return false;
  }
  spent().bytes_left -= n;
  spent().bytes_used += n;
  return true;
}

bool starts(const unsigned char* b, std::size_t n, std::string_view magic)
{
  return n >= magic.size() && std::memcmp(b, magic.data(), magic.size()) == 0;
}

unsigned octal_field(const unsigned char* p, std::size_t n)
{
  unsigned v = 0;
  std::size_t i = 0;
  while (i < n && p[i] == ' ') ++i;
  for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) v = v * 8 + (p[i] - '0');
  return v;
}

// A tar header: its checksum holds, with or without the ustar magic.
bool is_tar(const unsigned char* b, std::size_t n)
{
  constexpr std::size_t block = 512, sum_at = 148, sum_len = 8;
  if (n < block || b[0] == 0) return false;
  unsigned sum = 0;
  for (std::size_t i = 0; i < block; ++i) sum += i >= sum_at && i < sum_at + sum_len ? ' ' : b[i];
  return octal_field(b + sum_at, sum_len) == sum;
}

// Whether a member's first bytes make it a container libarchive reads: the
// formats and compressions a recipient's archive program opens.
bool is_container(const unsigned char* b, std::size_t n)
{
  using namespace std::string_view_literals;
  constexpr std::string_view magics[] = {
      "PK\x03\x04"sv,
      "PK\x05\x06"sv,
      "PK\x07\x08"sv, // zip
      "\x1f\x8b"sv,   // gzip
      "BZh"sv,        // bzip2
      "\xfd"
      "7zXZ\0"sv,           // xz
      "\x5d\x00\x00"sv,     // lzma alone, its usual properties
      "\x28\xb5\x2f\xfd"sv, // zstd
      "\x04\x22\x4d\x18"sv, // lz4
      "\x02\x21\x4c\x18"sv, // lz4, legacy frames
      "LZIP"sv,             // lzip
      "\x1f\x9d"sv,         // compress
      "\x89LZO\0\r\n\x1a\n"sv,
      "7z\xbc\xaf\x27\x1c"sv, // 7z
      "Rar!\x1a\x07"sv,       // rar 4 and 5
      "MSCF"sv,               // cab
      "!<arch>\n"sv,          // ar
      "070707"sv,
      "070701"sv,
      "070702"sv,
      "\xc7\x71"sv,
      "\x71\xc7"sv, // cpio
      "xar!"sv,
      "\xed\xab\xee\xdb"sv, // rpm
  };
  for (std::string_view m : magics)
    if (starts(b, n, m)) return true;
  if (n >= 7 && b[2] == '-' && b[3] == 'l' && (b[4] == 'h' || b[4] == 'z') && b[6] == '-') return true; // LZH
  if (is_tar(b, n)) return true;
  return n >= sniff_max_bytes && std::memcmp(b + iso_descriptor_at, "CD001", 5) == 0;
}

// Whether a member's first bytes make it a container a recipient's program
// opens that libarchive does not read: ARJ, which 7-Zip lists, and a file
// compressed alone by COMPRESS.EXE, which expand and 7-Zip restore under
// another name. What it holds is not seen here.
bool is_unread_container(const unsigned char* b, std::size_t n)
{
  return container_arj_header(b, n) || ms_compress_starts(b, n);
}

bool all_zero(const unsigned char* b, std::size_t n)
{
  for (std::size_t i = 0; i < n; ++i)
    if (b[i] != 0) return false;
  return true;
}

// The name gzip stores in its header (FNAME), copied into out.
void gzip_stored_name(const unsigned char* b, std::size_t n, char* out, std::size_t out_size)
{
  out[0] = '\0';
  constexpr unsigned char fextra = 4, fname = 8;
  if (n < 10 || b[0] != 0x1f || b[1] != 0x8b || b[2] != 8 || (b[3] & fname) == 0) return;
  std::size_t at = 10;
  if ((b[3] & fextra) != 0) {
    if (n < at + 2) return;
    at += 2 + (b[at] | static_cast<std::size_t>(b[at + 1]) << 8);
  }
  std::size_t len = 0;
  while (at + len < n && b[at + len] != 0) ++len;
  if (at + len >= n || len + 1 > out_size) return;
  std::memcpy(out, b + at, len + 1);
}

// The container's name without its compression suffix, as a recipient's
// program names what it decompresses (x.tgz gives x.tar); empty when the
// name has none of them.
void name_decompressed(const char* name, char* out, std::size_t out_size)
{
  struct suffix {
    std::string_view ending, instead;
  };
  constexpr suffix suffixes[] = {
      {".gz", ""},       {".tgz", ".tar"}, {".taz", ".tar"}, {".bz2", ""},  {".bz", ""},      {".tbz", ".tar"},
      {".tbz2", ".tar"}, {".xz", ""},      {".txz", ".tar"}, {".lzma", ""}, {".tlz", ".tar"}, {".zst", ""},
      {".tzst", ".tar"}, {".lz4", ""},     {".lz", ""},      {".z", ""},    {".lzo", ""},
  };
  out[0] = '\0';
  const std::size_t len = std::strlen(name);
  for (const suffix& s : suffixes) {
    if (len <= s.ending.size() || strncasecmp(name + len - s.ending.size(), s.ending.data(), s.ending.size()) != 0)
      continue;
    const std::size_t keep = len - s.ending.size();
    if (keep + s.instead.size() + 1 > out_size) return;
    std::memcpy(out, name, keep);
    std::memcpy(out + keep, s.instead.data(), s.instead.size());
    out[keep + s.instead.size()] = '\0';
    return;
  }
}

// A level below the top: its bytes are the content of the member of the
// level above, its first ones already read to tell what it is.
struct stream {
  struct archive* parent;
  const unsigned char* head;
  std::size_t head_len;
  bool head_given;
  unsigned char block[block_bytes];
};

la_ssize_t read_member(struct archive* a, void* context, const void** out)
{
  stream* s = static_cast<stream*>(context);
  if (!s->head_given) {
    s->head_given = true;
    *out = s->head;
    return static_cast<la_ssize_t>(s->head_len);
  }
  if (spent().cut || spent().stopped) return ARCHIVE_FATAL;
  const la_ssize_t got = archive_read_data(s->parent, s->block, sizeof s->block);
  if (got < 0) {
    archive_set_error(a, EIO, "member above unreadable");
    return ARCHIVE_FATAL;
  }
  if (!spend_bytes(static_cast<std::uint64_t>(got))) {
    archive_set_error(a, ENOSPC, "budget spent");
    return ARCHIVE_FATAL;
  }
  *out = s->block;
  return got;
}

struct archive* new_reader()
{
  struct archive* a = archive_read_new();
  if (a == nullptr) return nullptr;
  archive_read_support_filter_all(a);
  // Every format of archive_read_support_format_all but xar, whose reader
  // alone needs libxml2 (and with it ICU and libstdc++), which would make
  // the static program several megabytes larger and slower to start; the
  // scanner hands a xar to bsdtar instead, and one inside another container
  // is compared by its name.
  archive_read_support_format_ar(a);
  archive_read_support_format_cpio(a);
  archive_read_support_format_empty(a);
  archive_read_support_format_lha(a);
  archive_read_support_format_mtree(a);
  archive_read_support_format_tar(a);
  archive_read_support_format_warc(a);
  archive_read_support_format_7zip(a);
  archive_read_support_format_cab(a);
  archive_read_support_format_rar(a);
  archive_read_support_format_rar5(a);
  archive_read_support_format_iso9660(a);
  archive_read_support_format_zip(a);
  // Last: a stream no format claims is a file compressed alone.
  archive_read_support_format_raw(a);
  return a;
}

int walk(struct archive* a, int depth, const char* name, const unsigned char* head, std::size_t head_len);

// Whether the container at depth, named name, is a document whose parts
// its program shows as no files (zip_document.h). The top one is a file
// whose whole directory is read, as the scanner reads it; one below is a
// stream read once, whose first header alone tells it before its members
// come: a document whose part list is not its first member counts there as
// a container, every member named.
bool is_document(int depth, const char* name, const unsigned char* head, std::size_t head_len)
{
  if (depth == 1 && !spent().top_document) return false;
  if (zip_document_format_of_name(name) == doc_format::none) return false;
  doc_format content = doc_format::none;
  if (depth > 1) {
    content = zip_document_head(head, head_len);
  } else {
    struct stat st {};
    if (fstat(0, &st) == -1 || !S_ISREG(st.st_mode) ||
        zip_document_read({0, 0, static_cast<std::uint64_t>(st.st_size)}, &content) == -1)
      return false;
  }
  return zip_document_of(name, content) != doc_format::none;
}

// Reads the start of the current member into buf: how much, or -1.
la_ssize_t sniff(struct archive* a, unsigned char* buf, bool filtered)
{
  std::size_t have = 0;
  std::size_t want = sniff_head_bytes;
  while (have < want) {
    const la_ssize_t got = archive_read_data(a, buf + have, want - have);
    if (got < 0) return -1;
    if (got == 0) break;
    // Bytes a decompressor made count; a stored member's cost nothing.
    if (filtered && !spend_bytes(static_cast<std::uint64_t>(got))) return -1;
    have += static_cast<std::size_t>(got);
    if (have == sniff_head_bytes && all_zero(buf, have)) want = sniff_max_bytes;
  }
  return static_cast<la_ssize_t>(have);
}

// Reads the rest of the current member, each byte charged: a member of
// a level below the top whose size its header does not tell (a zip's with
// a data descriptor) is otherwise decompressed unseen to find its end.
bool read_through(struct archive* a)
{
  static unsigned char sink[block_bytes];
  for (;;) {
    const la_ssize_t got = archive_read_data(a, sink, sizeof sink);
    if (got < 0) return false;
    if (got == 0) return true;
    if (!spend_bytes(static_cast<std::uint64_t>(got))) return false;
  }
}

// Opens the current member of a, whose first bytes are in head, as the
// container at depth.
void open_member(struct archive* a, int depth, const char* name, const unsigned char* head, std::size_t head_len)
{
  if (depth >= expand_levels_max) {
    put_opaque(depth + 1, expand_too_deep);
    return;
  }
  struct archive* inner = new_reader();
  stream* s = static_cast<stream*>(std::malloc(sizeof(stream)));
  if (inner == nullptr || s == nullptr) {
    put_opaque(depth + 1, expand_over_budget);
    std::free(s);
    if (inner != nullptr) archive_read_free(inner);
    return;
  }
  s->parent = a;
  s->head = head;
  s->head_len = head_len;
  s->head_given = false;
  if (archive_read_open(inner, s, nullptr, read_member, nullptr) != ARCHIVE_OK) {
    put_opaque(depth + 1, spent().cut ? expand_over_budget : expand_unlistable);
  } else {
    walk(inner, depth + 1, name, head, head_len);
  }
  archive_read_free(inner);
  std::free(s);
}

// Whether a member is a document built on zip by its name and its first
// member (zip_document.h), as the scanner takes a child for one.
bool is_office_file(const char* name, const unsigned char* head, std::size_t len)
{
  const char* slash = std::strrchr(name, '/');
  return zip_document_of(slash != nullptr ? slash + 1 : name, zip_document_head(head, len)) != doc_format::none;
}

// Whether a member whose first bytes are head is read by one of the
// scanner's document readers or its TNEF lister: what the member's own
// name cannot tell, since a recipient opens it by its content.
bool is_document_file(const char* name, const unsigned char* head, std::size_t len)
{
  const char* h = reinterpret_cast<const char*>(head);
  if (ole2_recognised(h, len) || rtf_recognised(h, len) || pdf_recognised(h, len)) return true;
  if (starts(head, len, std::string_view("\x78\x9f\x3e\x22", 4))) return true; // TNEF
  return is_office_file(name, head, len);
}

// Writes the current member of a (named name, at depth, its first bytes
// in head) to the next numbered file of the folder, and tells the scanner.
// Each byte written is charged; past the budget, the cap of one file or
// the files left, the member is not written and its container is opaque.
// 0, or -1 when the budget ran out or output failed: every level stops.
int write_member(struct archive* a, int depth, const char* name, const unsigned char* head, std::size_t head_len)
{
  if (files().left == 0) {
    put_opaque(depth, expand_over_budget);
    return 0;
  }
  char file[4096];
  std::snprintf(file, sizeof file, "%s/%llu", files().folder, static_cast<unsigned long long>(files().next));
  const int fd = open(file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd == -1) {
    spent().stopped = true;
    return -1;
  }
  --files().left;
  ++files().next;
  static unsigned char block[block_bytes];
  const unsigned char* bytes = head;
  la_ssize_t got = static_cast<la_ssize_t>(head_len);
  std::uint64_t written = 0;
  bool whole = true;
  while (got > 0) {
    written += static_cast<std::uint64_t>(got);
    if (written > child_file_bytes_max || !spend_bytes(static_cast<std::uint64_t>(got))) {
      whole = false;
      break;
    }
    for (la_ssize_t done = 0; done < got;) {
      const ssize_t put = write(fd, bytes + done, static_cast<std::size_t>(got - done));
      if (put == -1 && errno == EINTR) continue;
      if (put <= 0) {
        close(fd);
        spent().stopped = true;
        return -1;
      }
      done += put;
    }
    got = archive_read_data(a, block, sizeof block);
    bytes = block;
  }
  if (close(fd) == -1) {
    spent().stopped = true;
    return -1;
  }
  if (!whole) {
    path()[depth - 1] = name;
    put_opaque(depth + 1, expand_over_budget);
    return spent().cut ? -1 : 0;
  }
  char number[24];
  std::snprintf(number, sizeof number, "%llu", static_cast<unsigned long long>(files().next - 1));
  const char file_head[3] = {expand_kind_file, expand_no_reason, 1};
  put_bytes(file_head, sizeof file_head);
  put_bytes(number, std::strlen(number) + 1);
  // A member that broke off: what there was is examined, its container is
  // opaque for the rest.
  if (got < 0) put_opaque(depth, expand_unlistable);
  return 0;
}

// Whether libarchive found a format, or only a compression around bytes
// of no known format.
bool compressed_alone(struct archive* a) { return archive_format(a) == ARCHIVE_FORMAT_RAW; }

// A file compressed alone, the one member of the container at depth named
// name: named as gzip stored it, and as its container's name without the
// compression's suffix. The name it is opened under, if a container.
const char* name_compressed_alone(int depth, const char* name, const unsigned char* head, std::size_t head_len)
{
  // Static per level, as walk's buffers.
  static char names[expand_levels_max + 1][2][4096];
  const char* slash = std::strrchr(name, '/');
  name = slash != nullptr ? slash + 1 : name;
  gzip_stored_name(head, head_len, names[depth][0], sizeof names[depth][0]);
  name_decompressed(name, names[depth][1], sizeof names[depth][1]);
  put_name(depth, names[depth][0]);
  if (std::strcmp(names[depth][1], names[depth][0]) != 0) put_name(depth, names[depth][1]);
  return names[depth][1][0] != '\0' ? names[depth][1] : names[depth][0][0] != '\0' ? names[depth][0] : "?";
}

// A member as named: hidden, a document's part that its program does not
// show as a file (not named, not opened, its bytes charged all the same);
// named, when a name record went out last for it, which a file record may
// follow.
struct named_member {
  const char* name;
  bool hidden;
  bool named;
};

named_member name_member(struct archive_entry* entry, int depth, const char* name, const unsigned char* head,
                         std::size_t head_len, bool raw, bool document)
{
  if (raw) {
    const char* member = name_compressed_alone(depth, name, head, head_len);
    return {member, false, std::strcmp(member, "?") != 0};
  }
  const char* member = archive_entry_pathname_utf8(entry);
  if (member == nullptr) member = archive_entry_pathname(entry);
  const bool hidden = document && member != nullptr && !zip_document_shows(std::string_view(member));
  if (!hidden) put_name(depth, member);
  if (member == nullptr || member[0] == '\0') return {"?", hidden, false};
  return {member, hidden, true};
}

// The members of the container at depth (depth 1: the top one), named by
// path()[0 .. depth-1], whose own name is name and first bytes head.
int walk(struct archive* a, int depth, const char* name, const unsigned char* head, std::size_t head_len)
{
  // Static per level: sixteen levels of these would not fit a thread's
  // stack comfortably, and one walk runs per level at a time.
  static unsigned char sniffed[expand_levels_max + 1][sniff_max_bytes];
  unsigned char* buf = sniffed[depth];
  bool encrypted = false;
  bool any = false;
  const bool document = is_document(depth, name, head, head_len);
  for (;;) {
    if (spent().cut || spent().stopped) return -1;
    struct archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      if (spent().stopped) return -1;
      if (spent().cut || archive_errno(a) == ENOMEM) {
        spent().cut = true;
        put_opaque(depth, expand_over_budget);
        return -1;
      }
      // A damaged or unknown container: what it named has been judged.
      // Whether headers that could not be read were encrypted is a guess
      // from bytes that make no sense: only a member read says so.
      put_opaque(depth, encrypted ? expand_encrypted : expand_unlistable);
      return 0;
    }
    if (spent().entries_left == 0) {
      spent().cut = true;
      put_opaque(depth, expand_over_budget);
      return -1;
    }
    --spent().entries_left;
    ++spent().entries_used;
    const bool raw = compressed_alone(a);
    const bool filtered = archive_filter_count(a) > 1;
    if (raw && !filtered) {
      // Bytes of no format and no compression: nothing to name.
      if (depth == 1) put_opaque(1, expand_unlistable);
      return 0;
    }
    any = true;
    const named_member m = name_member(entry, depth, name, head, head_len, raw, document);
    const char* member = m.name;
    const bool hidden = m.hidden;
    const bool named = m.named;
    if (archive_entry_is_encrypted(entry)) {
      encrypted = encrypted || !hidden;
      continue;
    }
    if (!raw && archive_entry_filetype(entry) != AE_IFREG) continue;
    // The rest of a member of a compressed container is decompressed to
    // skip it: its size is charged before.
    if (filtered && !raw && archive_entry_size_is_set(entry) &&
        !spend_bytes(static_cast<std::uint64_t>(archive_entry_size(entry)))) {
      put_opaque(depth, expand_over_budget);
      return -1;
    }
    const la_ssize_t got = sniff(a, buf, filtered || depth > 1);
    if (got < 0) {
      if (spent().cut) {
        put_opaque(depth, expand_over_budget);
        return -1;
      }
      if (archive_entry_is_encrypted(entry) || archive_read_has_encrypted_entries(a) > 0) {
        encrypted = true;
        continue;
      }
      put_opaque(depth, expand_unlistable);
      return 0;
    }
    const auto have = static_cast<std::size_t>(got);
    // A container is opened here, but an Office file goes whole to the
    // scanner's documents step: a tar whose first member is a PDF starts
    // as one too.
    const bool container = is_container(buf, have) && !is_office_file(member, buf, have);
    if (!hidden && named && !container && files().folder != nullptr && is_document_file(member, buf, have)) {
      if (write_member(a, depth, member, buf, have) == -1) return -1;
      if (raw) break;
      continue;
    }
    // A file compressed alone has one member: what follows its first
    // bytes is never decompressed, however much it would make.
    if (!hidden && is_unread_container(buf, have)) {
      path()[depth - 1] = member;
      put_opaque(depth + 1, expand_unlistable);
    }
    if (!hidden && container) {
      path()[depth - 1] = member;
      open_member(a, depth, member, buf, static_cast<std::size_t>(got));
      if (spent().cut || spent().stopped) return -1;
    } else if (!raw && depth > 1 && !archive_entry_size_is_set(entry) && !read_through(a)) {
      put_opaque(depth, spent().cut ? expand_over_budget : expand_unlistable);
      return -1;
    }
    if (raw) break;
  }
  if (!any && depth == 1 && !encrypted) return 0;
  if (encrypted || archive_read_has_encrypted_entries(a) > 0) put_opaque(depth, expand_encrypted);
  return 0;
}

bool number(const char* s, std::uint64_t* out)
{
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(s, &end, 10);
  if (errno != 0 || end == s || *end != '\0') return false;
  *out = v;
  return true;
}

} // namespace

int main(int argc, char** argv)
{
  const bool document_given =
      (argc == 5 || argc == 8) && (std::strcmp(argv[4], "0") == 0 || std::strcmp(argv[4], "1") == 0);
  const bool files_given = argc == 8 && argv[5][0] != '\0' && number(argv[6], &files().next) &&
                           number(argv[7], &files().left);
  if (!document_given || (argc == 8 && !files_given) || !number(argv[2], &spent().bytes_left) ||
      !number(argv[3], &spent().entries_left)) {
    std::fputs("usage: quelmar-expand name bytes entries document [folder first files]\n", stderr);
    return 2;
  }
  if (files_given) files().folder = argv[5];
  spent().top_document = argv[4][0] == '1';
  // Names in UTF-8 whatever the archive's own character set.
  std::setlocale(LC_ALL, "C.UTF-8");
  static char out_buffer[block_bytes];
  std::setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);

  static unsigned char head[sniff_max_bytes];
  const ssize_t head_len = pread(0, head, sizeof head, 0);
  struct archive* a = new_reader();
  if (a == nullptr || head_len < 0) return 1;
  if (archive_read_open_fd(a, 0, block_bytes) != ARCHIVE_OK) put_opaque(1, expand_unlistable);
  else walk(a, 1, argv[1], head, static_cast<std::size_t>(head_len));
  archive_read_free(a);
  std::printf("%c%c%c%llu%c%llu%c", expand_kind_end, expand_no_reason, 2,
              static_cast<unsigned long long>(spent().bytes_used), '\0',
              static_cast<unsigned long long>(spent().entries_used), '\0');
  return std::fflush(stdout) == 0 && !spent().stopped ? 0 : 1;
}

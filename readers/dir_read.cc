/*
 * Helpers shared by the directory readers. They provide a one-page pread cache over a byte range
 * of a file, a name buffer that keeps each name both as stored and cut at NULs, yielding of both
 * forms to a member sink, and UTF-16 to UTF-8 conversion. dir_name_add pulls a name's bytes
 * through the window into a stored_name, which stored_name_yield then hands to the sink. A window
 * must be started before dir_window_get, and a stored_name cleared before its first add.
 */
#include "readers/dir_read.h"

#include "common/sys.h"

#include <string_view>

const char* member_view_word(member_view view)
{
  switch (view) {
  case member_view::zip_central: return "zip directory";
  case member_view::zip_local: return "zip local header";
  case member_view::zip_unicode_path: return "zip unicode path";
  case member_view::tar_header: return "tar header";
  case member_view::tar_long_name: return "tar long name";
  case member_view::tar_pax_path: return "tar pax path";
  case member_view::tar_sparse_name: return "tar sparse name";
  case member_view::iso_primary: return "iso9660 name";
  case member_view::iso_primary_bare: return "iso9660 bare name";
  case member_view::iso_joliet: return "joliet name";
  case member_view::iso_rock_ridge: return "rock ridge name";
  case member_view::gzip_name: return "gzip name";
  case member_view::exfat_name: return "exfat name";
  case member_view::ms_compress_name: return "restored name";
  }
  return "?";
}

void dir_window_start(dir_window* w, const dir_file& file)
{
  w->file = file;
  w->at = 0;
  w->used = 0;
}

int dir_window_get(dir_window* w, std::uint64_t at, std::size_t len, const unsigned char** out)
{
  // Refuses without reading. The checks run in this order so that file.size - at cannot underflow.
  if (len > w->bytes.size() || at > w->file.size || len > w->file.size - at) return 0;
  // Refills only on a miss. The page is reloaded from at with as much as the file has left, so
  // later reads ahead are served from it.
  if (at < w->at || at + len > w->at + w->used) {
    const std::uint64_t left = w->file.size - at;
    const std::size_t want = left < w->bytes.size() ? static_cast<std::size_t>(left) : w->bytes.size();
    w->at = at;
    w->used = 0;
    std::size_t got = 0;
    while (got < want) {
      const ssize_t r =
          pread_retry(w->file.fd, w->bytes.data() + got, want - got, static_cast<off_t>(w->file.base + at + got));
      if (r == -1) return -1;
      if (r == 0) break; // the file is shorter than it was said to be
      got += static_cast<std::size_t>(r);
    }
    w->used = got;
    // A short file leaves used at what was read, e.g. 10 of 100 wanted bytes, and the request
    // gives 0.
    if (got < len) return 0;
  }
  *out = w->bytes.data() + (at - w->at);
  return 1;
}

void stored_name_clear(stored_name* n)
{
  long_name_clear(&n->raw);
  long_name_clear(&n->cut);
  n->part_cut = false;
  n->has_nul = false;
}

void stored_name_part(stored_name* n) { n->part_cut = false; }

void stored_name_add(stored_name* n, char c)
{
  long_name_add(&n->raw, c);
  // A NUL goes into raw but ends the cut form of the current part; nothing more enters cut until
  // stored_name_part starts a new part.
  if (c == '\0') {
    n->part_cut = true;
    n->has_nul = true;
  }
  if (!n->part_cut) long_name_add(&n->cut, c);
}

void stored_name_add(stored_name* n, std::string_view bytes)
{
  for (char c : bytes) stored_name_add(n, c);
}

int stored_name_yield(const member_sink& sink, dir_member member, const stored_name& name)
{
  // The stored form comes first with cut false. The cut form follows only if the sink went on, a
  // NUL was seen and the cut form is not empty.
  member.cut = false;
  const int stop = sink.yield(sink.context, member, name.raw);
  if (stop != 0 || !name.has_nul || name.cut.length == 0) return stop;
  member.cut = true;
  return sink.yield(sink.context, member, name.cut);
}

std::size_t dir_utf8_from_utf16(const unsigned char* in, std::size_t len, bool big_endian, char* out)
{
  std::size_t n = 0;
  // i + 1 < len drops an odd last byte. A high surrogate joins the next unit only if that unit
  // fits and is a low surrogate; otherwise it is encoded alone in three bytes.
  for (std::size_t i = 0; i + 1 < len; i += 2) {
    std::uint32_t c = big_endian ? dir_be16(in + i) : dir_le16(in + i);
    if (c >= 0xd800 && c < 0xdc00 && i + 3 < len) {
      const std::uint32_t low = big_endian ? dir_be16(in + i + 2) : dir_le16(in + i + 2);
      if (low >= 0xdc00 && low < 0xe000) {
        // E.g. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        c = 0x10000 + ((c - 0xd800) << 10) + (low - 0xdc00);
        i += 2;
      }
    }
    if (c < 0x80) {
      out[n++] = static_cast<char>(c);
    } else if (c < 0x800) {
      out[n++] = static_cast<char>(0xc0 | c >> 6);
      out[n++] = static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      out[n++] = static_cast<char>(0xe0 | c >> 12);
      out[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out[n++] = static_cast<char>(0x80 | (c & 0x3f));
    } else {
      out[n++] = static_cast<char>(0xf0 | c >> 18);
      out[n++] = static_cast<char>(0x80 | ((c >> 12) & 0x3f));
      out[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out[n++] = static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return n;
}

int dir_name_add(dir_window* w, std::uint64_t at, std::uint64_t len, stored_name* name)
{
  while (len > 0) {
    // At most one page per call, since dir_window_get takes no more than that.
    const std::size_t piece = len < w->bytes.size() ? static_cast<std::size_t>(len) : w->bytes.size();
    const unsigned char* p = nullptr;
    const int got = dir_window_get(w, at, piece, &p);
    if (got != 1) return got;
    stored_name_add(name, std::string_view(reinterpret_cast<const char*>(p), piece));
    at += piece;
    len -= piece;
  }
  return 1;
}

// Builders of the documents the embedded-name readers are tried on: a
// small compound-file writer (version 3, 512-byte sectors, the mini stream
// for small streams, as Office writes them), Package native data, an OLE1
// object, RTF, PDF and TNEF. Kept apart from the readers and simple; header-only,
// for the unit, end-to-end and fuzz targets alike.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace test_doc {

inline void put16(std::string& s, std::size_t at, std::uint32_t v)
{
  s[at] = static_cast<char>(v & 0xff);
  s[at + 1] = static_cast<char>(v >> 8 & 0xff);
}

inline void put32(std::string& s, std::size_t at, std::uint32_t v)
{
  for (int i = 0; i < 4; ++i) s[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i) & 0xff);
}

inline std::string le32(std::uint32_t v)
{
  std::string s(4, '\0');
  put32(s, 0, v);
  return s;
}

// UTF-16LE of ASCII or Latin-1 text, with a NUL unit when terminated.
inline std::string utf16(const std::string& text, bool terminated = true)
{
  std::string out;
  for (unsigned char c : text) {
    out += static_cast<char>(c);
    out += '\0';
  }
  if (terminated) out += std::string(2, '\0');
  return out;
}

constexpr std::uint32_t free_sector = 0xffffffffu;
constexpr std::uint32_t end_of_chain = 0xfffffffeu;
constexpr std::uint32_t fat_sector = 0xfffffffdu;
constexpr std::uint32_t no_entry = 0xffffffffu;

struct cf_entry {
  std::string name; // ASCII, stored as UTF-16
  bool storage;
  int parent;       // an index into the entries, or -1 for the root
  std::string data; // a stream's content
};

// A built file and where its parts are, for tests that damage it.
struct cf_file {
  std::string bytes;
  std::uint32_t fat_first;                 // the FAT's first sector
  std::uint32_t dir_first;                 // the directory's first sector
  std::vector<std::uint32_t> stream_first; // per entry: its first sector or mini sector
  std::size_t sector_offset(std::uint32_t n) const { return (static_cast<std::size_t>(n) + 1) * 512; }
  std::size_t fat_entry_offset(std::uint32_t n) const { return sector_offset(fat_first + n / 128) + 4 * (n % 128); }
  // Directory entry k (0 is the root).
  std::size_t entry_offset(std::uint32_t k) const { return sector_offset(dir_first + k / 4) + 128 * (k % 4); }
};

inline std::uint32_t sectors_for(std::size_t bytes, std::size_t unit)
{
  return static_cast<std::uint32_t>((bytes + unit - 1) / unit);
}

inline cf_file cf_build(const std::vector<cf_entry>& entries)
{
  cf_file f;
  const std::size_t n = entries.size() + 1;
  std::string mini;
  std::vector<std::uint32_t> mini_fat;
  std::vector<std::uint32_t> first(entries.size(), end_of_chain);
  std::vector<std::uint32_t> big_sectors(entries.size(), 0);
  std::uint32_t data_sectors = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const cf_entry& e = entries[i];
    if (e.storage || e.data.empty()) continue;
    if (e.data.size() < 4096) {
      const std::uint32_t start = static_cast<std::uint32_t>(mini.size() / 64);
      const std::uint32_t count = sectors_for(e.data.size(), 64);
      for (std::uint32_t k = 0; k < count; ++k) mini_fat.push_back(k + 1 < count ? start + k + 1 : end_of_chain);
      first[i] = start;
      mini += e.data;
      mini.resize(static_cast<std::size_t>(start + count) * 64, '\0');
    } else {
      big_sectors[i] = sectors_for(e.data.size(), 512);
      data_sectors += big_sectors[i];
    }
  }
  const std::uint32_t dir = sectors_for(n * 128, 512);
  const std::uint32_t minifat = sectors_for(mini_fat.size() * 4, 512);
  const std::uint32_t ministream = sectors_for(mini.size(), 512);
  std::uint32_t fats = 1;
  while (fats * 128 < fats + dir + minifat + ministream + data_sectors) ++fats;
  const std::uint32_t total = fats + dir + minifat + ministream + data_sectors;
  f.fat_first = 0;
  f.dir_first = fats;
  const std::uint32_t minifat_first = fats + dir;
  const std::uint32_t mini_first = minifat_first + minifat;
  std::uint32_t next_data = mini_first + ministream;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (big_sectors[i] == 0) continue;
    first[i] = next_data;
    next_data += big_sectors[i];
  }
  f.stream_first = first;

  f.bytes.assign(512 + static_cast<std::size_t>(total) * 512, '\0');
  std::string& b = f.bytes;
  b.replace(0, 8, "\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1");
  put16(b, 0x18, 0x3e);
  put16(b, 0x1a, 3);
  put16(b, 0x1c, 0xfffe);
  put16(b, 0x1e, 9);
  put16(b, 0x20, 6);
  put32(b, 0x2c, fats);
  put32(b, 0x30, f.dir_first);
  put32(b, 0x38, 4096);
  put32(b, 0x3c, minifat ? minifat_first : end_of_chain);
  put32(b, 0x40, minifat);
  put32(b, 0x44, end_of_chain);
  put32(b, 0x48, 0);
  for (std::uint32_t k = 0; k < 109; ++k) put32(b, 0x4c + 4 * k, k < fats ? k : free_sector);

  auto chain = [&](std::uint32_t from, std::uint32_t count) {
    for (std::uint32_t k = 0; k < count; ++k)
      put32(b, f.fat_entry_offset(from + k), k + 1 < count ? from + k + 1 : end_of_chain);
  };
  for (std::uint32_t k = 0; k < fats * 128; ++k) put32(b, f.fat_entry_offset(k), free_sector);
  for (std::uint32_t k = 0; k < fats; ++k) put32(b, f.fat_entry_offset(k), fat_sector);
  chain(f.dir_first, dir);
  chain(minifat_first, minifat);
  chain(mini_first, ministream);
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (big_sectors[i] != 0) chain(first[i], big_sectors[i]);

  for (std::uint32_t k = 0; k < minifat * 128; ++k)
    put32(b, f.sector_offset(minifat_first) + 4 * k, k < mini_fat.size() ? mini_fat[k] : free_sector);
  b.replace(f.sector_offset(mini_first), mini.size(), mini);
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (big_sectors[i] != 0) b.replace(f.sector_offset(first[i]), entries[i].data.size(), entries[i].data);

  // Each storage's children chained through their right links in the
  // order readers search them: shorter names first, then by upper case.
  for (std::uint32_t k = 0; k < dir * 4; ++k) {
    const std::size_t at = f.entry_offset(k);
    put32(b, at + 68, no_entry);
    put32(b, at + 72, no_entry);
    put32(b, at + 76, no_entry);
  }
  auto upper = [](std::string s) {
    for (char& c : s)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
  };
  for (int parent = -1; parent < static_cast<int>(entries.size()); ++parent) {
    if (parent >= 0 && !entries[static_cast<std::size_t>(parent)].storage) continue;
    std::vector<std::size_t> kids;
    for (std::size_t i = 0; i < entries.size(); ++i)
      if (entries[i].parent == parent) kids.push_back(i);
    std::sort(kids.begin(), kids.end(), [&](std::size_t x, std::size_t y) {
      const std::string& a = entries[x].name;
      const std::string& c = entries[y].name;
      return a.size() != c.size() ? a.size() < c.size() : upper(a) < upper(c);
    });
    if (kids.empty()) continue;
    put32(b, f.entry_offset(static_cast<std::uint32_t>(parent + 1)) + 76, static_cast<std::uint32_t>(kids[0] + 1));
    for (std::size_t j = 0; j + 1 < kids.size(); ++j)
      put32(b, f.entry_offset(static_cast<std::uint32_t>(kids[j] + 1)) + 72,
            static_cast<std::uint32_t>(kids[j + 1] + 1));
  }
  auto name_entry = [&](std::uint32_t k, const std::string& name, int type, std::uint32_t start, std::uint32_t size) {
    const std::size_t at = f.entry_offset(k);
    const std::string wide = utf16(name);
    b.replace(at, wide.size(), wide);
    put16(b, at + 64, static_cast<std::uint32_t>(wide.size()));
    b[at + 66] = static_cast<char>(type);
    b[at + 67] = 1; // black
    put32(b, at + 116, start);
    put32(b, at + 120, size);
  };
  name_entry(0, "Root Entry", 5, ministream ? mini_first : end_of_chain, static_cast<std::uint32_t>(mini.size()));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const cf_entry& e = entries[i];
    name_entry(static_cast<std::uint32_t>(i + 1), e.name, e.storage ? 1 : 2, e.storage ? 0 : first[i],
               e.storage ? 0 : static_cast<std::uint32_t>(e.data.size()));
  }
  return f;
}

// A Package object's native data as the Packager writes it: without the
// leading size for an RTF object, with it for an \x01Ole10Native stream.
// With wide, the UTF-16 forms of the names follow the content.
inline std::string package_native(const std::string& label, const std::string& source, const std::string& temp,
                                  const std::string& content, bool with_size, bool wide = false)
{
  std::string p;
  p += std::string("\x02\x00", 2);
  p += label + '\0';
  p += source + '\0';
  p += std::string("\x00\x00\x03\x00", 4);
  p += le32(static_cast<std::uint32_t>(temp.size() + 1)) + temp + '\0';
  p += le32(static_cast<std::uint32_t>(content.size())) + content;
  if (wide) {
    p += le32(static_cast<std::uint32_t>(temp.size())) + utf16(temp, false);
    p += le32(static_cast<std::uint32_t>(label.size())) + utf16(label, false);
    p += le32(static_cast<std::uint32_t>(source.size())) + utf16(source, false);
  }
  return with_size ? le32(static_cast<std::uint32_t>(p.size())) + p : p;
}

// A Word-like compound file with one embedded Package object.
inline std::string doc_with_package(const std::string& label, const std::string& source, const std::string& temp,
                                    const std::string& content)
{
  return cf_build({
                      {"WordDocument", false, -1, std::string(600, 'w')},
                      {"ObjectPool", true, -1, ""},
                      {"_1234567890", true, 1, ""},
                      {"\x01"
                       "CompObj",
                       false, 2, std::string(76, 'c')},
                      {"\x01Ole10Native", false, 2, package_native(label, source, temp, content, true)},
                  })
      .bytes;
}

// An Outlook item with one attachment named name (long and short forms),
// the text of its body mentioning what it likes.
inline std::string msg_with_attachment(const std::string& name, const std::string& body = "see attached")
{
  return cf_build({
                      {"__substg1.0_1000001F", false, -1, utf16(body)},
                      {"__attach_version1.0_#00000000", true, -1, ""},
                      {"__substg1.0_3707001F", false, 1, utf16(name)},
                      {"__substg1.0_3704001E", false, 1, name.substr(0, 8) + '\0'},
                      {"__substg1.0_37010102", false, 1, "content"},
                  })
      .bytes;
}

// An OLE1 object around native data, of class cls.
inline std::string ole1_object(const std::string& cls, const std::string& native)
{
  std::string o = le32(0x0501) + le32(2);
  o += le32(static_cast<std::uint32_t>(cls.size() + 1)) + cls + '\0';
  o += le32(0) + le32(0);
  o += le32(static_cast<std::uint32_t>(native.size())) + native;
  return o;
}

inline std::string hex(const std::string& bytes, std::size_t line = 64)
{
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out += digits[static_cast<unsigned char>(bytes[i]) >> 4];
    out += digits[static_cast<unsigned char>(bytes[i]) & 15];
    if (line != 0 && (i + 1) % line == 0) out += "\r\n";
  }
  return out;
}

// An RTF document around one object's hex data.
inline std::string rtf_with_object(const std::string& object_hex, const std::string& text = "Hello")
{
  return "{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}\\pard " + text +
         "\\par\n{\\object\\objemb\\objw1\\objh1"
         "{\\*\\objclass Package}{\\*\\objdata " +
         object_hex + "}{\\result{\\pict x}}}\\par}\n";
}

// A PDF of one page whose body text is text; with attachment, the catalog
// names an embedded file of that name (as /F and /UF) in its name tree.
inline std::string pdf_document(const std::string& text, const std::string& attachment = "")
{
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R" + std::string(attachment.empty() ? "" : " /Names << /EmbeddedFiles 5 0 R >>") +
          " >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R >>",
  };
  const std::string content = "BT /F1 12 Tf 20 100 Td (" + text + ") Tj ET";
  objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
  if (!attachment.empty()) {
    objects.push_back("<< /Names [(" + attachment + ") 6 0 R] >>");
    objects.push_back("<< /Type /Filespec /F (" + attachment + ") /UF (" + attachment + ") /EF << /F 7 0 R >> >>");
    const std::string data = "MZ not really a program";
    objects.push_back("<< /Type /EmbeddedFile /Length " + std::to_string(data.size()) + " >>\nstream\n" + data +
                      "\nendstream");
  }
  std::string pdf = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t off : offsets) {
    std::string num = std::to_string(off);
    pdf += std::string(10 - num.size(), '0') + num + " 00000 n \n";
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// The low bytes of v, little-endian.
inline std::string le(std::uint32_t v, int bytes)
{
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

// One TNEF attribute: level, id, length, data, and the sum of its bytes.
inline std::string tnef_attribute(int level, std::uint32_t id, const std::string& data)
{
  std::uint32_t sum = 0;
  for (char c : data) sum += static_cast<std::uint8_t>(c);
  return std::string(1, static_cast<char>(level)) + le(id, 4) + le(static_cast<std::uint32_t>(data.size()), 4) + data +
         le(sum & 0xffff, 2);
}

// A winmail.dat as Outlook sends it, with one attachment per title: each
// starts with its rendering data and carries its title and contents.
inline std::string winmail(const std::vector<std::string>& titles)
{
  constexpr std::uint32_t tnef_version = 0x00089006, attach_rend_data = 0x00069002, attach_title = 0x00018010,
                          attach_data = 0x0006800f;
  std::string out = le(0x223e9f78, 4) + le(0x1234, 2);
  out += tnef_attribute(1, tnef_version, le(0x00010000, 4));
  for (const std::string& t : titles) {
    out += tnef_attribute(2, attach_rend_data, le(1, 2) + le(0xffffffff, 4) + std::string(8, '\0'));
    out += tnef_attribute(2, attach_title, t + std::string(1, '\0'));
    out += tnef_attribute(2, attach_data, "MZ contents of " + t);
  }
  return out;
}

} // namespace test_doc

namespace test_doc {

// One tar entry as bsdtar's pax output has it: a 512-byte header (name,
// octal size, type) and the content padded to the block.
inline std::string tar_entry(const std::string& name, char type, const std::string& content)
{
  std::string h(512, '\0');
  h.replace(0, name.size(), name);
  char size[12];
  std::snprintf(size, sizeof size, "%011o", static_cast<unsigned>(content.size()));
  h.replace(124, 11, size);
  h[156] = type;
  h.replace(257, 6, std::string("ustar\0", 6));
  std::string e = h + content;
  e.resize((e.size() + 511) / 512 * 512, '\0');
  return e;
}

inline std::string tar_end() { return std::string(1024, '\0'); }

} // namespace test_doc

// The document probe over arbitrary bytes, and over zips built here from
// the input out of the names and types that matter (the OPC part list,
// mimetype, its declared types, parts under embeddings) in any order, stored
// or not: the format read from the directory is the model's (a part list
// anywhere; a first, stored mimetype naming a type; not both), the one read
// from the first header alone is the model's for that member, and a name's
// format is the one Windows saves it under.
#include "fuzz/fuzz_dir.h"
#include "readers/zip_document.h"

#include <string_view>

using namespace fuzz_dir;

namespace {

struct member {
  std::string name;
  std::string data;
  bool stored;
};

constexpr std::string_view names[] = {"[Content_Types].xml",   "mimetype", "MIMETYPE", "word/document.xml",
                                      "word/embeddings/a.exe", "a.js",     "Object 1", "[content_types].xml"};
constexpr std::string_view types[] = {"application/epub+zip",           "application/vnd.oasis.opendocument.text",
                                      "application/vnd.sun.xml.writer", "application/zip",
                                      "application/epub+zip\n",         ""};

doc_format model_type(const std::string& data)
{
  if (data == "application/epub+zip") return doc_format::epub;
  if (data == "application/vnd.oasis.opendocument.text" || data == "application/vnd.sun.xml.writer")
    return doc_format::odf;
  return doc_format::none;
}

bool is_part_list(const std::string& name)
{
  std::string lower = name;
  for (char& c : lower) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  return lower == "[content_types].xml";
}

doc_format model(const std::vector<member>& members, std::size_t count)
{
  bool part_list = false;
  doc_format first = doc_format::none;
  for (std::size_t i = 0; i < members.size() && i < count; ++i) {
    part_list = part_list || is_part_list(members[i].name);
    if (i == 0 && members[i].stored && (members[i].name == "mimetype" || members[i].name == "MIMETYPE"))
      first = model_type(members[i].data);
  }
  if (part_list) return first == doc_format::none ? doc_format::opc : doc_format::none;
  return first;
}

// Every member in both the central directory and its local header, each
// with the sizes known; "deflated" ones only say so.
std::string build(const std::vector<member>& members)
{
  std::string body, central;
  for (const member& m : members) {
    const std::string sizes = le(m.data.size(), 4) + le(m.data.size(), 4);
    const std::string common = le(0, 2) + le(m.stored ? 0 : 8, 2) + le(0, 8) + sizes + le(m.name.size(), 2);
    central += "PK\x01\x02" + le(20, 2) + le(20, 2) + common + le(0, 8) + le(0, 4) + le(body.size(), 4) + m.name;
    body += "PK\x03\x04" + le(20, 2) + common + le(0, 2) + m.name + m.data;
  }
  return body + central + "PK\x05\x06" + le(0, 4) + le(members.size(), 2) + le(members.size(), 2) +
         le(central.size(), 4) + le(body.size(), 4) + le(0, 2);
}

doc_format read_content(const std::string& bytes)
{
  static int fd = memfd_create("fuzz_zip_document", MFD_CLOEXEC);
  if (fd == -1 || ftruncate(fd, 0) == -1 ||
      pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
    fail("memory file");
  doc_format got = doc_format::none;
  if (zip_document_read({fd, 0, bytes.size()}, &got) != 0) fail("the probe did not end with 0");
  return got;
}

doc_format read_head(const std::string& bytes)
{
  return zip_document_head(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  if (size == 0) return 0;
  if (data[0] % 4 == 0) {
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    static_cast<void>(read_content(bytes));
    static_cast<void>(read_head(bytes));
    static_cast<void>(zip_document_shows(std::string_view(bytes)));
    // Windows saves a name without its trailing dots and blanks.
    if (zip_document_format_of_name(bytes) != zip_document_format_of_name(bytes + ". ."))
      fail("trailing dots and blanks changed the name's format");
    return 0;
  }
  cursor in{data + 1, size - 1};
  std::vector<member> members(in.byte() % 6);
  for (member& m : members) {
    const std::uint8_t how = in.byte();
    m.name = std::string(names[how % std::size(names)]);
    m.data = std::string(types[(how >> 3) % std::size(types)]);
    m.stored = (how & 0x80) == 0;
  }
  const std::string zip = build(members);
  if (read_content(zip) != model(members, members.size())) fail("the directory's format differs from the model");
  if (read_head(zip) != model(members, 1)) fail("the first header's format differs from the model");
  return 0;
}

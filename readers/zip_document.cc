#include "readers/zip_document.h"

#include "common/lowercase.h"
#include "readers/zip_dir.h"

#include <cstdint>

namespace {

struct extension {
  std::string_view name;
  doc_format format;
};

// The extensions whose files the system hands to a document program, by the
// format that program reads. Sources: ECMA-376 Part 1 and Office's file
// associations (Word, Excel, PowerPoint and Visio documents, templates,
// macro-enabled forms, add-ins, slides and themes), ECMA-388 and Windows'
// XPS Viewer (xps, oxps), OASIS ODF 1.2 Appendix C (the OpenDocument
// extensions, database included) with OpenOffice.org 1.x's, and EPUB 3 OCF.
// .otf (a formula template) is left out: Windows and macOS hand it to the
// font viewer, so a zip named so is no OpenDocument file to anyone.
constexpr extension extensions[] = {
    {"docx", doc_format::opc},  {"docm", doc_format::opc}, {"dotx", doc_format::opc}, {"dotm", doc_format::opc},
    {"xlsx", doc_format::opc},  {"xlsm", doc_format::opc}, {"xltx", doc_format::opc}, {"xltm", doc_format::opc},
    {"xlsb", doc_format::opc},  {"xlam", doc_format::opc}, {"pptx", doc_format::opc}, {"pptm", doc_format::opc},
    {"potx", doc_format::opc},  {"potm", doc_format::opc}, {"ppsx", doc_format::opc}, {"ppsm", doc_format::opc},
    {"ppam", doc_format::opc},  {"sldx", doc_format::opc}, {"sldm", doc_format::opc}, {"thmx", doc_format::opc},
    {"vsdx", doc_format::opc},  {"vsdm", doc_format::opc}, {"vssx", doc_format::opc}, {"vssm", doc_format::opc},
    {"vstx", doc_format::opc},  {"vstm", doc_format::opc}, {"xps", doc_format::opc},  {"oxps", doc_format::opc},
    {"odt", doc_format::odf},   {"ott", doc_format::odf},  {"odm", doc_format::odf},  {"oth", doc_format::odf},
    {"ods", doc_format::odf},   {"ots", doc_format::odf},  {"odp", doc_format::odf},  {"otp", doc_format::odf},
    {"odg", doc_format::odf},   {"otg", doc_format::odf},  {"odc", doc_format::odf},  {"otc", doc_format::odf},
    {"odf", doc_format::odf},   {"odi", doc_format::odf},  {"oti", doc_format::odf},  {"odb", doc_format::odf},
    {"sxw", doc_format::odf},   {"stw", doc_format::odf},  {"sxc", doc_format::odf},  {"stc", doc_format::odf},
    {"sxi", doc_format::odf},   {"sti", doc_format::odf},  {"sxd", doc_format::odf},  {"std", doc_format::odf},
    {"epub", doc_format::epub},
};

constexpr std::string_view content_types_part = "[content_types].xml";
// OPC may store a part interleaved, as pieces "<part>/[0].piece" and on.
constexpr std::string_view content_types_piece = "[content_types].xml/[0].piece";
constexpr std::string_view mimetype_member = "mimetype";

struct declared_type {
  std::string_view prefix;
  bool whole; // the content is the prefix exactly, not a family of types
  doc_format format;
};

constexpr declared_type declared_types[] = {
    {"application/epub+zip", true, doc_format::epub},
    {"application/vnd.oasis.opendocument.", false, doc_format::odf},
    {"application/vnd.sun.xml.", false, doc_format::odf},
};

bool same_ci(std::string_view a, std::string_view b)
{
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lowercase_byte(a[i]) != lowercase_byte(b[i])) return false;
  return true;
}

// The bytes of s from at on; substr would bring the C++ runtime's throw
// with it, which the programs do not link.
std::string_view from(std::string_view s, std::size_t at) { return {s.data() + at, s.size() - at}; }

bool starts_ci(std::string_view s, std::string_view prefix)
{
  return s.size() >= prefix.size() && same_ci({s.data(), prefix.size()}, prefix);
}

// A subtype of a family: lowercase letters, digits, dots and dashes.
bool is_subtype(std::string_view s)
{
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) return false;
  return true;
}

// The format a mimetype member's whole content declares, or none. The
// packaging rules want the bare type: no line end, no padding.
doc_format declared_format(std::string_view content)
{
  for (const declared_type& t : declared_types) {
    if (t.whole ? content == t.prefix : content.starts_with(t.prefix) && is_subtype(from(content, t.prefix.size())))
      return t.format;
  }
  return doc_format::none;
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A folder of embedded objects, or an OpenDocument embedded object:
// "Object 1" as OpenDocument names them, "Obj102" as OpenOffice.org 1 did.
bool shown_component(std::string_view component, bool last)
{
  if (!last && same_ci(component, "embeddings")) return true;
  constexpr std::string_view object = "object";
  constexpr std::string_view obj = "obj";
  if (starts_ci(component, object) && component.size() > object.size())
    return component[object.size()] == ' ' || is_digit(component[object.size()]);
  return starts_ci(component, obj) && component.size() > obj.size() && is_digit(component[obj.size()]);
}

// Both views of one zip, read at once.
struct views {
  zip_document_probe central;
  zip_document_probe local;
  dir_window content;
};

int view_member(void* context, const dir_member& member, const long_name& name)
{
  views* v = static_cast<views*>(context);
  // A Unicode Path names a member again; a cut form is a second name of it.
  if (member.cut || (member.view != member_view::zip_central && member.view != member_view::zip_local)) return 0;
  zip_document_probe* p = member.view == member_view::zip_central ? &v->central : &v->local;
  const std::string_view whole =
      name.length <= long_name_head ? std::string_view(name.head.data(), name.length) : std::string_view();
  std::string_view content;
  if (p->members == 0 && whole == mimetype_member && member.stored && member.data_size <= zip_document_mimetype_max) {
    const unsigned char* bytes = nullptr;
    const int got = dir_window_get(&v->content, member.data_at, static_cast<std::size_t>(member.data_size), &bytes);
    if (got == -1) return -1;
    if (got == 1) content = std::string_view(reinterpret_cast<const char*>(bytes), member.data_size);
  }
  zip_document_member(p, whole, member.stored, content);
  return 0;
}

} // namespace

const char* doc_format_word(doc_format f)
{
  switch (f) {
  case doc_format::opc: return "OOXML/XPS";
  case doc_format::odf: return "OpenDocument";
  case doc_format::epub: return "EPUB";
  default: return "none";
  }
}

doc_format zip_document_format_of_name(std::string_view name)
{
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  const std::size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return doc_format::none;
  const std::string_view ending = from(name, dot + 1);
  for (const extension& e : extensions)
    if (same_ci(ending, e.name)) return e.format;
  return doc_format::none;
}

void zip_document_start(zip_document_probe* p) { *p = {0, false, doc_format::none}; }

void zip_document_member(zip_document_probe* p, std::string_view name, bool stored, std::string_view content)
{
  if (same_ci(name, content_types_part) || same_ci(name, content_types_piece)) p->content_types = true;
  if (p->members == 0 && stored && same_ci(name, mimetype_member)) p->first = declared_format(content);
  ++p->members;
}

doc_format zip_document_content(const zip_document_probe& p)
{
  if (p.content_types) return p.first == doc_format::none ? doc_format::opc : doc_format::none;
  return p.first;
}

int zip_document_read(const dir_file& file, doc_format* content)
{
  *content = doc_format::none;
  static views v;
  zip_document_start(&v.central);
  zip_document_start(&v.local);
  dir_window_start(&v.content, file);
  if (zip_dir_read(file, {view_member, &v}) == -1) return -1;
  const doc_format central = zip_document_content(v.central);
  const doc_format local = zip_document_content(v.local);
  // A view that names nothing says nothing; two that disagree, too much.
  if (v.central.members == 0) *content = local;
  else if (v.local.members == 0 || central == local) *content = central;
  return 0;
}

doc_format zip_document_head(const unsigned char* head, std::size_t len)
{
  constexpr std::size_t fixed = 30;
  constexpr std::uint32_t size_unknown_or_encrypted = 1u << 3 | 1u << 0 | 1u << 6;
  if (len < fixed || dir_le32(head) != 0x04034b50) return doc_format::none;
  const std::uint32_t flags = dir_le16(head + 6);
  const std::uint32_t method = dir_le16(head + 8);
  const std::uint32_t csize = dir_le32(head + 18);
  const std::size_t name_len = dir_le16(head + 26);
  const std::size_t data_at = fixed + name_len + dir_le16(head + 28);
  if (data_at > len) return doc_format::none;
  const std::string_view name(reinterpret_cast<const char*>(head + fixed), name_len);
  const bool stored = method == 0 && (flags & size_unknown_or_encrypted) == 0;
  std::string_view content;
  if (stored && csize <= len - data_at)
    content = std::string_view(reinterpret_cast<const char*>(head + data_at), csize);
  zip_document_probe p;
  zip_document_start(&p);
  zip_document_member(&p, name, stored && content.size() == csize, content);
  return zip_document_content(p);
}

doc_format zip_document_of(std::string_view name, doc_format content)
{
  const doc_format by_name = zip_document_format_of_name(name);
  return by_name == content ? by_name : doc_format::none;
}

bool zip_document_shows(std::string_view member)
{
  std::size_t start = 0;
  for (std::size_t i = 0; i <= member.size(); ++i) {
    if (i < member.size() && !is_separator(member[i])) continue;
    if (shown_component({member.data() + start, i - start}, i == member.size())) return true;
    start = i + 1;
  }
  return false;
}

bool zip_document_shows(const long_name& member)
{
  if (member.length > long_name_head) return true;
  return zip_document_shows(std::string_view(member.head.data(), member.length));
}

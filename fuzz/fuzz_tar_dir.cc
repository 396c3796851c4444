// The tar reader over arbitrary bytes, and over tars built here from the
// input (V7, ustar with a prefix, GNU long names, pax paths and GNU sparse
// names in 'x' or Solaris 'X' headers, their values free to hold a NUL),
// whole or cut: a whole tar yields exactly the model's names in each view,
// as stored and cut at a NUL, a cut one only names the tar holds, and any
// bytes end with 0 and data inside the file.
#include "fuzz/fuzz_dir.h"
#include "readers/tar_dir.h"

#include <algorithm>

using namespace fuzz_dir;

namespace {

std::string header(const std::string& name, char type, std::size_t size, int form, const std::string& prefix)
{
  std::string h(512, '\0');
  h.replace(0, name.size(), name);
  char field[16];
  std::snprintf(field, sizeof field, "%011zo", size);
  h.replace(124, 11, field);
  h[156] = type;
  if (form == 1) {
    h.replace(257, 8,
              std::string("ustar\0"
                          "00",
                          8));
    h.replace(345, prefix.size(), prefix);
  } else if (form == 2) {
    h.replace(257, 8, std::string("ustar  \0", 8));
  }
  h.replace(148, 8, "        ");
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(field, sizeof field, "%06o", sum);
  h.replace(148, 7, std::string(field, 6) + '\0');
  return h;
}

std::string with_data(const std::string& h, const std::string& data)
{
  std::string padded = data;
  padded.resize((data.size() + 511) / 512 * 512, '\0');
  return h + padded;
}

std::string pax_record(const std::string& key, const std::string& value)
{
  const std::string body = " " + key + "=" + value + "\n";
  std::size_t len = body.size() + 1;
  while (std::to_string(len).size() + body.size() != len) ++len;
  return std::to_string(len) + body;
}

// A name of 1 to max bytes without NUL, which ends a header's name.
std::string name_from(cursor& in, std::size_t max)
{
  std::string n = in.bytes(1 + in.byte() % max);
  std::replace(n.begin(), n.end(), '\0', 'a');
  return n.empty() ? "n" : n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  if (size == 0) return 0;
  if (data[0] % 4 == 0) {
    read_all(tar_dir_read, std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    return 0;
  }
  cursor in{data + 1, size - 1};
  std::string tar;
  std::vector<std::string> header_names, long_names, pax_paths, pax_cut, sparse_names, sparse_cut;
  const std::size_t entries = in.byte() % 6;
  for (std::size_t k = 0; k < entries; ++k) {
    const std::uint8_t how = in.byte();
    const int form = how % 3;
    const std::string name = name_from(in, 100);
    std::string prefix;
    if (form == 1 && (how & 4) != 0) prefix = name_from(in, 155);
    if ((how & 8) != 0) {
      const std::string long_name = name_from(in, 300);
      tar += with_data(header("././@LongLink", 'L', long_name.size() + 1, 2, ""), long_name + '\0');
      long_names.push_back(shown(long_name));
    }
    if ((how & 16) != 0) {
      // A pax value may hold a NUL: its length says where it ends.
      const std::uint8_t pax = in.byte();
      const std::string path = in.bytes(in.byte() % 200);
      std::string records = pax_record("mtime", "1") + pax_record("path", path);
      if ((pax & 1) != 0) {
        const std::string sparse = in.bytes(in.byte() % 200);
        records += pax_record("GNU.sparse.name", sparse);
        sparse_names.push_back(shown(sparse));
        add_cut(&sparse_cut, sparse);
      }
      tar += with_data(header("PaxHeader", (pax & 2) != 0 ? 'X' : 'x', records.size(), 1, ""), records);
      pax_paths.push_back(shown(path));
      add_cut(&pax_cut, path);
    }
    const std::string content = in.bytes(in.byte() % 64);
    tar += with_data(header(name, '0', content.size(), form, prefix), content);
    header_names.push_back(shown(prefix.empty() ? name : prefix + "/" + name));
  }
  tar += std::string(1024, '\0');
  const bool cut = data[0] % 4 == 2;
  const std::size_t len = cut ? (in.byte() | in.byte() << 8) % (tar.size() + 1) : tar.size();
  const std::vector<seen> all = read_all(tar_dir_read, tar.substr(0, len));
  const auto got_header = of_view(all, member_view::tar_header);
  const auto got_long = of_view(all, member_view::tar_long_name);
  const auto got_pax = of_view(all, member_view::tar_pax_path);
  const auto got_pax_cut = of_view(all, member_view::tar_pax_path, true);
  const auto got_sparse = of_view(all, member_view::tar_sparse_name);
  const auto got_sparse_cut = of_view(all, member_view::tar_sparse_name, true);
  if (!cut) {
    if (got_header != header_names) fail("header names differ from the model");
    if (got_long != long_names) fail("long names differ from the model");
    if (got_pax != pax_paths) fail("pax paths differ from the model");
    if (got_pax_cut != pax_cut) fail("pax paths cut at NUL differ from the model");
    if (got_sparse != sparse_names) fail("sparse names differ from the model");
    if (got_sparse_cut != sparse_cut) fail("sparse names cut at NUL differ from the model");
    return 0;
  }
  auto holds = [](const std::vector<std::string>& names, const std::string& n) {
    return std::find(names.begin(), names.end(), n) != names.end();
  };
  for (const auto& n : got_header)
    if (!holds(header_names, n)) fail("a cut tar named a header name it lacks");
  for (const auto& n : got_long)
    if (!holds(long_names, n)) fail("a cut tar named a long name it lacks");
  for (const auto& n : got_pax)
    if (!holds(pax_paths, n)) fail("a cut tar named a pax path it lacks");
  for (const auto& n : got_pax_cut)
    if (!holds(pax_cut, n)) fail("a cut tar named a pax path cut at NUL it lacks");
  for (const auto& n : got_sparse)
    if (!holds(sparse_names, n)) fail("a cut tar named a sparse name it lacks");
  for (const auto& n : got_sparse_cut)
    if (!holds(sparse_cut, n)) fail("a cut tar named a sparse name cut at NUL it lacks");
  return 0;
}

// The OLE "Package" object: the icon a recipient double-clicks to open the
// file inside. Its native data, the \x01Ole10Native stream of a compound
// file or an RTF object's data, names that file four ways: the label under
// the icon, the path it was taken from, the temporary path it is saved to
// when opened, and, after the data, those again in UTF-16. Any of them may
// be what the recipient sees, so all are yielded.
#pragma once

#include "readers/embedded.h"
#include "readers/name.h"

#include <cstddef>
#include <cstdint>

struct package_reader {
  int state;
  std::uint32_t count;  // bytes of a number read, or of a field left
  std::uint32_t number; // the little-endian number being read
  std::uint32_t units;  // a UTF-16 field's bytes left
  bool stopped;         // the sink ended the reading
  utf16_name wide;
  long_name name;
};

// with_size: the stream form, which starts with the object's size; an RTF
// object's native data starts without it.
void package_start(package_reader* p, bool with_size);

// Consumes bytes, yielding each name as it ends: how many were consumed,
// fewer than len only when the sink stopped the reading (p->stopped).
std::size_t package_feed(package_reader* p, const char* bytes, std::size_t len, const name_sink& sink);

// Bytes the reader will pass over next without looking at them (the
// embedded file's content): a caller that can seek may skip them with
// package_skip instead of feeding them.
std::uint32_t package_skippable(const package_reader* p);
void package_skip(package_reader* p, std::uint32_t n);

// At the end of the data: a name cut short by it is yielded as far as it
// went. Returns 1 when the sink stopped the reading, else 0.
int package_finish(package_reader* p, const name_sink& sink);

// Test helpers shared by the writer's unit tests and the compiler's
// end-to-end tests: cdbmake's record format, and the file and shell
// helpers every test uses.
#pragma once

#include "tests/e2e/test_io.h"

#include <string>
#include <vector>

struct cdb_record {
  std::string key;
  std::string value;
};

// cdbmake's input format, which is also what cdbdump and cdb -d print.
inline std::string cdb_encode(const std::vector<cdb_record>& recs)
{
  std::string s;
  for (const cdb_record& r : recs)
    s +=
        "+" + std::to_string(r.key.size()) + "," + std::to_string(r.value.size()) + ":" + r.key + "->" + r.value + "\n";
  return s + "\n";
}

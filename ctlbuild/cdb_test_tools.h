// Test helpers shared by the writer's unit tests and the compiler's
// end-to-end tests: files, shell commands and cdbmake's record format.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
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
    s += "+" + std::to_string(r.key.size()) + "," + std::to_string(r.value.size()) + ":" + r.key +
         "->" + r.value + "\n";
  return s + "\n";
}

inline std::string slurp(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a shell command: its standard output, then "<exit N>" if it failed.
inline std::string sh(const std::string& command)
{
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return "<popen failed>";
  char chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, p)) > 0) out.append(chunk, n);
  int status = pclose(p);
  if (status != 0)
    out += "<exit " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 1000) + ">";
  return out;
}

inline std::string quote(const std::string& s) { return "'" + s + "'"; }

// Files and shell commands for tests. Header-only, so that the stand-in
// qmail-queue and ctlbuild's unit tests use the same few helpers as the
// end-to-end harness without linking it.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

// Writes every byte, continuing short writes; -1 on a real error.
inline int write_all(int fd, const char* p, std::size_t n)
{
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w == -1) {
      if (errno == EINTR) continue;
      return -1;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return 0;
}

// The whole file; "" when it cannot be opened, which a test comparing with
// expected contents reports as a difference.
inline std::string read_file(const std::string& path)
{
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Replaces the file with exactly these bytes and this mode, or throws.
inline void write_file(const std::string& path, const std::string& bytes, mode_t mode = 0644)
{
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  f.close();
  if (!f || chmod(path.c_str(), mode) == -1) throw std::runtime_error("write " + path + ": " + std::strerror(errno));
}

// One shell word that stands for exactly s, whatever it holds.
inline std::string quote(const std::string& s)
{
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs a shell command: its standard output, then "<exit N>" if it failed.
inline std::string sh(const std::string& command)
{
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return "<popen failed>";
  char chunk[65536];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, p)) > 0) out.append(chunk, n);
  int status = pclose(p);
  if (status != 0) out += "<exit " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 1000) + ">";
  return out;
}

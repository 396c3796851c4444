// Every installed program links against libc alone, so they run on any
// machine with qmail and nothing else.
#include "tests/e2e/test_io.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

TEST(Linkage, ProductionProgramsNeedOnlyLibc)
{
#ifdef QUELMAR_SANITIZED
  GTEST_SKIP() << "a sanitized build links the sanitizer runtimes";
#endif
  for (const std::string program : {QUELMAR_BIN, CTLBUILD_BIN, CHECK_BIN}) {
    SCOPED_TRACE(program);
    const std::string out = sh("ldd " + quote(program) + " 2>&1");
    int libc = 0;
    std::istringstream lines(out);
    for (std::string l; std::getline(lines, l);) {
      // The kernel's vdso and the dynamic loader come with every program.
      if (l.find("linux-vdso.so") != std::string::npos || l.find("ld-linux") != std::string::npos) continue;
      if (l.find("libc.so.") != std::string::npos) {
        ++libc;
        continue;
      }
      ADD_FAILURE() << "links more than libc: " << l;
    }
    EXPECT_EQ(libc, 1) << out;
  }
}

} // namespace

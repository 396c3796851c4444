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

// The expander carries libarchive and its codecs inside it: no shared
// library to map at each start, and none of those libxml2 and ICU bring.
TEST(Linkage, ExpanderIsStatic)
{
#ifdef QUELMAR_SANITIZED
  GTEST_SKIP() << "a sanitized build cannot link statically";
#endif
  const std::string out = sh("ldd " + quote(EXPAND_BIN) + " 2>&1");
  EXPECT_NE(out.find("not a dynamic executable"), std::string::npos) << out;
  // And it still reads what it is for: a deflated zip inside a zip.
  const std::string listed =
      sh("d=$(mktemp -d) && cd \"$d\" && echo hi > a.exe && zip -q in.zip a.exe && zip -q out.zip in.zip && " +
         quote(EXPAND_BIN) + " out.zip 1000000 100 0 < out.zip | tr '\\0' '\\n'; rm -rf \"$d\"");
  EXPECT_NE(listed.find("a.exe"), std::string::npos) << listed;
}

} // namespace

/*
 * Tests how the environment becomes settings: each case of a table sets the variables, reads them
 * back through unpack_timeout_from_env or read_settings and checks the result, and the variables
 * are unset at the end so later tests see them unset.
 */
#include "exam/settings.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>

namespace {

// Sets or, for nullptr, unsets one variable.
void put_env(const char* name, const char* value)
{
  // setenv with overwrite 1 replaces whatever value the case before left.
  if (value == nullptr) unsetenv(name);
  else setenv(name, value, 1);
}

TEST(UnpackTimeout, SettingIsReadAndClamped)
{
  struct Case {
    const char* value; // nullptr: unset
    int seconds;
  };
  // " 30s" gives 30 because leading blanks are skipped and reading stops at the s; twenty nines
  // overflow strtol and saturate before the clamp to 3600.
  const Case cases[] = {
      {nullptr, 120},
      {"", 120},
      {"abc", 120},
      {"0", 120},
      {"-5", 120},
      {"2", 2},
      {" 30s", 30},
      {"3600", 3600},
      {"3601", 3600},
      {"99999", 3600},
      {"99999999999999999999", 3600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    put_env("QUELMAR_UNPACK_TIMEOUT", c.value);
    EXPECT_EQ(unpack_timeout_from_env(), c.seconds);
  }
  unsetenv("QUELMAR_UNPACK_TIMEOUT");
}

// The words of QUELMAR_ARCHIVES and QUELMAR_OPAQUE are exact, and the
// numbers read as atoi would without its overflow.
TEST(ReadSettings, EnvironmentWordsAndNumbers)
{
  struct Case {
    const char* archives;
    const char* opaque;
    const char* debug;
    bool archive_check;
    opaque_policy policy;
    bool opaque_invalid;
    int debug_level;
  };
  // Only exactly "0" turns archive_check off and only exactly "refuse" refuses: "00", "0 " and
  // "Refuse" fall back to the defaults, and every opaque value other than "pass" sets
  // opaque_invalid.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, true, opaque_policy::pass, false, 0},
      {"0", "refuse", "3", false, opaque_policy::refuse, false, 3},
      {"00", "pass", " 4x", true, opaque_policy::pass, false, 4},
      {"", "Refuse", "-2", true, opaque_policy::pass, true, -2},
      {"1", "", "99999999999999999999", true, opaque_policy::pass, true, INT_MAX},
      {"0 ", "refuse ", "-99999999999999999999", true, opaque_policy::pass, true, INT_MIN},
  };
  // The settings and the buffer are static to keep them off the stack; s is reset for each case
  // before it is read.
  static settings s;
  static step_buffer_t buffer;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.archives ? c.archives : "unset") + " / " + (c.opaque ? c.opaque : "unset") + " / " +
                 (c.debug ? c.debug : "unset"));
    put_env("QUELMAR_ARCHIVES", c.archives);
    put_env("QUELMAR_OPAQUE", c.opaque);
    put_env("QUELMAR_DEBUG", c.debug);
    s = settings{};
    read_settings(&s, buffer);
    EXPECT_EQ(s.archive_check, c.archive_check);
    EXPECT_EQ(s.opaque, c.policy);
    EXPECT_EQ(s.opaque_invalid, c.opaque_invalid);
    EXPECT_EQ(s.debug_level, c.debug_level);
  }
  for (const char* name : {"QUELMAR_ARCHIVES", "QUELMAR_OPAQUE", "QUELMAR_DEBUG"}) unsetenv(name);
}

} // namespace

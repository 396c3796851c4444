// S/MIME seen from outside: messages signed by Debian's openssl (made by
// make_smime_fixtures.sh), run through the sandbox scanner with Debian's
// ripmime. Opaque signing hides the signed entity inside smime.p7m, which
// clients open and show as the message: its attachments are judged as the
// message's own. Detached signatures and encrypted mail stay as they were.
#include "tests/e2e/harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace harness;

namespace {

const std::string default_list = ".exe\n.scr\n.pif\n.bat\n.com\n.vbs\n";

std::string smime(const std::string& name) { return fixture("smime/" + name + ".eml"); }

run_result run_with(const std::string& message, const std::vector<std::pair<std::string, std::string>>& env)
{
  reset_sandbox();
  write_attach_list(default_list);
  return run_scanner(basic_run(message, standard_envelope(), env));
}

class ScannerSmime : public scanner_fixture {};

TEST_F(ScannerSmime, AttachmentsInsideOpaqueSignedDataAreRefused)
{
  const struct {
    const char* name;
    std::string message;
  } cases[] = {
      {"DER", smime("opaque_exe")},
      {"BER, indefinite lengths and pieces", smime("opaque_indefinite_exe")},
      {"signed data in signed data in signed data", smime("levels3_exe")},
      {"detached signature, as before", smime("detached_exe")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const run_result r = run_with(c.message, {});
    EXPECT_TRUE(refused_as(r, "invoice.exe"));
    EXPECT_TRUE(work_root_entries().empty());
  }
}

// Under QUELMAR_OPAQUE=refuse, which would refuse anything opaque: signed
// data opened, a detached signature (signed data without content) and
// encrypted data all pass, byte for byte.
TEST_F(ScannerSmime, HarmlessSignedAndEncryptedMailIsQueuedUnchanged)
{
  const struct {
    const char* name;
    std::string message;
  } cases[] = {
      {"opaque-signed pdf", smime("opaque_pdf")},
      {"detached-signed pdf", smime("detached_pdf")},
      {"encrypted, an exe inside", smime("enveloped")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const run_result r = run_with(c.message, {{"QUELMAR_OPAQUE", "refuse"}});
    EXPECT_TRUE(queued_unchanged(r, c.message));
  }
}

// The signed entity's own file is gone once it is unpacked: it is never
// judged as an attachment. What ripmime wrote of it stays with the parts.
TEST_F(ScannerSmime, TheEntityFileDoesNotOutliveItsUnpacking)
{
  write_attach_list(default_list);
  const run_result r = run_scanner(level1_run(smime("opaque_pdf"), "2"));
  EXPECT_EQ(r.status, 0);
  const std::string work_dir = started_work_dir(r.err);
  ASSERT_FALSE(work_dir.empty());
  const std::vector<std::string> files = tree(work_dir);
  EXPECT_NE(std::find(files.begin(), files.end(), "invoice.pdf"), files.end()) << testing::PrintToString(files);
  for (const std::string& f : files) EXPECT_EQ(f.find("signed-entity"), std::string::npos) << f;
}

// Signed data that cannot be read, or nested past the levels opened, is
// opaque: judged by QUELMAR_OPAQUE, never deferred.
TEST_F(ScannerSmime, DamagedOrTooDeepSignedDataIsOpaque)
{
  const struct {
    const char* name;
    std::string message;
    std::string line;   // the progress line's words
    std::string record; // under refuse
  } cases[] = {
      {"cut inside the entity", smime("damaged"), "cannot open signed data smime.p7m", "smime.p7m damaged"},
      {"four levels", smime("levels4_exe"), "signed data inside signed data smime_3.p7m", "smime_3.p7m too-deep"},
  };
  for (const auto& c : cases) {
    for (const char* policy : {"pass", "refuse"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + policy);
      const run_result r = run_with(c.message, {{"QUELMAR_DEBUG", "1"}, {"QUELMAR_OPAQUE", policy}});
      EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
      if (std::string(policy) == "pass") {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(load_record().msg, c.message);
      } else {
        EXPECT_EQ(r.status, 31) << r.err;
        EXPECT_NE(r.err.find(c.record + ":"), std::string::npos) << r.err;
        EXPECT_FALSE(load_record().ran);
      }
    }
  }
}

// ripmime run on the entity alone is replaced: one that rejects it (a
// status of its own) leaves the part opaque, damaged, as the outer message
// unpacked fine and a deferral would come back on every retry; one that
// is killed defers, as the message's own unpacking does.
TEST_F(ScannerSmime, RipmimeFailingOnTheEntity)
{
  const std::string message = smime("opaque_pdf");
  const auto run = [&](const std::string& on_entity, const char* policy) {
    reset_sandbox();
    write_attach_list(default_list);
    install_ripmime_script("case \"$3\" in signed-entity.*) " + on_entity + " ;; esac\nexec /usr/bin/ripmime \"$@\"\n");
    return run_scanner(basic_run(message, standard_envelope(), {{"QUELMAR_DEBUG", "1"}, {"QUELMAR_OPAQUE", policy}}));
  };
  run_result r = run("exit 3", "pass");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find(line("cannot open signed data smime.p7m: opaque, passed")), std::string::npos) << r.err;
  EXPECT_EQ(load_record().msg, message);

  r = run("exit 3", "refuse");
  EXPECT_EQ(r.status, 31);
  EXPECT_NE(r.err.find(":smime.p7m damaged:"), std::string::npos) << r.err;

  r = run("kill -9 $$", "pass");
  EXPECT_EQ(r.status, 71);
  EXPECT_NE(r.err.find(line("ripmime error on the signed entity of smime.p7m")), std::string::npos) << r.err;
  EXPECT_FALSE(load_record().ran);
}

} // namespace

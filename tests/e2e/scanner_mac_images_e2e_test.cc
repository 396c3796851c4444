// macOS disk images, seen from outside: HFS+ volumes written here (no
// Debian tool writes HFS+), raw or in a UDIF of raw blocks, known by their
// content and listed by Debian's 7zz, through the real ripmime.
#include "tests/disk_images.h"
#include "tests/e2e/harness.h"

#include <gtest/gtest.h>

#include <string>

using namespace harness;

namespace {

class ScannerMacImages : public scanner_fixture {
protected:
  void SetUp() override { fresh(); }
  static void fresh()
  {
    reset_sandbox();
    write_attach_list(".exe\n.app\n");
  }
};

std::string raw_hfs(const std::string& folder, const std::string& file) { return test_disk::hfs_plus(folder, file); }
std::string dmg(const std::string& folder, const std::string& file)
{
  return test_disk::udif(test_disk::hfs_plus(folder, file));
}

struct image_case {
  const char* name;
  const char* file; // the attachment's name
  std::string (*image)(const std::string& folder, const std::string& file);
  const char* folder; // forbidden: a bundle, or a folder holding invoice.exe
  const char* shown;
};

const image_case image_cases[] = {
    {"an .app bundle in a UDIF", "Viewer.dmg", dmg, "Viewer.app", "viewer.dmg/vol/viewer.app"},
    {"a program in a UDIF", "Viewer.dmg", dmg, "Docs", "viewer.dmg/vol/docs/invoice.exe"},
    {"a UDIF under another name", "notes.pdf", dmg, "Viewer.app", "notes.pdf/vol/viewer.app"},
    {"an .app bundle in a raw HFS+ volume", "volume.img", raw_hfs, "Viewer.app", "volume.img/vol/viewer.app"},
    {"a program in a raw HFS+ volume", "volume.img", raw_hfs, "Docs", "volume.img/vol/docs/invoice.exe"},
};

// The forbidden name refuses with its path in the image; its harmless twin
// (a folder Viewer holding readme.txt) is queued byte for byte under
// either QUELMAR_OPAQUE.
TEST_F(ScannerMacImages, AForbiddenNameRefusesItsTwinPasses)
{
  for (const image_case& c : image_cases) {
    for (const bool forbidden : {true, false}) {
      const std::string folder = forbidden ? c.folder : "Viewer";
      const std::string file = forbidden && std::string(c.folder) == "Docs" ? "invoice.exe" : "readme.txt";
      const std::string message = message_with_file(c.file, c.image(folder, file));
      for (const char* policy : {"pass", "refuse"}) {
        SCOPED_TRACE(std::string(c.name) + (forbidden ? ", forbidden, " : ", harmless, ") + policy);
        fresh();
        run_result r = run_scanner(basic_run(message, standard_envelope(), {{"QUELMAR_OPAQUE", policy}}));
        if (forbidden) {
          EXPECT_TRUE(refused_as(r, c.shown));
        } else {
          EXPECT_TRUE(queued_unchanged(r, message));
        }
        EXPECT_TRUE(work_root_entries().empty());
      }
    }
  }
}

// A UDIF whose chunk table points past the file's end: 7-Zip shows the
// volume as one file it cannot open, a container below the one listed,
// so the image is opaque; a forbidden name inside is not seen, as macOS
// would not mount it either. An APFS superblock over noise cannot be
// listed at all.
TEST_F(ScannerMacImages, ImagesThatDoNotHoldTogetherAreOpaque)
{
  const std::string broken = test_disk::udif(test_disk::hfs_plus("Viewer", "readme.txt"), 1ULL << 40);
  std::string apfs(65536, 'x');
  apfs.replace(32, 4, "NXSB");
  const struct {
    std::string file;
    std::string bytes;
    std::string line;
    std::string record;
  } cases[] = {
      {"broken.dmg", broken, "archive inside archive broken.dmg", "broken.dmg too-deep"},
      {"noise.img", apfs, "cannot list archive noise.img", "noise.img unlistable"},
  };
  for (const auto& c : cases) {
    const std::string message = message_with_file(c.file, c.bytes);
    for (const char* policy : {"pass", "refuse"}) {
      SCOPED_TRACE(c.file + ", " + policy);
      fresh();
      run_options o = level1_run(message);
      o.env.emplace_back("QUELMAR_OPAQUE", policy);
      run_result r = run_scanner(o);
      const bool refuse = std::string(policy) == "refuse";
      EXPECT_EQ(r.status, refuse ? 31 : 0) << r.err;
      EXPECT_NE(r.err.find(line(c.line + ": opaque, " + (refuse ? "refused" : "passed"))), std::string::npos) << r.err;
      EXPECT_EQ(load_record().ran, !refuse);
      if (!refuse) {
        EXPECT_EQ(load_record().msg, message);
      }
    }
  }
}

} // namespace

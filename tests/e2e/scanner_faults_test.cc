// Faults from outside the scanner: a full disk, input descriptors that
// cannot be read, a work root that is not a directory, a work directory name
// already taken. Each ends with its status, and qmail-queue gets either the
// whole message and envelope or nothing at all.
#include "tests/e2e/harness.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace harness;
namespace fs = std::filesystem;

namespace {

// A small tmpfs over the work root for the life of the guard: the disk the
// scanner spools to, and that ripmime unpacks to, is then this small.
class small_disk {
public:
  explicit small_disk(const std::string& limits)
  {
    const std::string opts = limits + ",mode=0755";
    if (mount("tmpfs", work_root().c_str(), "tmpfs", 0, opts.c_str()) == 0) mounted_ = true;
    else error_ = std::strerror(errno);
  }
  ~small_disk()
  {
    if (mounted_) umount2(work_root().c_str(), MNT_DETACH);
  }
  small_disk(const small_disk&) = delete;
  small_disk& operator=(const small_disk&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

private:
  bool mounted_ = false;
  std::string error_;
};

// A program that sets up the descriptors or the work root its own way and
// then execs the sandbox scanner in its place (same process, same pid).
std::string wrapper(const std::string& name, const std::string& body)
{
  const std::string path = sandbox_root() + "/" + name;
  install_script(path, body);
  return path;
}

class ScannerFaults : public scanner_fixture {};

// ENOSPC, unlike the file size limit, also stops ripmime, and it comes
// from the disk rather than from the process.
TEST_F(ScannerFaults, DiskFullWhileSpooling)
{
  struct Case {
    const char* name;
    std::size_t message_bytes;
    const char* keep;
    int status;
    std::vector<std::string> middle;
  };
  const Case cases[] = {
      // The message alone is larger than the disk.
      {"message beyond the disk, removed", 100000, "0", 71, {"error writing msg error: 28"}},
      {"message beyond the disk, kept", 100000, "1", 71, {"error writing msg error: 28"}},
      // The message takes the last block; the envelope finds none.
      {"envelope beyond the disk, removed", 65536, "0", 54, {}},
      {"envelope beyond the disk, kept", 65536, "1", 54, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_sandbox();
    small_disk disk("size=64k");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs on the work root: " << disk.error();
    const std::string message(c.message_bytes, 'm');
    run_result r = run_scanner(level1_run(message, c.keep));
    EXPECT_EQ(r.status, c.status);
    const std::string dir = started_work_dir(r.err);
    EXPECT_EQ(r.err, started_lines(dir, c.middle, {exit_line(c.status)}));
    EXPECT_FALSE(load_record().ran);
    if (c.keep == std::string("0")) {
      EXPECT_EQ(work_root_entries(), std::vector<std::string>{});
      continue;
    }
    // What did land is the start of the input, never anything else.
    const std::string msg = read_file(spool_path(dir, "msg"));
    const std::string addr = read_file(spool_path(dir, "addr"));
    if (c.status == 71) {
      EXPECT_EQ(msg.size(), 65536u);
      EXPECT_TRUE(msg == message.substr(0, msg.size()));
      EXPECT_FALSE(exists(spool_path(dir, "addr")));
    } else {
      EXPECT_TRUE(msg == message);
      EXPECT_EQ(addr, "");
    }
  }
}

// ripmime writes what fits, drops a part it cannot create, and exits 0
// either way; only its stderr, which goes nowhere, tells. A full disk after
// unpacking therefore defers the message: on a disk without a free inode a
// forbidden part would otherwise simply be missing, and the message passed.
TEST_F(ScannerFaults, DiskFullWhileUnpacking)
{
  struct Case {
    const char* name;
    const char* disk; // tmpfs size and inode limits
    const char* attachment;
  };
  const Case cases[] = {
      // About 41 KB spooled, 30 KB to unpack: 64 KB cannot hold both.
      {"forbidden part cut short", "size=64k", "Big.EXE"},
      {"harmless part cut short", "size=64k", "big.pdf"},
      // Inodes for the tmpfs root, the work directory, the two spool files
      // and ripmime's text part: none is left for the attachment.
      {"no inode for the forbidden part", "size=1m,nr_inodes=5", "Big.EXE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_sandbox();
    write_attach_list(".exe\n");
    small_disk disk(c.disk);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs on the work root: " << disk.error();
    run_result r = run_scanner(level1_run(message_with_attachment(c.attachment, 30000), "0"));
    EXPECT_EQ(r.status, 71);
    EXPECT_EQ(r.err, started_lines(started_work_dir(r.err), {"ripmime error", exit_line(71)}));
    EXPECT_FALSE(load_record().ran);
    EXPECT_EQ(work_root_entries(), std::vector<std::string>{});
  }
}

// Open, but not for reading: the same ends as when they are closed.
TEST_F(ScannerFaults, InputDescriptorsThatCannotBeRead)
{
  struct Case {
    const char* name;
    const char* redirect; // shell redirection applied before the exec
    int status;
  };
  const Case cases[] = {
      {"message descriptor is a directory", "0</", 71},
      {"message descriptor open for writing only", "0>/dev/null", 71},
      {"envelope descriptor is a directory", "1</", 54},
      {"envelope descriptor open for writing only", "1>/dev/null", 54},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_sandbox();
    run_options o = level1_run("Subject: x\n\nbody\n", "0");
    o.program = wrapper("unreadable.sh", "exec " + quote(scanner_path()) + " " + c.redirect + "\n");
    run_result r = run_scanner(o);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, started_lines(started_work_dir(r.err), {exit_line(c.status)}));
    EXPECT_FALSE(load_record().ran);
    EXPECT_EQ(work_root_entries(), std::vector<std::string>{});
  }
}

// mkdir fails, and the run ends at once without removing anything: what
// stands at the work root's place is not the scanner's.
TEST_F(ScannerFaults, WorkRootThatIsNotADirectory)
{
  struct Case {
    const char* name;
    bool file; // else a dangling symbolic link
    int errno_seen;
  };
  const Case cases[] = {
      {"a regular file", true, ENOTDIR},
      {"a dangling symbolic link", false, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_sandbox();
    fs::remove(work_root());
    if (c.file) std::ofstream(work_root()) << "not a directory\n";
    else fs::create_symlink(sandbox_root() + "/nowhere", work_root());
    run_result r = run_scanner(level1_run("m\n", "0"));
    EXPECT_EQ(r.status, 71);
    EXPECT_EQ(r.err, started_lines(started_work_dir(r.err),
                                   {"error making work dir, exit 400, errno: " + std::to_string(c.errno_seen)}));
    if (c.file) EXPECT_EQ(read_file(work_root()), "not a directory\n");
    else EXPECT_TRUE(fs::is_symlink(work_root()));
    EXPECT_FALSE(exists(sandbox_root() + "/nowhere"));
    EXPECT_FALSE(load_record().ran);
  }
}

} // namespace

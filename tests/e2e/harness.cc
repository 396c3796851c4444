#include "tests/e2e/harness.h"

#include "tests/mime_encode.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace harness {

// Every sandbox path hangs off the SANDBOX_ROOT macro, while scanner_path() and standin_path()
// come from their own macros and may lie outside it.
std::string sandbox_root() { return SANDBOX_ROOT; }
std::string qmail_home() { return sandbox_root() + "/var/qmail"; }
std::string work_root() { return qmail_home() + "/quelmar"; }
std::string control_dir() { return qmail_home() + "/control"; }
std::string queue_path() { return qmail_home() + "/bin/qmail-queue"; }
std::string ripmime_path() { return sandbox_root() + "/usr/bin/ripmime"; }
std::string bsdtar_path() { return sandbox_root() + "/usr/bin/bsdtar"; }
std::string sevenzip_path() { return sandbox_root() + "/usr/bin/7zz"; }
std::string tnef_path() { return sandbox_root() + "/usr/bin/tnef"; }
std::string pdfdetach_path() { return sandbox_root() + "/usr/bin/pdfdetach"; }
std::string record_dir() { return sandbox_root() + "/standin"; }
std::string expand_path() { return qmail_home() + "/bin/quelmar-expand"; }
std::string scanner_path() { return QUELMAR_SANDBOX_BIN; }
std::string standin_path() { return STANDIN_QMAIL_QUEUE; }

namespace {

// Reads errno when the message is built, so it must be called straight after the failing system
// call.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// Tests that drop privileges leave trees root could remove anyway, but a
// non-root tester needs the owner bits back first.
void make_removable(const fs::path& p)
{
  std::error_code ec;
  // symlink_status does not follow links, so a link into the system is never chmodded or descended
  // into; errors end the walk quietly and leave remove_all to report them.
  fs::file_status st = fs::symlink_status(p, ec);
  if (ec || st.type() != fs::file_type::directory) return;
  // Owner rwx is added before the recursion so the directory can be listed now and its entries
  // unlinked later.
  fs::permissions(p, fs::perms::owner_all, fs::perm_options::add, ec);
  for (fs::directory_iterator it(p, ec), e; !ec && it != e; it.increment(ec)) make_removable(it->path());
}

} // namespace

void reset_sandbox()
{
  const fs::path root = sandbox_root();
  // Only these three trees are cleared; the root itself and anything else in it stay.
  for (const char* top : {"var", "usr", "standin"}) {
    make_removable(root / top);
    std::error_code ec;
    fs::remove_all(root / top, ec);
    if (ec) throw std::runtime_error("cannot clear " + (root / top).string() + ": " + ec.message());
  }
  // create_directories also makes the missing parents, var and var/qmail among them.
  fs::create_directories(work_root());
  fs::create_directories(control_dir());
  fs::create_directories(qmail_home() + "/bin");
  fs::create_directories(sandbox_root() + "/usr/bin");
  fs::create_directories(record_dir());
  // A copy, not a link, so tests may change its mode without touching the build.
  fs::copy_file(standin_path(), queue_path());
  chmod(queue_path().c_str(), 0755);
  // The expander is the build's own, where the sandbox scanner looks for it.
  fs::create_symlink(EXPAND_BIN, expand_path());
  // Each sandbox program is a link to the system program of the same file name, e.g.
  // <root>/usr/bin/7zz points to /usr/bin/7zz.
  for (const std::string& program : {ripmime_path(), bsdtar_path(), tnef_path(), sevenzip_path(), pdfdetach_path()})
    fs::create_symlink("/usr/bin/" + fs::path(program).filename().string(), program);
  // Explicit modes, so the process umask does not decide whether other users can traverse these
  // directories.
  for (const std::string& d : {sandbox_root(), sandbox_root() + "/var", qmail_home(), work_root(), control_dir(),
                               qmail_home() + "/bin", record_dir()})
    chmod(d.c_str(), 0755);
}

void install_script(const std::string& path, const std::string& body)
{
  std::error_code ec;
  // Removing first matters because ripmime_path() starts as a symlink into /usr/bin, and writing
  // through it would overwrite the system program; an absent path leaves ec set, which is ignored.
  fs::remove(path, ec);
  write_file(path, "#!/bin/sh\n" + body, 0755);
}

void install_queue_script(const std::string& body) { install_script(queue_path(), body); }
void install_ripmime_script(const std::string& body) { install_script(ripmime_path(), body); }

void remove_queue_program()
{
  // Throws with errno when the program is already gone, so a double removal shows up as a test
  // error.
  if (unlink(queue_path().c_str()) == -1) fail("unlink " + queue_path());
}

void remove_ripmime()
{
  if (unlink(ripmime_path().c_str()) == -1) fail("unlink " + ripmime_path());
}

void write_attach_list(const std::string& text) { write_file(control_dir() + "/qlattach", text, 0644); }

void give_to_unprivileged(const std::string& path)
{
  // Only root can chown to another user.
  if (geteuid() != 0) return; // the tester is unprivileged already, and owns it
  if (chown(path.c_str(), unprivileged_uid, unprivileged_gid) == -1) fail("chown " + path);
}

std::string unprivileged_cannot_run() { return unprivileged_cannot_reach(scanner_path(), work_root()); }

run_result run_scanner(const run_options& opts)
{
  // Copies the process_spec part of opts; the fields below then override or add to it.
  process_spec spec = opts;
  if (spec.program.empty()) spec.program = scanner_path();
  // The copied env is replaced by these two entries, and opts.env is appended after them.
  spec.env = {{"PATH", "/usr/bin:/bin"}, {"STANDIN_DIR", opts.record_dir.empty() ? record_dir() : opts.record_dir}};
  spec.env.insert(spec.env.end(), opts.env.begin(), opts.env.end());
  spec.scratch_dir = sandbox_root();
  input err;
  // Descriptor 2 is either not open at start or captured into the result's err.
  err.how = opts.stderr_closed ? delivery::closed : delivery::capture;
  return run_process(spec, {opts.message, opts.envelope, err});
}

// qmail-queue envelope items are NUL-terminated; std::string(1, '\0') is needed because a "\0"
// literal would end the C string before its NUL. sender("a@b") is the 5 bytes "Fa@b\0".
std::string sender(const std::string& address) { return "F" + address + std::string(1, '\0'); }
std::string recipient(const std::string& address) { return "T" + address + std::string(1, '\0'); }
std::string end() { return std::string(1, '\0'); }

std::string standard_envelope() { return sender("a@b.example") + recipient("c@d.example") + end(); }

run_options basic_run(const std::string& message, const std::string& envelope,
                      std::vector<std::pair<std::string, std::string>> env)
{
  run_options o;
  o.message.bytes = message;
  o.envelope.bytes = envelope;
  o.env = std::move(env);
  return o;
}

run_options level1_run(const std::string& message, const std::string& keep)
{
  return basic_run(message, standard_envelope(), {{"QUELMAR_DEBUG", "1"}, {"QUELMAR_DEBUG_FILES", keep}});
}

std::string message_with_attachment(const std::string& filename, std::size_t decoded)
{
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string body;
  std::uint32_t x = 12345;
  // Emits decoded / 3 * 4 base64 characters with no padding, so decoded 6 gives 8 characters and
  // decoded 7 also gives 8, decoding to 6 bytes. The fixed LCG seed makes the body the same on
  // every call.
  for (std::size_t i = 0; i < decoded / 3 * 4; ++i) {
    x = x * 1103515245u + 12345u;
    body += alphabet[(x >> 16) % 64];
    // A newline after every 76th character keeps the lines at the usual base64 width.
    if (i % 76 == 75) body += '\n';
  }
  return "From: a@b.example\nTo: c@d.example\nSubject: parts\nMIME-Version: 1.0\n"
         "Content-Type: multipart/mixed; boundary=\"XX\"\n\n--XX\nContent-Type: text/plain\n\nhello\n"
         "--XX\nContent-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n"
         "Content-Disposition: attachment; filename=\"" +
         filename + "\"\n\n" + body + "\n--XX--\n";
}

// Uses the pid of the test process itself, not the pid of the scanner it starts.
std::string own_tag() { return "quelmar:[" + std::to_string(getpid()) + "]"; }

std::string line(const std::string& text) { return own_tag() + ": " + text + "\n"; }

std::string lines(const std::vector<std::string>& texts)
{
  std::string all;
  for (const std::string& t : texts) all += line(t);
  return all;
}

std::string started_lines(const std::string& work_dir, const std::vector<std::string>& first,
                          const std::vector<std::string>& then)
{
  return line("starting: work dir: " + work_dir) + lines(first) + lines(then);
}

std::string exit_line(int status) { return "exit error code: " + std::to_string(status); }

std::string last_line(const std::string& err)
{
  if (err.size() < 2) return err;
  // The search starts before the final character, so the last line's own newline is skipped:
  // "a\nb\n" finds the newline at 1 and gives "b\n". With no earlier newline the whole err is
  // returned.
  std::size_t nl = err.rfind('\n', err.size() - 2);
  return nl == std::string::npos ? err : err.substr(nl + 1);
}

std::string started_work_dir(const std::string& err)
{
  const std::string marker = "]: starting: work dir: ";
  std::size_t at = err.find(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  // With no newline after the marker, find gives npos and substr takes the rest of err. For
  // example "quelmar:[7]: starting: work dir: /w/x\n" gives "/w/x".
  return err.substr(at, err.find('\n', at) - at);
}

// With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole name is returned.
std::string unique_of(const std::string& work_dir) { return work_dir.substr(work_dir.rfind('/') + 1); }

std::string spool_path(const std::string& work_dir, const std::string& kind)
{
  // For example "/r/17.3" and kind "msg" give "/r/17.3/msg.17.3".
  return work_dir + "/" + kind + "." + unique_of(work_dir);
}

std::vector<std::string> work_root_entries()
{
  std::vector<std::string> names;
  // This overload throws when the work root is missing; the names are sorted because directory
  // order is unspecified.
  for (const fs::directory_entry& e : fs::directory_iterator(work_root()))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> tree(const std::string& dir)
{
  std::vector<std::string> names;
  std::error_code ec;
  // An unreadable or missing dir stops the walk with ec set and yields what was gathered so far,
  // possibly nothing. Links to directories are not followed and get no '/'.
  for (fs::recursive_directory_iterator it(dir, ec), e; !ec && it != e; it.increment(ec)) {
    std::string rel = fs::relative(it->path(), dir).string();
    if (it->is_directory() && !it->is_symlink()) rel += "/";
    names.push_back(rel);
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool exists(const std::string& path)
{
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::string fixture(const std::string& name)
{
  // Resolved against the source file's path as compiled, so the fixtures are read from the source
  // tree.
  return read_file((fs::path(__FILE__).parent_path() / "fixtures" / name).string());
}

namespace {

std::vector<std::string> split_at_nul(const std::string& all)
{
  std::vector<std::string> items;
  // A trailing NUL gives no empty last item, but two NULs in a row do: "a\0\0b" gives {"a", "",
  // "b"}. With no final NUL, the last substr takes the rest.
  for (std::size_t at = 0; at < all.size();) {
    std::size_t nul = all.find('\0', at);
    items.push_back(all.substr(at, nul - at));
    at = nul == std::string::npos ? all.size() : nul + 1;
  }
  return items;
}

} // namespace

standin_record load_record(const std::string& dir_in, bool with_message)
{
  const std::string dir = dir_in.empty() ? record_dir() : dir_in;
  standin_record r;
  // ran depends only on the file existing, while done holds its text with one trailing newline
  // removed.
  r.ran = exists(dir + "/done");
  r.done = read_file(dir + "/done");
  if (!r.done.empty() && r.done.back() == '\n') r.done.pop_back();
  if (with_message) r.msg = read_file(dir + "/msg");
  r.env = read_file(dir + "/env");
  r.fd_targets = read_file(dir + "/fds");
  std::istringstream fds(r.fd_targets);
  // One descriptor number per line, sorted so the order of the record does not matter.
  for (std::string l; std::getline(fds, l);) r.fds.push_back(std::atoi(l.c_str()));
  std::sort(r.fds.begin(), r.fds.end());
  r.argv = split_at_nul(read_file(dir + "/argv"));
  r.environ_entries = split_at_nul(read_file(dir + "/environ"));
  std::sort(r.environ_entries.begin(), r.environ_entries.end());
  std::string sig = read_file(dir + "/sigign");
  // The mask is the hex after the first colon, as in a "SigIgn:\t..." status line; strtoull skips
  // the whitespace.
  if (std::size_t at = sig.find(':'); at != std::string::npos)
    r.ignored_signals = std::strtoull(sig.c_str() + at + 1, nullptr, 16);
  if (exists(dir + "/peak")) r.peak_kb = std::atol(read_file(dir + "/peak").c_str());
  r.queued = exists(dir + "/queued");
  r.children = read_file(dir + "/children");
  return r;
}

std::string compare_file_with_stream(const std::string& path,
                                     const std::function<std::size_t(char*, std::size_t)>& stream)
{
  std::ifstream f(path, std::ios::binary);
  if (!f) return "cannot open " + path;
  std::vector<char> want(65536), got(65536);
  std::uint64_t at = 0;
  for (;;) {
    std::size_t n = stream(want.data(), want.size());
    // Once the stream is done (n == 0), one byte is still read to learn whether the file ends too.
    // A 10-byte stream against a 12-byte file passes the first round and then reports "more than
    // 10 bytes".
    f.read(got.data(), static_cast<std::streamsize>(n == 0 ? 1 : n));
    std::size_t g = static_cast<std::size_t>(f.gcount());
    if (n == 0) return g == 0 ? "" : "file longer than the stream: more than " + std::to_string(at) + " bytes";
    for (std::size_t i = 0; i < std::min(n, g); ++i)
      if (want[i] != got[i]) return "first difference at byte " + std::to_string(at + i);
    // A short read of the file means it ended inside this chunk.
    if (g < n) return "file ends at byte " + std::to_string(at + g);
    at += n;
  }
}

std::function<std::size_t(char*, std::size_t)> random_stream(std::uint64_t seed, std::uint64_t length)
{
  struct state {
    std::uint64_t x;
    std::uint64_t left;
  };
  // Xorshift state 0 would stay 0 forever, so the low bit is forced on. The shared_ptr lets copies
  // of the returned function share one position.
  auto s = std::make_shared<state>(state{seed | 1, length});
  return [s](char* buf, std::size_t cap) -> std::size_t {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(cap, s->left));
    for (std::size_t i = 0; i < n; ++i) {
      // xorshift64: cheap, deterministic, every byte value occurs.
      s->x ^= s->x << 13;
      s->x ^= s->x >> 7;
      s->x ^= s->x << 17;
      // Each byte is the top 8 bits of the state; after length bytes every call returns 0.
      buf[i] = static_cast<char>(s->x >> 56);
    }
    s->left -= n;
    return n;
  };
}

void scanner_fixture::SetUp() { reset_sandbox(); }

std::string message_with_file(const std::string& filename, const std::string& bytes, const std::string& type)
{
  return "From: a@b.example\nTo: c@d.example\nSubject: files\nMIME-Version: 1.0\n"
         "Content-Type: multipart/mixed; boundary=\"XX\"\n\n--XX\nContent-Type: text/plain\n\nsee attached\n"
         "--XX\nContent-Type: " +
         type +
         "\nContent-Transfer-Encoding: base64\n"
         "Content-Disposition: attachment; filename=\"" +
         filename + "\"\n\n" + test_mime::base64(bytes) + "\n--XX--\n";
}

std::string bsdtar_packed(const std::vector<std::string>& files, const std::string& options)
{
  std::string dir = (fs::temp_directory_path() / "packed.XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in dir's own buffer.
  if (mkdtemp(dir.data()) == nullptr) return "<mkdtemp failed>";
  std::string names;
  for (const std::string& f : files) {
    fs::create_directories((fs::path(dir) / f).parent_path());
    // Each file holds its own relative path as its content.
    write_file(dir + "/" + f, f);
    names += " " + quote(f);
  }
  const std::string made = sh("cd " + quote(dir) + " && /usr/bin/bsdtar " + options + " -cf packed" + names);
  // Any text that sh returns is taken as failure. The directory is removed either way.
  std::string bytes = made.empty() ? read_file(dir + "/packed") : "<bsdtar failed: " + made + ">";
  fs::remove_all(dir);
  return bytes;
}

std::vector<std::pair<std::string, std::string>> ripmime_files(const std::string& message)
{
  const fs::path dir = fs::path(sandbox_root()) / "ripmime-alone";
  // A fixed directory, cleared before and after, so calls must not overlap; ripmime's output is
  // discarded and the files come back in directory order.
  fs::remove_all(dir);
  fs::create_directories(dir / "out");
  write_file((dir / "msg").string(), message);
  sh("/usr/bin/ripmime --disable-qmail-bounce -i " + quote((dir / "msg").string()) + " -d " +
     quote((dir / "out").string()) + " >/dev/null 2>&1");
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& e : fs::directory_iterator(dir / "out"))
    files.emplace_back(e.path().filename().string(), read_file(e.path().string()));
  fs::remove_all(dir);
  return files;
}

std::string refused_name(const std::string& err)
{
  static const std::regex record(
      "(quelmar:\\[[0-9]+\\]):ATTACH:[0-9]+\\.[0-9]{4}s:(.*)::a@b\\.example:c@d\\.example\n");
  std::smatch m;
  if (!std::regex_match(err, m, record) || m[1].str() != own_tag()) return "<not one record: " + err + ">";
  return m[2].str();
}

namespace {

// Where two byte strings first differ, without printing either whole.
std::string first_difference(const std::string& got, const std::string& want)
{
  // Compares only the common prefix, so a prefix match reports the shorter length: "abc" against
  // "abd" gives "3 bytes, 3 expected, first difference at 2".
  const auto at = static_cast<std::size_t>(
      std::mismatch(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(std::min(got.size(), want.size())),
                    want.begin())
          .first -
      got.begin());
  return std::to_string(got.size()) + " bytes, " + std::to_string(want.size()) + " expected, first difference at " +
         std::to_string(at);
}

} // namespace

testing::AssertionResult queued_unchanged(const run_result& r, const std::string& message, const std::string& err,
                                          const std::string& envelope)
{
  // Status, stderr, then the record: the first failed check is the one reported.
  if (r.status != 0) return testing::AssertionFailure() << "status " << r.status << ", stderr: " << r.err;
  if (r.err != err) return testing::AssertionFailure() << "stderr: " << r.err << "expected: " << err;
  const standin_record q = load_record();
  if (!q.ran) return testing::AssertionFailure() << "qmail-queue did not run to its end: " << q.done;
  if (q.msg != message) return testing::AssertionFailure() << "message handed on: " << first_difference(q.msg, message);
  if (q.env != envelope)
    return testing::AssertionFailure() << "envelope handed on: " << first_difference(q.env, envelope);
  return testing::AssertionSuccess();
}

namespace {

// Status 31, err the one record naming name, and no hand-off.
testing::AssertionResult refused_with(int status, const std::string& err, const std::string& name)
{
  // The scanner's status for a refused attachment is 31.
  if (status != 31) return testing::AssertionFailure() << "status " << status << ", stderr: " << err;
  if (const std::string got = refused_name(err); got != name)
    return testing::AssertionFailure() << "record named " << got << ", expected " << name;
  if (load_record().ran) return testing::AssertionFailure() << "qmail-queue ran";
  return testing::AssertionSuccess();
}

} // namespace

testing::AssertionResult refused_as(const run_result& r, const std::string& name)
{
  return refused_with(r.status, r.err, name);
}

testing::AssertionResult refused_as(const run_result& r, const std::string& head, const std::string& name)
{
  const std::string tail = line(exit_line(31));
  // The size check stops head and tail from overlapping, so the middle taken below is never
  // negative in length.
  if (r.err.size() < head.size() + tail.size() || !r.err.starts_with(head) || !r.err.ends_with(tail))
    return testing::AssertionFailure() << "stderr: " << r.err << "expected to start: " << head;
  // Only the text between head and the exit line is checked as the single record.
  return refused_with(r.status, r.err.substr(head.size(), r.err.size() - head.size() - tail.size()), name);
}

} // namespace harness

#include "check/check.h"

#include "check/mbox.h"
#include "check/report.h"
#include "common/diag.h"
#include "common/paths.h"
#include "common/remove.h"
#include "common/signals.h"
#include "common/spawn.h"
#include "common/sys.h"
#include "exam/attach.h"
#include "exam/examine.h"
#include "exam/judge.h"
#include "exam/settings.h"
#include "exam/state.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr char usage_text[] = "usage: quelmar-check [-v] [--json] [--list FILE] [-j N] PATH...\n"
                              "  PATH     a message file, a Maildir, an mbox file or a directory of them;\n"
                              "           - reads one message from standard input\n"
                              "  -v       also the comparison lines of each message\n"
                              "  --json   one JSON object per message\n"
                              "  --list   compare with FILE instead of the installed qlattach\n"
                              "  -j N     examine N messages at once (default: the number of cores)\n";

constexpr std::size_t path_max = PATH_MAX;

// A message's verdict as the parent reports it: the examination's, or one
// of the walk's or the child's own (cannot read, no verdict).
enum class verdict_kind : char { pass = 'P', refuse = 'R', defer = 'D' };
constexpr std::size_t verdict_text_max = diag_line_max; // a record name or a deferring line
struct result {
  verdict_kind kind;
  std::array<char, verdict_text_max> text;
};
constexpr std::size_t verdict_wire_max = 1 + verdict_text_max + 1; // kind, text, NUL
constexpr long progress_interval_ms = 250;
constexpr mode_t work_umask = 027;
constexpr mode_t message_dir_mode = 0750;
constexpr int root_removal_tries = 50; // 10 ms apart: an unpacker left behind may still write

// What the command line asked for. Zero is "not asked"; parse_options sets
// the number of jobs.
struct options {
  bool verbose;
  bool json;
  const char* list;
  int jobs;
};

enum class source { file, mbox_message, standard_input };

struct item {
  source from;
  bool follow;          // the path was named on the command line
  std::uint64_t number; // mbox: the message's number, from 1
  std::uint64_t start;  // mbox: its first byte
  std::array<char, path_max> path;
};

struct slot {
  pid_t pid;
  int verdict_fd;
  int log_fd;
  struct timespec began;
  item it;
};

// The children examining at once, each in its slot.
struct child_table {
  std::array<slot, check_jobs_max> slots;
  int busy;
  std::uint64_t sequence; // messages started, which names each one's work directory
};

struct tally {
  struct timespec began; // when the walk began: the rate and the summary's seconds
  std::uint64_t total;   // known before the run when progress is shown
  std::uint64_t examined;
  std::uint64_t passed;
  std::uint64_t refused;
  std::uint64_t deferred;
  std::array<std::uint64_t, attach_list_max> by_entry;
  std::uint64_t refused_other;
};

// The line on a terminal's standard error that tells how far the run is.
struct progress_line {
  bool wanted;
  bool counting; // the walk only counts messages, for the progress line
  bool shown;
  struct timespec last;
};

// The directory under $TMPDIR that holds every child's work directory; the
// walk never enters it.
struct private_root {
  std::array<char, path_max> path;
  dev_t dev;
  ino_t ino;
};

// The walk reads an mbox through io, and a child (its own copy) its
// message; a child's log is read back through log, a line at a time.
using io_buffer_t = std::array<char, 65536>;
struct buffers {
  io_buffer_t io;
  std::array<char, 16384> log;
  std::array<char, diag_line_max + 1> line;
};

// One run of quelmar-check: check_main owns it and hands the steps the parts
// they use. Every member is zero before the run starts.
struct check_run {
  options opts;
  // The scanner's settings as it reads them, with the list and the levels
  // this run chooses; the run value one child's examination uses.
  settings scan;
  run_state exam;
  private_root root;
  child_table children;
  tally counts;
  progress_line progress;
  report_out out;
  report_out err_out;
  buffers buf;
};

// The one value outside the run: a signal handler has no argument through
// which to reach the run, and a volatile sig_atomic_t is all it may write.
// The run sets it too, to SIGPIPE, when its standard output goes away, which
// ends the walk as a stop does.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
volatile sig_atomic_t stop_signal;

void on_stop(int sig) { stop_signal = sig; }

double seconds_since(const struct timespec& t)
{
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec - t.tv_sec) + static_cast<double>(now.tv_nsec - t.tv_nsec) / 1e9;
}

void say(const char* fmt, const char* a, const char* b = "")
{
  std::array<char, 2 * path_max> line;
  const int n = std::snprintf(line.data(), line.size(), fmt, a, b);
  if (n > 0)
    (void)write_all(2, line.data(),
                    static_cast<std::size_t>(n) < line.size() ? static_cast<std::size_t>(n) : line.size() - 1);
}

void clear_progress(progress_line& p)
{
  if (!p.shown) return;
  (void)write_all(2, "\r\033[K", 4);
  p.shown = false;
}

void show_progress(progress_line& p, const tally& counts, bool force)
{
  if (p.counting || !p.wanted) return;
  if (!force && seconds_since(p.last) * 1000 < progress_interval_ms) return;
  clock_gettime(CLOCK_MONOTONIC, &p.last);
  const double elapsed = seconds_since(counts.began);
  const double rate = elapsed > 0 ? static_cast<double>(counts.examined) / elapsed : 0;
  const std::uint64_t left = counts.total > counts.examined ? counts.total - counts.examined : 0;
  // Whole seconds to the nearest, halves up.
  const double eta_seconds = rate > 0 ? static_cast<double>(left) / rate : 0;
  long eta = static_cast<long>(eta_seconds);
  if (eta_seconds - static_cast<double>(eta) >= 0.5) ++eta;
  std::array<char, 160> line;
  const int n = std::snprintf(
      line.data(), line.size(), "\r%llu of %llu done, %llu refused, %.1f messages/s, %ld:%02ld left\033[K",
      static_cast<unsigned long long>(counts.examined), static_cast<unsigned long long>(counts.total),
      static_cast<unsigned long long>(counts.refused), rate, eta / 60, eta % 60);
  if (n > 0) (void)write_all(2, line.data(), static_cast<std::size_t>(n));
  p.shown = true;
}

// ---- Reports ------------------------------------------------------------

void put_number(report_out* o, std::uint64_t n)
{
  std::array<char, 24> text;
  std::snprintf(text.data(), text.size(), "%llu", static_cast<unsigned long long>(n));
  report_str(o, text.data());
}

// The comparison lines a child wrote, without their "quelmar:[pid]: ".
template <typename Each>
void each_log_line(int log_fd, buffers& buf, Each each)
{
  auto& line = buf.line;
  std::size_t used = 0;
  off_t at = 0;
  for (;;) {
    const ssize_t got = pread_retry(log_fd, buf.log.data(), buf.log.size(), at);
    if (got <= 0) break;
    at += got;
    for (ssize_t i = 0; i < got; ++i) {
      const char c = buf.log[static_cast<std::size_t>(i)];
      if (c != '\n' && used < line.size() - 1) line[used++] = c;
      if (c != '\n') continue;
      line[used] = '\0';
      const char* text = line.data();
      if (std::strncmp(text, "quelmar:[", 9) == 0) {
        const char* after = std::strstr(text, "]: ");
        if (after) text = after + 3;
      }
      each(text);
      used = 0;
    }
  }
}

const char* verdict_word(verdict_kind k)
{
  switch (k) {
  case verdict_kind::refuse: return "refused";
  case verdict_kind::defer: return "deferred";
  default: return "passes";
  }
}

void count(tally& counts, const attach_list& list, const result& v)
{
  ++counts.examined;
  if (v.kind == verdict_kind::pass) ++counts.passed;
  if (v.kind == verdict_kind::defer) ++counts.deferred;
  if (v.kind != verdict_kind::refuse) return;
  ++counts.refused;
  // Which ending refused it: the record keeps a name's end whole.
  const std::size_t len = std::strlen(v.text.data());
  std::size_t saved = len;
  while (saved > 0 && (v.text[saved - 1] == '.' || v.text[saved - 1] == ' ')) --saved;
  const int k = attach_match(list, {std::string_view(v.text.data(), len), std::string_view(v.text.data(), saved)});
  if (k >= 0) ++counts.by_entry[static_cast<std::size_t>(k)];
  else ++counts.refused_other;
}

void report(check_run& run, const item& it, const result& v, double seconds, int log_fd)
{
  count(run.counts, run.scan.list, v);
  clear_progress(run.progress);
  report_out& out = run.out;
  const char* text = v.text.data();
  if (run.opts.json) {
    report_str(&out, "{\"path\":");
    report_json_string(&out, it.path.data(), std::strlen(it.path.data()));
    report_str(&out, ",\"message\":");
    if (it.from == source::mbox_message) put_number(&out, it.number);
    else report_str(&out, "null");
    report_str(&out, ",\"verdict\":\"");
    report_str(&out, verdict_word(v.kind));
    report_str(&out, "\",\"record\":");
    if (v.kind == verdict_kind::refuse) report_json_string(&out, text, std::strlen(text));
    else report_str(&out, "null");
    report_str(&out, ",\"reason\":");
    if (v.kind == verdict_kind::defer) report_json_string(&out, text, std::strlen(text));
    else report_str(&out, "null");
    std::array<char, 32> secs;
    std::snprintf(secs.data(), secs.size(), ",\"seconds\":%.3f", seconds);
    report_str(&out, secs.data());
    if (run.opts.verbose && log_fd >= 0) {
      report_str(&out, ",\"lines\":[");
      bool first = true;
      each_log_line(log_fd, run.buf, [&](const char* line) {
        if (!first) report_str(&out, ",");
        first = false;
        report_json_string(&out, line, std::strlen(line));
      });
      report_str(&out, "]");
    }
    report_str(&out, "}\n");
  } else {
    report_shown(&out, it.path.data(), std::strlen(it.path.data()));
    if (it.from == source::mbox_message) {
      report_str(&out, ":");
      put_number(&out, it.number);
    }
    report_str(&out, " ");
    report_str(&out, verdict_word(v.kind));
    if (v.kind != verdict_kind::pass) {
      report_str(&out, " ");
      report_shown(&out, text, std::strlen(text));
    }
    report_str(&out, "\n");
    if (run.opts.verbose && log_fd >= 0) {
      each_log_line(log_fd, run.buf, [&out](const char* line) {
        report_str(&out, "  ");
        report_shown(&out, line, std::strlen(line));
        report_str(&out, "\n");
      });
    }
  }
  if (report_flush(&out) == -1 && stop_signal == 0) stop_signal = SIGPIPE;
  show_progress(run.progress, run.counts, false);
}

void report_unreadable(check_run& run, const char* path, int error)
{
  if (run.progress.counting) return;
  item it{};
  it.from = source::file;
  std::snprintf(it.path.data(), it.path.size(), "%s", path);
  result v{};
  v.kind = verdict_kind::defer;
  std::snprintf(v.text.data(), v.text.size(), "cannot read: %s", std::strerror(error));
  report(run, it, v, 0, -1);
}

// ---- The child ----------------------------------------------------------

struct copy_target {
  int fd;
  int error; // errno of the first failed write, or 0
};

void copy_out(void* context, const char* bytes, std::size_t n)
{
  auto* t = static_cast<copy_target*>(context);
  if (t->error == 0 && write_all(t->fd, bytes, n) == -1) t->error = errno;
}

// The item's message, open for reading (a path is relative to where the
// run began): a descriptor, or -1 with errno.
int open_message(const item& it)
{
  if (it.from == source::standard_input) return dup(0);
  return open(it.path.data(), O_RDONLY | O_CLOEXEC | (it.follow ? 0 : O_NOFOLLOW));
}

// Copies the message from in into fd: 0, or -1 with errno.
int write_message(const item& it, int in, int fd, io_buffer_t& io_buffer)
{
  copy_target target{fd, 0};
  mbox_reader reader;
  if (it.from == source::mbox_message) {
    if (lseek(in, static_cast<off_t>(it.start), SEEK_SET) == -1) return -1;
    mbox_start(&reader, it.start, true);
  }
  const mbox_sink sink{&target, copy_out};
  for (;;) {
    const ssize_t got = read_retry(in, io_buffer.data(), io_buffer.size());
    if (got < 0) return -1;
    if (got == 0) break;
    if (it.from != source::mbox_message) {
      copy_out(&target, io_buffer.data(), static_cast<std::size_t>(got));
    } else {
      std::size_t done = 0;
      while (done < static_cast<std::size_t>(got) && reader.event != mbox_event::message_ends)
        done += mbox_feed(&reader, io_buffer.data() + done, static_cast<std::size_t>(got) - done, sink);
      if (reader.event == mbox_event::message_ends) break;
    }
    if (target.error != 0) break;
  }
  if (it.from == source::mbox_message && reader.event != mbox_event::message_ends) mbox_finish(&reader, sink);
  if (target.error != 0) {
    errno = target.error;
    return -1;
  }
  return 0;
}

void set_defer(result* v, const char* what, int error)
{
  v->kind = verdict_kind::defer;
  std::snprintf(v->text.data(), v->text.size(), "%s%s", what, std::strerror(error));
}

// The examination's verdict in the parent's words; a deferring line loses
// its newline.
void take_verdict(const verdict& from, result* v)
{
  switch (from.what) {
  case outcome::pass: v->kind = verdict_kind::pass; return;
  case outcome::refuse:
    v->kind = verdict_kind::refuse;
    std::snprintf(v->text.data(), v->text.size(), "%s", from.attach_name.data());
    return;
  case outcome::defer: break;
  }
  v->kind = verdict_kind::defer;
  std::size_t n = strnlen(from.line.data(), from.line.size());
  while (n > 0 && from.line[n - 1] == '\n') --n;
  if (n == 0) {
    std::snprintf(v->text.data(), v->text.size(), "examination deferred");
    return;
  }
  if (n >= v->text.size()) n = v->text.size() - 1;
  std::memcpy(v->text.data(), from.line.data(), n);
  v->text[n] = '\0';
}

// Everything the scanner does with a message but the envelope and the
// hand-off: the message spooled into a directory of the child's own below
// the private root, then the scanner's examination.
void examine_item(check_run& run, const item& it, std::uint64_t number, result* v)
{
  run_state& r = run.exam;
  gettimeofday(&r.start_time, nullptr);
  make_work_dir_name(&r, r.start_time, getpid());
  const int n = std::snprintf(r.work_dir.data(), r.work_dir.size(), "%s/m%llu", run.root.path.data(),
                              static_cast<unsigned long long>(number));
  if (n < 0 || static_cast<std::size_t>(n) >= r.work_dir.size()) return set_defer(v, "work directory: ", ENAMETOOLONG);

  const int in = open_message(it);
  if (in == -1) return set_defer(v, "cannot read: ", errno);
  fd_guard in_guard(in);
  umask(work_umask);
  if (mkdir(r.work_dir.data(), message_dir_mode) == -1) return set_defer(v, "error making work dir: ", errno);
  if (chdir(r.work_dir.data()) == -1) return set_defer(v, "error changing directory to work dir: ", errno);
  const int fd = open(r.msg_file.data(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd == -1) return set_defer(v, "error opening msg file: ", errno);
  if (write_message(it, in, fd, run.buf.io) == -1) {
    set_defer(v, "cannot read: ", errno);
    close(fd);
    return;
  }
  if (close(fd) == -1) return set_defer(v, "error closing msg file: ", errno);
  close(in_guard.release());

  // One limit for unpacking and everything after it, as in the scanner.
  take_verdict(examine(run.scan, r, deadline_after(run.scan.unpack_timeout)), v);
}

[[noreturn]] void run_child(check_run& run, const item& it, std::uint64_t number, int verdict_fd, int log_fd)
{
  (void)signals_default({SIGINT, SIGTERM, SIGHUP});
  // As in the scanner: a failed write must fail, not kill the examination.
  (void)signals_ignore({SIGXFSZ});

  if (fd_move(2, log_fd) == -1) _exit(check_exit_deferred);
  // The message alone is read; the unpacker and the listers get nothing on
  // 0 and 1, as in the scanner after its spool.
  const int null_fd = open("/dev/null", O_RDWR);
  if (null_fd != -1) {
    if (it.from != source::standard_input) (void)dup2(null_fd, 0);
    (void)dup2(null_fd, 1);
    if (null_fd > 2) close(null_fd);
  }

  result v{};
  examine_item(run, it, number, &v);
  if (chdir(run.root.path.data()) == 0) (void)remove_files(run.exam.work_dir.data());

  std::array<char, verdict_wire_max> wire;
  wire[0] = static_cast<char>(v.kind);
  const std::size_t len = std::strlen(v.text.data());
  std::memcpy(wire.data() + 1, v.text.data(), len + 1);
  // Below PIPE_BUF: it lands in the pipe whole, before the child ends.
  static_assert(verdict_wire_max <= PIPE_BUF);
  _exit(write_all(verdict_fd, wire.data(), len + 2) == 0 ? 0 : check_exit_deferred);
}

// ---- The parent ---------------------------------------------------------

// The verdict a child sent; a child that ended without one did not
// examine its message, whatever its exit status says.
void read_verdict(slot& s, int status, result* v)
{
  std::array<char, verdict_wire_max + 1> wire;
  std::size_t used = 0;
  for (;;) {
    const ssize_t got = read_retry(s.verdict_fd, wire.data() + used, wire.size() - used);
    if (got <= 0) break;
    used += static_cast<std::size_t>(got);
    if (used == wire.size()) break;
  }
  const char k = used > 0 ? wire[0] : '\0';
  const bool known = k == 'P' || k == 'R' || k == 'D';
  if (known && used >= 2 && used <= verdict_wire_max && wire[used - 1] == '\0') {
    v->kind = static_cast<verdict_kind>(k);
    std::memcpy(v->text.data(), wire.data() + 1, used - 1);
    return;
  }
  v->kind = verdict_kind::defer;
  if (WIFSIGNALED(status))
    std::snprintf(v->text.data(), v->text.size(), "examination ended without a verdict (signal %d)", WTERMSIG(status));
  else
    std::snprintf(v->text.data(), v->text.size(), "examination ended without a verdict (exit %d)",
                  WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

// Waits for one child to end and reports it; false when the wait was
// interrupted by a stop or no child was left.
bool reap_one(check_run& run)
{
  int status = 0;
  pid_t pid;
  do pid = waitpid(-1, &status, 0);
  while (pid == -1 && errno == EINTR && stop_signal == 0);
  if (pid == -1) return false;
  for (auto& s : run.children.slots) {
    if (s.pid != pid) continue;
    result v{};
    read_verdict(s, status, &v);
    close(s.verdict_fd);
    s.pid = 0;
    --run.children.busy;
    report(run, s.it, v, seconds_since(s.began), s.log_fd);
    return true;
  }
  return true;
}

void dispatch(check_run& run, const item& it)
{
  if (run.progress.counting) {
    ++run.counts.total;
    return;
  }
  child_table& children = run.children;
  while (children.busy >= run.opts.jobs && stop_signal == 0) reap_one(run);
  if (stop_signal != 0) return;
  slot* s = nullptr;
  for (int k = 0; k < run.opts.jobs; ++k)
    if (children.slots[static_cast<std::size_t>(k)].pid == 0) s = &children.slots[static_cast<std::size_t>(k)];
  if (s == nullptr) return;

  s->it = it;
  ++children.sequence;
  result v{};
  int p[2];
  if (ftruncate(s->log_fd, 0) == -1 || lseek(s->log_fd, 0, SEEK_SET) == -1 || pipe2(p, O_CLOEXEC) == -1) {
    set_defer(&v, "cannot start the examination: ", errno);
    return report(run, it, v, 0, -1);
  }
  clock_gettime(CLOCK_MONOTONIC, &s->began);
  const pid_t pid = fork();
  if (pid == -1) {
    set_defer(&v, "cannot start the examination: ", errno);
    close(p[0]);
    close(p[1]);
    return report(run, it, v, 0, -1);
  }
  if (pid == 0) {
    close(p[0]);
    run_child(run, s->it, children.sequence, p[1], s->log_fd);
  }
  close(p[1]);
  s->pid = pid;
  s->verdict_fd = p[0];
  ++children.busy;
}

// ---- The walk -----------------------------------------------------------

void dispatch_file(check_run& run, const char* path, bool follow)
{
  item it{};
  it.from = source::file;
  it.follow = follow;
  std::snprintf(it.path.data(), it.path.size(), "%s", path);
  dispatch(run, it);
}

// A regular file: an mbox when it begins with a From_ line, else one
// message. An mbox is split as it is read, so its size does not matter.
void walk_file(check_run& run, const char* path, bool follow)
{
  const int fd = open(path, O_RDONLY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (fd == -1) return report_unreadable(run, path, errno);
  fd_guard guard(fd);
  std::array<char, 5> head;
  const ssize_t got = pread_retry(fd, head.data(), head.size(), 0);
  if (got < 0) return report_unreadable(run, path, errno);
  if (got < 5 || std::memcmp(head.data(), "From ", 5) != 0) return dispatch_file(run, path, follow);

  item it{};
  it.from = source::mbox_message;
  it.follow = follow;
  std::snprintf(it.path.data(), it.path.size(), "%s", path);
  mbox_reader reader;
  mbox_start(&reader, 0, false);
  const mbox_sink none{nullptr, nullptr};
  auto& io_buffer = run.buf.io;
  for (;;) {
    const ssize_t n = read_retry(fd, io_buffer.data(), io_buffer.size());
    if (n < 0) return report_unreadable(run, path, errno);
    if (n == 0) break;
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(n) && stop_signal == 0) {
      done += mbox_feed(&reader, io_buffer.data() + done, static_cast<std::size_t>(n) - done, none);
      if (reader.event != mbox_event::message_begins) continue;
      ++it.number;
      it.start = reader.message_start;
      // The walk's own buffer is shared with nothing the dispatch uses.
      dispatch(run, it);
    }
    if (stop_signal != 0) return;
  }
  mbox_finish(&reader, none);
  if (reader.event == mbox_event::message_begins) {
    ++it.number;
    it.start = reader.message_start;
    dispatch(run, it);
  }
}

bool is_dir_at(int dir_fd, const char* name)
{
  struct stat st {};
  return fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

bool is_maildir(int dir_fd) { return is_dir_at(dir_fd, "cur") && is_dir_at(dir_fd, "new"); }

// path/name into buf; false when it does not fit.
bool join(std::array<char, path_max>& buf, const char* path, const char* name)
{
  const char* sep = path[0] != '\0' && path[std::strlen(path) - 1] == '/' ? "" : "/";
  const int n = std::snprintf(buf.data(), buf.size(), "%s%s%s", path, sep, name);
  return n >= 0 && static_cast<std::size_t>(n) < buf.size();
}

void walk_dir(check_run& run, const char* path);

// Entries of a directory; symbolic links are never followed out of it.
// Within a Maildir, only its cur/ and new/ hold messages (one per file) and
// only its Maildir++ folders are walked further.
void walk_entries(check_run& run, const char* path, bool maildir_messages, bool maildir_top)
{
  DIR* dir = opendir(path);
  if (dir == nullptr) return report_unreadable(run, path, errno);
  dir_guard guard(dir);
  static_assert(sizeof(item::path) == path_max);
  std::array<char, path_max> child;
  for (;;) {
    if (stop_signal != 0) return;
    errno = 0;
    const dirent* e = readdir(dir);
    if (e == nullptr) {
      if (errno != 0) report_unreadable(run, path, errno);
      return;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (!join(child, path, e->d_name)) {
      report_unreadable(run, path, ENAMETOOLONG);
      continue;
    }
    struct stat st {};
    if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == -1) {
      report_unreadable(run, child.data(), errno);
      continue;
    }
    if (maildir_messages) {
      if (S_ISREG(st.st_mode)) dispatch_file(run, child.data(), false);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (maildir_top) {
        // Maildir++ folders are Maildirs named ".Name" inside it.
        if (e->d_name[0] != '.') continue;
        const int sub = openat(dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub == -1) continue;
        const bool is_folder = is_maildir(sub);
        close(sub);
        if (!is_folder) continue;
      }
      if (st.st_dev == run.root.dev && st.st_ino == run.root.ino) continue; // our own work root
      walk_dir(run, child.data());
    } else if (S_ISREG(st.st_mode) && !maildir_top) {
      walk_file(run, child.data(), false);
    }
  }
}

void walk_dir(check_run& run, const char* path)
{
  const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd == -1) return report_unreadable(run, path, errno);
  const bool maildir = is_maildir(fd);
  close(fd);
  if (!maildir) return walk_entries(run, path, false, false);
  std::array<char, path_max> sub;
  for (const char* part : {"cur", "new"}) {
    if (!join(sub, path, part)) return report_unreadable(run, path, ENAMETOOLONG);
    walk_entries(run, sub.data(), true, false);
  }
  walk_entries(run, path, false, true);
}

void walk_argument(check_run& run, const char* path)
{
  if (std::strcmp(path, "-") == 0) {
    item it{};
    it.from = source::standard_input;
    std::snprintf(it.path.data(), it.path.size(), "-");
    return dispatch(run, it);
  }
  if (std::strlen(path) >= path_max) return report_unreadable(run, path, ENAMETOOLONG);
  struct stat st {};
  if (stat(path, &st) == -1) return report_unreadable(run, path, errno);
  if (S_ISDIR(st.st_mode)) return walk_dir(run, path);
  if (S_ISREG(st.st_mode)) return walk_file(run, path, true);
  // A pipe or a device named on the command line is read once, as one
  // message: splitting it would need it twice.
  dispatch_file(run, path, true);
}

// ---- The run ------------------------------------------------------------

int usage()
{
  (void)write_all(2, usage_text, sizeof(usage_text) - 1);
  return check_exit_usage;
}

// Options before the paths; "--" ends them. 0, or a usage error.
int parse_options(options& opts, int argc, char** argv, int* first_path)
{
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  opts.jobs = cores < 1 ? 1 : cores > check_jobs_max ? check_jobs_max : static_cast<int>(cores);
  int i = 1;
  for (; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strcmp(a, "--") == 0) {
      ++i;
      break;
    }
    if (a[0] != '-' || std::strcmp(a, "-") == 0) break;
    if (std::strcmp(a, "-v") == 0) {
      opts.verbose = true;
    } else if (std::strcmp(a, "--json") == 0) {
      opts.json = true;
    } else if (std::strcmp(a, "--list") == 0 && i + 1 < argc) {
      opts.list = argv[++i];
    } else if (std::strncmp(a, "-j", 2) == 0 && (a[2] != '\0' || i + 1 < argc)) {
      const char* number = a[2] != '\0' ? a + 2 : argv[++i];
      char* end = nullptr;
      errno = 0;
      const long n = std::strtol(number, &end, 10);
      if (errno != 0 || end == number || *end != '\0' || n < 1 || n > check_jobs_max) {
        say("quelmar-check: -j takes a number from 1 to %s\n", "64");
        return usage();
      }
      opts.jobs = static_cast<int>(n);
    } else {
      say("quelmar-check: unknown option %s\n", a);
      return usage();
    }
  }
  if (i >= argc) return usage();
  int dashes = 0;
  for (int k = i; k < argc; ++k) dashes += std::strcmp(argv[k], "-") == 0;
  if (dashes > 1) {
    say("quelmar-check: standard input can be read once%s\n", "");
    return usage();
  }
  *first_path = i;
  return 0;
}

int make_root(private_root& root)
{
  const char* tmp = std::getenv("TMPDIR");
  if (tmp == nullptr || tmp[0] == '\0') tmp = "/tmp";
  const int n = std::snprintf(root.path.data(), root.path.size(), "%s/quelmar-check.XXXXXX", tmp);
  // A message's directory is root/m<number>, and the scanner's steps hold
  // its name in a buffer of this size.
  static_assert(sizeof(run_state::work_dir) == work_dir_max);
  if (n < 0 || static_cast<std::size_t>(n) + 22 >= work_dir_max) {
    errno = ENAMETOOLONG;
    return -1;
  }
  if (mkdtemp(root.path.data()) == nullptr) return -1;
  struct stat st {};
  if (stat(root.path.data(), &st) == -1) return -1;
  root.dev = st.st_dev;
  root.ino = st.st_ino;
  return 0;
}

int open_slot_logs(child_table& children, const private_root& root, int jobs)
{
  std::array<char, path_max> name;
  for (int k = 0; k < jobs; ++k) {
    const int n = std::snprintf(name.data(), name.size(), "%s/log.%d", root.path.data(), k);
    if (n < 0 || static_cast<std::size_t>(n) >= name.size()) return -1;
    const int fd = open(name.data(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd == -1) return -1;
    children.slots[static_cast<std::size_t>(k)].log_fd = fd;
  }
  return 0;
}

// Stops what runs and removes the private root; an unpacker whose child was
// killed may still write into it for a moment, so removal is tried again.
void clean_up(child_table& children, const private_root& root)
{
  for (auto& s : children.slots)
    if (s.pid > 0) (void)kill(s.pid, SIGKILL);
  while (children.busy > 0) {
    int status;
    const pid_t pid = waitpid(-1, &status, 0);
    if (pid == -1 && errno == EINTR) continue;
    if (pid == -1) break;
    for (auto& s : children.slots)
      if (s.pid == pid) {
        close(s.verdict_fd);
        s.pid = 0;
        --children.busy;
      }
  }
  for (auto& s : children.slots)
    if (s.log_fd > 0) close(s.log_fd);
  for (int t = 0; t < root_removal_tries; ++t) {
    if (remove_files(root.path.data()) == 0 || errno == ENOENT) return;
    struct timespec pause {
      0, 10L * 1000 * 1000
    };
    nanosleep(&pause, nullptr);
  }
  say("quelmar-check: cannot remove %s: %s\n", root.path.data(), std::strerror(errno));
}

// The scanner's settings, read as it reads them; its comparison lines
// only with -v, and work directories never kept. 0, or -1 (told) when the
// list named on the command line cannot be read.
int take_settings(settings& scan, step_buffer_t& buffer, const options& opts)
{
  read_settings(&scan, buffer);
  scan.debug_level = opts.verbose ? debug_comparisons : debug_progress;
  scan.keep_files = 0;

  if (opts.list != nullptr) {
    if (load_attach_list_from(&scan.list, buffer, opts.list) == -1) {
      say("quelmar-check: cannot read list %s: %s\n", opts.list, std::strerror(errno));
      return -1;
    }
  } else {
    std::array<char, sizeof(control_dir) + sizeof("/qlattach")> path;
    std::snprintf(path.data(), path.size(), "%s/qlattach", control_dir);
    if (access(path.data(), R_OK) == -1)
      say("quelmar-check: warning: %s cannot be read (%s): like the scanner, nothing is refused\n", path.data(),
          std::strerror(errno));
  }
  return 0;
}

void summary(check_run& run)
{
  clear_progress(run.progress);
  const tally& counts = run.counts;
  const attach_list& list = run.scan.list;
  report_out& err_out = run.err_out;
  report_start(&err_out, 2);
  std::array<char, 256> text;
  std::snprintf(text.data(), text.size(), "quelmar-check: %llu examined in %.1f s: %llu passed, %llu refused",
                static_cast<unsigned long long>(counts.examined), seconds_since(counts.began),
                static_cast<unsigned long long>(counts.passed), static_cast<unsigned long long>(counts.refused));
  report_str(&err_out, text.data());
  bool first = true;
  for (std::size_t k = 0; k < list.count; ++k) {
    if (counts.by_entry[k] == 0) continue;
    report_str(&err_out, first ? " (" : ", ");
    first = false;
    const char* ending = list.entries[k].data();
    report_shown(&err_out, ending, std::strlen(ending));
    report_str(&err_out, " ");
    put_number(&err_out, counts.by_entry[k]);
  }
  if (counts.refused_other > 0) {
    report_str(&err_out, first ? " (" : ", ");
    first = false;
    report_str(&err_out, "by structure ");
    put_number(&err_out, counts.refused_other);
  }
  if (!first) report_str(&err_out, ")");
  report_str(&err_out, ", ");
  put_number(&err_out, counts.deferred);
  report_str(&err_out, " deferred\n");
  (void)report_flush(&err_out);
}

} // namespace

int check_main(int argc, char** argv)
{
  // One run, in static storage as the scanner keeps its own: zeroed, no
  // heap, and larger than a stack should be asked to hold.
  static check_run run;
  int first = 0;
  if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    (void)write_all(1, usage_text, sizeof(usage_text) - 1);
    return check_exit_clean;
  }
  // A descriptor 0 to 2 that is closed would be taken by the first file
  // opened, and the lines meant for standard output would land in it.
  for (int fd = 0; fd <= 2; ++fd)
    if (fcntl(fd, F_GETFD) == -1 && open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) return check_exit_deferred;
  if (const int status = parse_options(run.opts, argc, argv, &first); status != 0) return status;
  if (take_settings(run.scan, run.exam.step_buffer, run.opts) == -1) return check_exit_deferred;

  // Without SA_RESTART: a stop interrupts the wait for a child, and the
  // run goes to its clean-up.
  (void)signals_handle({SIGINT, SIGTERM, SIGHUP}, on_stop, 0);
  // A reader of the output that goes away (| head) ends the run through the
  // clean-up, not through SIGPIPE.
  (void)signals_ignore({SIGPIPE});

  if (make_root(run.root) == -1) {
    say("quelmar-check: cannot make a private work directory under TMPDIR: %s%s\n", std::strerror(errno));
    return check_exit_deferred;
  }
  report_start(&run.out, 1);
  clock_gettime(CLOCK_MONOTONIC, &run.counts.began);
  if (open_slot_logs(run.children, run.root, run.opts.jobs) == -1) {
    say("quelmar-check: cannot make a log file in %s: %s\n", run.root.path.data(), std::strerror(errno));
    clean_up(run.children, run.root);
    return check_exit_deferred;
  }

  run.progress.wanted = isatty(2) == 1;
  if (run.progress.wanted) {
    run.progress.counting = true;
    for (int k = first; k < argc && stop_signal == 0; ++k) walk_argument(run, argv[k]);
    run.progress.counting = false;
    show_progress(run.progress, run.counts, true);
  }
  for (int k = first; k < argc && stop_signal == 0; ++k) walk_argument(run, argv[k]);
  while (run.children.busy > 0 && stop_signal == 0 && reap_one(run)) {}
  clean_up(run.children, run.root);
  if (stop_signal != 0 && stop_signal != SIGPIPE) {
    clear_progress(run.progress);
    // Ended by the signal, as the caller expects of an interrupted command.
    const int sig = stop_signal;
    (void)signals_default({sig});
    (void)raise(sig);
  }
  summary(run);
  if (stop_signal == SIGPIPE || run.counts.deferred > 0) return check_exit_deferred;
  return run.counts.refused > 0 ? check_exit_refused : check_exit_clean;
}

// One examination, two programs: every message the project's tests know
// (the end-to-end fixtures and the real-message corpus) gets the same
// verdict from quelmar-check as from the scanner run in place of
// qmail-queue, with the same list and settings.
#include "tests/e2e/harness.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace harness;

namespace {

// Endings the corpus's attachments and members use, so that both verdicts
// occur often, and the programs' own.
constexpr char broad_list[] = ".exe\n.scr\n.com\n.bat\n.pdf\n.doc\n.jpg\n.gif\n.png\n.zip\n.txt\n.html\n.p7s\n.asc\n"
                              ".dat\n.gz\n.xls\n.ics\n.eml\n";

// Short enough that a message that hangs ripmime costs the suite little;
// both programs defer it alike.
constexpr char time_limit[] = "10";

std::vector<std::string> known_messages()
{
  std::vector<std::string> files;
  const fs::path fixtures = fs::path(__FILE__).parent_path() / "fixtures";
  std::vector<fs::path> roots = {fixtures};
  if (fs::is_directory(CORPUS_DIR)) roots.emplace_back(CORPUS_DIR);
  for (const fs::path& root : roots)
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      const std::string name = e.path().filename().string();
      if (!e.is_regular_file() || name == "README.md" || name == "names.jsonl" || name == "make-names.py") continue;
      files.push_back(e.path().string());
    }
  std::sort(files.begin(), files.end());
  return files;
}

// The scanner's verdict in quelmar-check's words.
std::string scanner_verdict(const run_result& r)
{
  static const std::regex record(
      "^quelmar:\\[[0-9]+\\]:ATTACH:[0-9]+\\.[0-9]{4}s:([^\\n]*)::a@b\\.example:c@d\\.example\\n$");
  std::smatch m;
  switch (r.status) {
  case 0: return "passes";
  case 31: return std::regex_match(r.err, m, record) ? "refused " + m[1].str() : "refused <no record: " + r.err + ">";
  case 71: return "deferred";
  default: return "status " + std::to_string(r.status);
  }
}

class CheckDifferential : public scanner_fixture {};

TEST_F(CheckDifferential, EveryKnownMessageGetsTheScannersVerdict)
{
  if (!fs::is_directory(CORPUS_DIR)) std::cerr << "no corpus at " << CORPUS_DIR << ": the fixtures alone\n";
  write_attach_list(broad_list);
  const std::vector<std::string> files = known_messages();
  ASSERT_GT(files.size(), 5u);

  // Each message as a file of a Maildir, where a file is always one message
  // (a loose file beginning with "From " would be read as an mbox).
  const std::string maildir = sandbox_root() + "/known/Maildir";
  const std::string tmp = sandbox_root() + "/known/tmp";
  fs::remove_all(sandbox_root() + "/known");
  fs::create_directories(maildir + "/new");
  fs::create_directories(maildir + "/cur");
  fs::create_directories(tmp);
  for (std::size_t i = 0; i < files.size(); ++i) fs::copy_file(files[i], maildir + "/cur/" + std::to_string(i));

  std::vector<std::string> scanner(files.size());
  std::atomic<std::size_t> next{0};
  auto worker = [&](int id) {
    const std::string records = sandbox_root() + "/known/records" + std::to_string(id);
    fs::create_directories(records);
    for (std::size_t i; (i = next++) < files.size();) {
      run_options o = basic_run(read_file(files[i]), standard_envelope(), {{"QUELMAR_UNPACK_TIMEOUT", time_limit}});
      o.record_dir = records;
      scanner[i] = scanner_verdict(run_scanner(o));
    }
  };
  std::thread a(worker, 0), b(worker, 1);
  a.join();
  b.join();

  process_spec spec;
  spec.program = QUELMAR_CHECK_SANDBOX_BIN;
  spec.args = {"-j", "2", maildir};
  spec.env = {{"PATH", "/usr/bin:/bin"}, {"TMPDIR", tmp}, {"QUELMAR_UNPACK_TIMEOUT", time_limit}};
  spec.timeout_ms = 600000;
  input out, err;
  out.how = err.how = delivery::capture;
  const process_result r = run_process(spec, {input{}, out, err});
  EXPECT_TRUE(fs::is_empty(tmp));

  std::map<std::size_t, std::string> check;
  std::istringstream lines(r.out);
  const std::string prefix = maildir + "/cur/";
  for (std::string l; std::getline(lines, l);) {
    ASSERT_EQ(l.compare(0, prefix.size(), prefix), 0) << l;
    const std::size_t space = l.find(' ', prefix.size());
    ASSERT_NE(space, std::string::npos) << l;
    std::string verdict = l.substr(space + 1);
    if (verdict.rfind("deferred", 0) == 0) verdict = "deferred";
    check[std::stoul(l.substr(prefix.size(), space - prefix.size()))] = verdict;
  }
  EXPECT_EQ(check.size(), files.size());

  std::size_t refused = 0, differ = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    refused += scanner[i].rfind("refused", 0) == 0;
    if (check[i] == scanner[i]) continue;
    if (++differ <= 20) ADD_FAILURE() << files[i] << ": scanner " << scanner[i] << ", quelmar-check " << check[i];
  }
  EXPECT_EQ(differ, 0u);
  // Both verdicts occur, or the comparison would prove little.
  EXPECT_GT(refused, files.size() / 20);
  EXPECT_LT(refused, files.size());
  std::cerr << files.size() << " messages, " << refused << " refused by both\n";
  fs::remove_all(sandbox_root() + "/known");
}

} // namespace

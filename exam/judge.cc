#include "exam/judge.h"

#include "common/lowercase.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

bool ends_with(std::string_view name, std::string_view ending)
{
  return name.size() >= ending.size() && name.substr(name.size() - ending.size()) == ending;
}

// The shown form of a candidate: "<container>/<name>" with the container
// lowercased and its control bytes as '?', or the name alone; the name as
// given or as saved.
constexpr std::size_t candidate_shown_max = attach_name_max + 1 + long_name_shown_max;

enum class name_form { as_given, as_saved };

void show_candidate(const candidate& c, name_form form, std::array<char, candidate_shown_max>& out)
{
  std::size_t len = 0;
  if (c.container != nullptr) {
    for (const char* p = c.container; *p != '\0' && len < attach_name_max; ++p)
      out[len++] = shown_byte(lowercase_byte(*p));
    out[len++] = '/';
  }
  std::array<char, long_name_shown_max> shown;
  if (form == name_form::as_saved) long_name_saved_shown(*c.name, shown);
  else long_name_shown(*c.name, shown);
  std::memcpy(out.data() + len, shown.data(), std::strlen(shown.data()) + 1);
}

const char* origin_words(name_origin o)
{
  switch (o) {
  case name_origin::unpacked_file: return "attachment";
  case name_origin::declared: return "declared name";
  case name_origin::archive_member: return "archive member";
  case name_origin::embedded: return "embedded file";
  case name_origin::encoded: return "encoded file";
  }
  return "name";
}

// The unpacked files' own line: a name shorter than the entry cannot end
// in it, which the comparisons level points out.
void note_shorter(const candidate& c, const char* shown, const char* ending)
{
  const std::size_t ending_len = std::strlen(ending);
  if (c.origin != name_origin::unpacked_file || c.name->length >= ending_len) return;
  diag_bare("quelmar: attachment name '%s' (%lu) is shorter than '%s' (%lu). IGNORED\n", shown,
            static_cast<unsigned long>(c.name->length), ending, static_cast<unsigned long>(ending_len));
}

// The record shows the name in the form that ended in the entry: as a
// client or Windows saves it, so that the record ends in the ending, when
// only that form did. The name as given then goes to the progress line.
void refuse_name(const settings& s, const candidate& c, const name_ends& ends, const char* ending, verdict* v)
{
  std::array<char, candidate_shown_max> record;
  const bool saved = !ends_with(ends.as_given, ending);
  show_candidate(c, saved ? name_form::as_saved : name_form::as_given, record);
  if (saved && s.shows(debug_progress)) {
    std::array<char, candidate_shown_max> given;
    show_candidate(c, name_form::as_given, given);
    diag("%s %s compared as saved: %s\n", origin_words(c.origin), given.data(), record.data());
  }
  verdict_refuse(v, record.data());
}

} // namespace

bool attach_entry_matches(const attach_list& list, const name_ends& name, std::size_t k)
{
  const std::string_view ending(list.entries[k].data());
  return ends_with(name.as_given, ending) || ends_with(name.as_saved, ending);
}

int attach_match(const attach_list& list, const name_ends& name)
{
  for (std::size_t k = 0; k < list.count; ++k)
    if (attach_entry_matches(list, name, k)) return static_cast<int>(k);
  return -1;
}

namespace {

// shown into out, NUL included: whole when it has at most max bytes, else
// its head and tail around "...".
void cut_middle(char* out, std::size_t max, const char* shown)
{
  const std::size_t len = std::strlen(shown);
  if (len <= max) {
    std::memcpy(out, shown, len + 1);
    return;
  }
  constexpr std::size_t cut = 3;
  const std::size_t head = (max - cut) / 2;
  const std::size_t tail = max - cut - head;
  std::memcpy(out, shown, head);
  std::memcpy(out + head, "...", cut);
  std::memcpy(out + head + cut, shown + len - tail, tail);
  out[max] = '\0';
}

} // namespace

void attach_name_set(std::array<char, attach_name_max + 1>& attach_name, const char* shown)
{
  cut_middle(attach_name.data(), attach_name_max, shown);
}

void verdict_pass(verdict* v)
{
  v->what = outcome::pass;
  v->opaque_held = false;
}

void verdict_refuse(verdict* v, const char* record)
{
  v->what = outcome::refuse;
  attach_name_set(v->attach_name, record);
}

void verdict_defer(verdict* v, const char* fmt, ...)
{
  v->what = outcome::defer;
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(v->line.data(), v->line.size(), fmt, ap);
  va_end(ap);
}

namespace {

bool judge_one(const settings& s, const candidate& c, verdict* v)
{
  const attach_list& list = s.list;
  if (c.name->length == 0) return false;
  const name_ends ends = long_name_ends(*c.name);
  const bool show = s.shows(debug_comparisons);
  // The shown form costs nothing unless a line or a record needs it.
  std::array<char, candidate_shown_max> shown;
  if (show) show_candidate(c, name_form::as_given, shown);
  const char* words = origin_words(c.origin);
  for (std::size_t k = 0; k < list.count; ++k) {
    const char* ending = list.entries[k].data();
    if (show) {
      const char* name = k == 0 && c.as_found != nullptr ? c.as_found : shown.data();
      diag("checking %s %s against %s\n", words, name, ending);
    }
    if (attach_entry_matches(list, ends, k)) {
      refuse_name(s, c, ends, ending, v);
      return true;
    }
    if (show) note_shorter(c, shown.data(), ending);
  }
  return false;
}

// A container's folders are shown as well as its files, and macOS shows a
// folder named like a program (an .app or .pkg bundle) as one: every
// directory above a member, and a member that is a directory (its name
// ending in '/'), is compared by its own name, its record the path to it
// ("tools.zip/viewer.app"). Of a path longer than the name keeps
// (long_name_head bytes and its last ones) the middle is not seen: a
// directory ending there is not compared, and one that begins before the
// gap is compared by the bytes after it, joined to the head.
bool judge_directories(const settings& s, const candidate& c, verdict* v)
{
  const long_name& n = *c.name;
  const std::size_t head = n.length < long_name_head ? static_cast<std::size_t>(n.length) : long_name_head;
  const std::uint64_t rest = n.length - head;
  // The head, then the window's bytes past it: all of the rest, or its
  // last part.
  const std::size_t from = rest < n.tail_used ? n.tail_used - static_cast<std::size_t>(rest) : 0;
  static std::array<char, long_name_head + 2 * long_name_tail> known;
  std::memcpy(known.data(), n.head.data(), head);
  std::memcpy(known.data() + head, n.tail.data() + from, n.tail_used - from);
  const std::size_t known_len = head + n.tail_used - from;
  static long_name directory;
  const candidate above{c.origin, &directory, c.container, nullptr};
  const bool show = s.shows(debug_comparisons);
  const auto dropped = [&n](char ch) {
    return ch == '.' || ch == ' ' || (n.rule == name_trailing::clients && static_cast<unsigned char>(ch) < ' ');
  };
  for (std::size_t i = 1; i < known_len; ++i) {
    if (known[i] != '/' || known[i - 1] == '/') continue;
    // A hostile path may hold hundreds of directories: each is compared by
    // its bytes first, and made a name only to be shown or refused.
    std::string_view given(known.data(), i);
    if (given.size() > long_name_tail) given.remove_prefix(given.size() - long_name_tail);
    std::string_view saved = given;
    while (!saved.empty() && dropped(saved.back())) saved.remove_suffix(1);
    if (!show && attach_match(s.list, {given, saved}) == -1) continue;
    long_name_clear(&directory, n.rule);
    long_name_add(&directory, std::string_view(known.data(), i));
    if (judge_one(s, above, v)) return true;
  }
  return false;
}

} // namespace

bool judge_name(const settings& s, const candidate& c, verdict* v)
{
  if (c.name->length == 0) return false;
  if (judge_one(s, c, v)) return true;
  return c.origin == name_origin::archive_member && judge_directories(s, c, v);
}

namespace {

struct opaque_words {
  const char* line;   // the progress line's text before the container's name
  const char* record; // the record's reason: one word, no blank, no ':'
};

opaque_words words_for(opaque_reason why)
{
  switch (why) {
  case opaque_reason::unlistable: return {"cannot list archive", "unlistable"};
  case opaque_reason::over_time: return {"time budget spent listing archive", "over-budget"};
  case opaque_reason::over_output: return {"output budget spent listing archive", "over-budget"};
  case opaque_reason::encrypted: return {"encrypted members in archive", "encrypted"};
  case opaque_reason::too_deep: return {"archive inside archive", "too-deep"};
  case opaque_reason::over_budget: return {"expansion budget spent in archive", "over-budget"};
  case opaque_reason::damaged: return {"cannot read document", "damaged"};
  case opaque_reason::too_many_parts: return {"too many parts to examine in", "over-budget"};
  case opaque_reason::document_over_budget: return {"budget spent reading document", "over-budget"};
  case opaque_reason::signed_damaged: return {"cannot open signed data", "damaged"};
  case opaque_reason::signed_too_deep: return {"signed data inside signed data", "too-deep"};
  }
  return {"opaque archive", "opaque"};
}

} // namespace

bool judge_opaque(const settings& s, const char* container, opaque_reason why, verdict* v)
{
  const opaque_words w = words_for(why);
  const bool refuse = s.opaque == opaque_policy::refuse;
  // The first words stay those of the line a container that cannot be
  // listed has always had: log filters match them.
  if (s.shows(debug_progress)) diag("%s %s: opaque, %s\n", w.line, container, refuse ? "refused" : "passed");
  if (!refuse || v->opaque_held) return false;
  // The container as a member's record shows it, cut in the middle so that
  // the reason after it always fits.
  std::array<char, attach_name_max + 1> shown;
  std::size_t len = 0;
  for (const char* p = container; *p != '\0' && len < attach_name_max; ++p)
    shown[len++] = shown_byte(lowercase_byte(*p));
  shown[len] = '\0';
  const std::size_t reason_len = std::strlen(w.record);
  std::array<char, attach_name_max + 1> record;
  cut_middle(record.data(), attach_name_max - 1 - reason_len, shown.data());
  std::strcat(record.data(), " ");
  std::strcat(record.data(), w.record);
  attach_name_set(v->opaque_record, record.data());
  v->opaque_held = true;
  return false;
}

void verdict_settle_opaque(verdict* v)
{
  if (!v->opaque_held || v->what == outcome::refuse) return;
  v->what = outcome::refuse;
  v->attach_name = v->opaque_record;
}

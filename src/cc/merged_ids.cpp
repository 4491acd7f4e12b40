/*
 * Moves window and pane ids between a machine's own numbers and the merged stream, where machine
 * `index` gets the numbers from index * 10000 upwards. Notifications go through
 * rewrite_merged_output, which picks out id fields by keyword. Replies take two steps:
 * mark_format_ids puts control bytes around the id items of a format before it is sent, and
 * renumber_marked finds the values in the reply by those bytes. On the way back
 * rewrite_command_words reduces targets modulo the stride, while target_machine divides by it to
 * find the machine. No state is kept between calls.
 */
#include "cc/merged_ids.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

namespace zezozuzizovu {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Upper-case digits are refused on purpose: layout_pass writes checksums in lower case, and
// "B260," is not taken for one.
bool is_hex_lower(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

// A digit run as a number; one past 2^64 - 1 counts as 0.
uint64_t digits_value(std::string_view digits) {
  uint64_t v = 0;
  for (char c : digits) {
    const uint64_t d = uint64_t(c - '0');
    // Checked before multiplying, because unsigned arithmetic would wrap silently. With v at
    // 1844674407370955161 a next digit of 5 still fits, while a 6 gives 0.
    if (v > (UINT64_MAX - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

// Length of the digits starting at pos; 0 when there are none or pos is the end of the text, so
// callers may pass the position after a final sign.
size_t digit_run(std::string_view s, size_t pos) {
  size_t end = pos;
  while (end < s.size() && is_digit(s[end])) ++end;
  return end - pos;
}

// Notes the first id that does not fit below the stride; the rewriting itself goes on regardless.
// With a null `out` it does nothing. A value already in `out` is kept, so a caller who wants a
// verdict for each line must pass an empty optional each time.
struct Guard {
  std::optional<IdOutOfRange>* out = nullptr;
  void note(char sign, uint64_t id) {
    if (out && !*out && id >= machine_id_stride) *out = IdOutOfRange{sign, id};
  }
};

// "xxxx,WxH,X,Y,N" at pos: the lengths of the geometry (with its trailing
// comma) and of the pane number, or nothing.
std::optional<std::pair<size_t, size_t>> match_layout(std::string_view s, size_t pos) {
  if (s.size() < pos + 5) return std::nullopt;
  for (size_t i = 0; i < 4; ++i)
    if (!is_hex_lower(s[pos + i])) return std::nullopt;
  if (s[pos + 4] != ',') return std::nullopt;
  size_t p = pos + 5;
  const size_t geometry = p;
  const auto digits_then = [&](char after) {
    const size_t n = digit_run(s, p);
    // The separator has to be present, so a number that runs to the end of the text fails here;
    // only the pane number may end it.
    if (n == 0 || p + n >= s.size() || s[p + n] != after) return false;
    p += n + 1;
    return true;
  };
  if (!digits_then('x') || !digits_then(',') || !digits_then(',') || !digits_then(',')) return std::nullopt;
  const size_t pane = digit_run(s, p);
  if (pane == 0) return std::nullopt;
  // For "b260,80x24,0,0,3" this is {10, 1}: "80x24,0,0," and "3". With the five characters of the
  // checksum and its comma that makes 16, the whole layout.
  return std::make_pair(p - geometry, pane);
}

// Moves the pane number of each layout found in the text and copies the rest character by
// character. The old checksum is neither compared nor kept: it covers the pane number, so it is
// computed anew over the new body, even for offset 0. With offset 20000, "b260,80x24,0,0,3"
// becomes "fb82,80x24,0,0,20003".
std::string layout_pass(std::string_view line, uint64_t offset, Guard& guard) {
  std::string out;
  out.reserve(line.size() + 8);
  size_t pos = 0;
  while (pos < line.size()) {
    auto m = match_layout(line, pos);
    if (!m) {
      out += line[pos++];
      continue;
    }
    const std::string_view geometry = line.substr(pos + 5, m->first);
    const uint64_t pane = digits_value(line.substr(pos + 5 + m->first, m->second));
    guard.note('%', pane);
    const std::string body = fmt::format("{}{}", geometry, pane + offset);
    out += fmt::format("{:04x},{}", layout_checksum(body), body);
    pos += 5 + m->first + m->second;
  }
  return out;
}

// Moves every '@' or '%' that is followed by digits, wherever it stands, so it must only be given
// text known to hold ids. A sign without digits is copied as it is.
std::string id_pass(std::string_view line, uint64_t offset, Guard& guard) {
  std::string out;
  out.reserve(line.size() + 8);
  size_t pos = 0;
  while (pos < line.size()) {
    const char c = line[pos];
    const size_t n = (c == '@' || c == '%') ? digit_run(line, pos + 1) : 0;
    if (n == 0) {
      out += c;
      ++pos;
      continue;
    }
    const uint64_t id = digits_value(line.substr(pos + 1, n));
    guard.note(c, id);
    out += c;
    out += fmt::format("{}", id + offset);
    pos += 1 + n;
  }
  return out;
}

}  // namespace

std::string IdOutOfRange::message() const {
  return fmt::format("id {}{} is at or past {}, beyond the range merged mode gives one machine", sign, id,
                     machine_id_stride);
}

uint16_t layout_checksum(std::string_view body) {
  uint16_t csum = 0;
  for (unsigned char c : body) {
    // Rotates the 16-bit sum right by one bit, then adds the byte, dropping any carry. For "80"
    // the sum goes from 0x38 to 0x1c and then to 0x4c.
    csum = uint16_t((csum >> 1) | ((csum & 1) << 15));
    csum = uint16_t(csum + c);
  }
  return csum;
}

std::optional<std::string> renumber_output_line(std::string_view line, uint64_t offset, std::string_view prefix) {
  if (!line.starts_with(prefix)) return std::nullopt;
  std::string_view rest = line.substr(prefix.size());
  const size_t space = rest.find(' ');
  std::string_view number = rest.substr(0, space);
  const std::string_view data = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  auto pane = parse_decimal(number);
  if (!pane) return std::nullopt;
  std::string out = fmt::format("{}{}", prefix, *pane + offset);
  // A line with no data after the number ends right there, so "%output %5 " loses its trailing
  // space.
  if (!data.empty()) {
    out += ' ';
    out += data;
  }
  return out;
}

namespace {

// Notifications and how many of their leading fields are ids or layouts.
struct IdFields {
  std::string_view keyword;
  size_t fields;
};
// The count covers leading fields only, and whatever follows is copied untouched. That is what
// keeps a window's new name out of reach in "%window-renamed". A counted field need not hold an
// id: the session in "%session-window-changed $0 @4" passes through renumber_field unchanged.
constexpr IdFields notifications_with_ids[] = {
    {"%window-add", 1},           {"%window-close", 1},          {"%window-renamed", 1},
    {"%window-pane-changed", 2},  {"%unlinked-window-add", 1},   {"%unlinked-window-close", 1},
    {"%unlinked-window-renamed", 1}, {"%layout-change", 3},      {"%session-window-changed", 2},
    {"%pause", 1},                {"%continue", 1},              {"%pane-mode-changed", 1},
};

// One id or layout field: "@N", "%N" or a layout; anything else stays.
std::string renumber_field(std::string_view field, uint64_t offset, Guard& guard) {
  // The digits must fill the whole field, so something like "@4x" is not taken for an id.
  if (field.size() > 1 && (field[0] == '@' || field[0] == '%') && digit_run(field, 1) == field.size() - 1)
    return id_pass(field, offset, guard);
  if (match_layout(field, 0)) return layout_pass(field, offset, guard);
  return std::string(field);
}

// The marks around the items of a format whose values are ids.
constexpr char mark_id = '\x01';      // "@N", "%N" or a layout
constexpr char mark_number = '\x06';  // a window number without its sign
constexpr char mark_name = '\x07';    // the session's name
constexpr char mark_windows = '\x0e';  // the session's window count
constexpr char mark_end = '\x02';

bool is_mark(char c) { return c == mark_id || c == mark_number || c == mark_name || c == mark_windows; }

}  // namespace

std::string rewrite_merged_output(uint64_t index, std::string_view line, std::optional<IdOutOfRange>* out_of_range) {
  const uint64_t offset = index * machine_id_stride;
  Guard guard{out_of_range};
  for (std::string_view prefix : {std::string_view("%output %"), std::string_view("%extended-output %")}) {
    if (auto r = renumber_output_line(line, offset, prefix)) {
      const std::string_view rest = line.substr(prefix.size());
      // The dereference holds because renumber_output_line has just parsed the same text. The
      // machine's own number is noted, not the moved one, which would be past the stride for every
      // machine but the first.
      guard.note('%', *parse_decimal(rest.substr(0, rest.find(' '))));
      return *r;
    }
    // Pane output whose pane does not read as a number: nothing in it is an id.
    if (line.starts_with(prefix)) return std::string(line);
  }
  const std::string_view keyword = line.substr(0, line.find(' '));
  const auto known = std::find_if(std::begin(notifications_with_ids), std::end(notifications_with_ids),
                                  [&](const IdFields& k) { return k.keyword == keyword; });
  if (known == std::end(notifications_with_ids)) return std::string(line);
  std::string out(keyword);
  size_t pos = keyword.size();
  for (size_t f = 0; f < known->fields && pos < line.size(); ++f) {
    // Fields are separated by one space each.
    const size_t start = pos + 1;
    // A last field has no space after it, so its end is clamped to the line's. The loop also stops
    // there when a line has fewer fields than the table says.
    const size_t end = std::min(line.find(' ', start), line.size());
    out += ' ';
    out += renumber_field(line.substr(start, end - start), offset, guard);
    pos = end;
  }
  // pos is at the space before the first uncounted field, so the separator is copied along with
  // the rest.
  out += line.substr(pos);
  return out;
}

std::string mark_format_ids(std::string_view format, bool session) {
  struct Item {
    std::string_view text;
    char mark;
  };
  static constexpr Item ids[] = {
      {"#{window_id}", mark_id},         {"#{pane_id}", mark_id},        {"#{window_layout}", mark_id},
      {"#{window_visible_layout}", mark_id}, {"#{window_index}", mark_number}, {"#{session_name}", mark_name},
      {"#{session_windows}", mark_windows},
  };
  std::string out;
  out.reserve(format.size() + 16);
  size_t pos = 0;
  while (pos < format.size()) {
    const Item* hit = nullptr;
    // "##" is an escaped '#', so both characters are passed over together. Otherwise the second
    // one in "##{pane_id}" would be read as the start of an item and literal text would get marks.
    if (format.compare(pos, 2, "##") == 0) {
      out += "##";
      pos += 2;
      continue;
    }
    for (const Item& item : ids)
      if ((session || (item.mark != mark_name && item.mark != mark_windows)) &&
          format.compare(pos, item.text.size(), item.text) == 0)
        hit = &item;
    if (!hit) {
      out += format[pos++];
      continue;
    }
    // The item itself stays in the format, between its mark and mark_end, so the marks end up
    // around the value it expands to.
    out += hit->mark;
    out += hit->text;
    out += mark_end;
    pos += hit->text.size();
  }
  return out;
}

std::string renumber_marked(uint64_t index, std::string_view line, std::optional<IdOutOfRange>* out_of_range,
                            const MergedSession* session) {
  const uint64_t offset = index * machine_id_stride;
  Guard guard{out_of_range};
  std::string out;
  out.reserve(line.size() + 8);
  size_t pos = 0;
  while (pos < line.size()) {
    const char c = line[pos];
    // Drops the end mark, both the one that closed the value just handled and any that stands
    // alone.
    if (c == mark_end) {
      ++pos;
      continue;
    }
    if (!is_mark(c)) {
      out += c;
      ++pos;
      continue;
    }
    // A value whose end mark is absent runs to the end of the line. pos is left on the end mark,
    // which the next round removes.
    const size_t end = std::min(line.find(mark_end, pos + 1), line.size());
    const std::string_view value = line.substr(pos + 1, end - pos - 1);
    pos = end;
    if (c == mark_id) {
      // No id moves twice: layouts carry no '@' or '%', so id_pass leaves what layout_pass wrote
      // alone.
      out += id_pass(layout_pass(value, offset, guard), offset, guard);
    } else if (c == mark_number && !value.empty() && digit_run(value, 0) == value.size()) {
      // Window numbers move by the same offset as window ids and are reported with '@'. A value
      // that is not all digits falls through and is copied.
      const uint64_t n = digits_value(value);
      guard.note('@', n);
      out += fmt::format("{}", n + offset);
    } else if (c == mark_name && session) {
      out += session->name;
    } else if (c == mark_windows && session) {
      out += fmt::format("{}", session->windows);
    } else {
      // Without a session the name and count come out as the machine sent them, only without their
      // marks.
      out += value;
    }
  }
  return out;
}

std::string rewrite_merged_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    const size_t n = (c == '@' || c == '%') ? digit_run(text, pos + 1) : 0;
    if (n == 0) {
      out += c;
      ++pos;
      continue;
    }
    out += c;
    // The remainder drops the machine's share: "%10012" gives "%12", and a run too long for 64
    // bits gives 0. Which machine it was is lost here, so target_machine has to look at the words
    // before they are rewritten.
    out += fmt::format("{}", digits_value(text.substr(pos + 1, n)) % machine_id_stride);
    pos += 1 + n;
  }
  return out;
}

std::vector<std::string> rewrite_command_words(const std::vector<std::string>& words, std::string_view value_letters) {
  std::vector<std::string> out(words.begin(), words.end());
  const auto takes_value = [&](char c) { return value_letters.find(c) != std::string_view::npos; };
  // Only the target before a ':' of -A and -C values ("%3:continue", "@3:80x24").
  const auto rewrite_value = [](char letter, const std::string& value) {
    // The whole value is rewritten for -t and -s, so "$0:@10003" becomes "$0:@3". A size such as
    // "80,24" has no colon and stays.
    if (letter == 't' || letter == 's') return rewrite_merged_line(value);
    const size_t colon = value.find(':');
    if (colon == std::string::npos) return value;
    return rewrite_merged_line(std::string_view(value).substr(0, colon)) + value.substr(colon);
  };
  // The command's name is not an option; the rest is read as the command
  // reads it.
  for (size_t i = 1; i < out.size(); ++i) {
    const std::string& w = out[i];
    if (w == "--") break;
    // Plain words, a lone "-" and long options hold no target letters; ids inside them go out as
    // typed.
    if (w.empty() || w == "-" || w.front() != '-' || (w.size() > 2 && w.starts_with("--"))) continue;
    for (size_t pos = 1; pos < w.size(); ++pos) {
      const char c = w[pos];
      // Letters without a value may be bundled ahead of one that takes it, so the scan moves on to
      // the next letter.
      if (!takes_value(c)) continue;
      const bool target = c == 't' || c == 's' || c == 'A' || c == 'C';
      if (pos + 1 < w.size()) {
        // The value is joined to its letter: "-t%10001" becomes "-t%1".
        if (target) out[i] = w.substr(0, pos + 1) + rewrite_value(c, w.substr(pos + 1));
      } else if (i + 1 < out.size()) {
        // Steps over the value even when it is not a target, so that a value starting with '-' is
        // not read as an option.
        ++i;
        if (target) out[i] = rewrite_value(c, out[i]);
      }
      // Whatever follows a letter that takes a value belongs to that value, so the word is
      // finished.
      break;
    }
  }
  return out;
}

// The index means something only when the first member is true: a session, a name or an absent -t
// gives {false, 0}, which does not stand for machine 0. "%10003" gives {true, 1}.
std::pair<bool, uint64_t> target_machine(const CommandArgs& args) {
  auto t = cc_arg_value(args, U't');
  if (!t) return {false, 0};
  const TargetKind target = parse_target(*t);
  if (auto* p = std::get_if<target_kind::Pane>(&target)) return {true, p->id / machine_id_stride};
  if (auto* w = std::get_if<target_kind::Window>(&target)) return {true, w->id / machine_id_stride};
  return {false, 0};
}

}  // namespace zezozuzizovu

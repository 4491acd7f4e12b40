#include "cc/merged_ids.hpp"

#include <fmt/format.h>

namespace zezozuzizovu {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_lower(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

// A digit run as a number; one past 2^64 - 1 counts as 0.
uint64_t digits_value(std::string_view digits) {
  uint64_t v = 0;
  for (char c : digits) {
    const uint64_t d = uint64_t(c - '0');
    if (v > (UINT64_MAX - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

size_t digit_run(std::string_view s, size_t pos) {
  size_t end = pos;
  while (end < s.size() && is_digit(s[end])) ++end;
  return end - pos;
}

struct Guard {
  std::optional<IdOutOfRange>* out = nullptr;
  void note(char sign, uint64_t id) {
    if (out && !*out && id >= MACHINE_ID_STRIDE) *out = IdOutOfRange{sign, id};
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
    if (n == 0 || p + n >= s.size() || s[p + n] != after) return false;
    p += n + 1;
    return true;
  };
  if (!digits_then('x') || !digits_then(',') || !digits_then(',') || !digits_then(',')) return std::nullopt;
  const size_t pane = digit_run(s, p);
  if (pane == 0) return std::nullopt;
  return std::make_pair(p - geometry, pane);
}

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
                     MACHINE_ID_STRIDE);
}

uint16_t layout_checksum(std::string_view body) {
  uint16_t csum = 0;
  for (unsigned char c : body) {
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
  if (!data.empty()) {
    out += ' ';
    out += data;
  }
  return out;
}

std::string rewrite_merged_output(uint64_t index, std::string_view line, std::optional<IdOutOfRange>* out_of_range) {
  const uint64_t offset = index * MACHINE_ID_STRIDE;
  Guard guard{out_of_range};
  for (std::string_view prefix : {std::string_view("%output %"), std::string_view("%extended-output %")}) {
    if (auto r = renumber_output_line(line, offset, prefix)) {
      const std::string_view rest = line.substr(prefix.size());
      guard.note('%', *parse_decimal(rest.substr(0, rest.find(' '))));
      return *r;
    }
  }
  const std::string layouts = layout_pass(line, offset, guard);
  return id_pass(layouts, offset, guard);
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
    out += fmt::format("{}", digits_value(text.substr(pos + 1, n)) % MACHINE_ID_STRIDE);
    pos += 1 + n;
  }
  return out;
}

std::vector<std::string> rewrite_command_words(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  out.reserve(words.size());
  for (const auto& w : words) out.push_back(rewrite_merged_line(w));
  return out;
}

std::pair<bool, uint64_t> target_machine(const CommandArgs& args) {
  auto t = cc_arg_value(args, U't');
  if (!t) return {false, 0};
  const TargetKind target = parse_target(*t);
  if (auto* p = std::get_if<target_kind::Pane>(&target)) return {true, p->id / MACHINE_ID_STRIDE};
  if (auto* w = std::get_if<target_kind::Window>(&target)) return {true, w->id / MACHINE_ID_STRIDE};
  return {false, 0};
}

}  // namespace zezozuzizovu

/*
 * Turns request bodies into policy queries: decode_body undoes the content-encoding, then one
 * mapper reads a push's pkt-line command list and the other a JSON batch request. The mappers read
 * the body as given and do not decode it themselves. Bad input comes back as an Invalid value with
 * a message, while a spent budget leaves as an exception. A push gives one query for the route and
 * one more per ref update, and a batch request gives exactly one.
 */
#include "ruletide/body.hpp"

#include <zlib.h>

#include <fmt/format.h>

#include "base/text.hpp"
#include "ruletide/json_reader.hpp"
#include "base/decimal.hpp"

namespace ruletide {

namespace {

const char* too_large = "request body too large after decoding";

// Gzip-decoded `body`. A stream that fails part way yields what was decoded
// before the failure; the reader after us reports what it finds.
std::variant<std::string, Invalid> gunzip(std::string_view body, const Budget& budget) {
  // Zero-filled because inflateInit2 reads the allocator fields, where null selects zlib's own.
  z_stream zs{};
  // Adding 16 makes zlib accept a gzip wrapper only, so other data fails at the first inflate and
  // decodes to nothing.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::string();
  // Ended on every way out, the budget's exception included.
  struct Ender {
    // A reference is enough, since ender is declared after zs and so destroyed before it.
    z_stream& zs;
    ~Ender() { inflateEnd(&zs); }
  } ender{zs};
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  // avail_in is a 32-bit count, so a larger size is capped here instead of wrapping.
  zs.avail_in = static_cast<uInt>(std::min<size_t>(body.size(), UINT32_MAX));
  char chunk[64 * 1024];
  for (;;) {
    budget.check();
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    int rc = inflate(&zs, Z_NO_FLUSH);
    size_t got = sizeof chunk - zs.avail_out;
    // Tested before the append, so out stays within the cap. Exactly 8388608 bytes still pass.
    if (out.size() + got > max_decoded_body) return Invalid{too_large};
    out.append(chunk, got);
    // Comes after the append, so bytes produced in the round that fails are kept.
    if (rc != Z_OK || (got == 0 && zs.avail_in == 0)) break;  // end, error, or input used up
  }
  return out;
}

}  // namespace

std::variant<std::string, Invalid> decode_body(const std::vector<std::pair<std::string, std::string>>& headers,
                                               std::string_view body, const Budget& budget) {
  // The first content-encoding header decides, because each branch below leaves the loop.
  for (const auto& [name, value] : headers) {
    if (base::ascii_lower(name) != "content-encoding") continue;
    const std::string coding = base::ascii_lower(base::trim_ascii_space(value));
    if (coding == "identity") break;
    if (coding == "gzip" || coding == "x-gzip") return gunzip(body, budget);
    // The whole value is taken as one coding, so a list such as "gzip, br" ends here.
    return Invalid{fmt::format("content-encoding {} is not supported", coding)};
  }
  return std::string(body);
}

// ---- push -----------------------------------------------------------------------

namespace {

bool is_hex(char c) { return base::hex_digit(c) >= 0; }

bool is_object_id(std::string_view s) {
  if (s.size() != 40) return false;
  for (char c : s)
    if (!is_hex(c)) return false;
  return true;
}

// A pkt-line's four length characters, read as an unsigned hexadecimal number
// that may carry a leading "+".
std::variant<unsigned, std::string> pkt_length(std::string_view four) {
  auto v = base::parse_hex(four, 0xFFFF);
  if (!v) return fmt::format("invalid digit found in {:?}", four);
  return static_cast<unsigned>(*v);
}

// Gives the byte offset of the first sequence that does not decode, or nullopt when all of s does.
std::optional<size_t> first_bad_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto next = base::utf8_next(s, i);
    if (!next) return i;
    i += next->second;
  }
  return std::nullopt;
}

const char* truncated_message = "receive-pack command list is truncated";

}  // namespace

std::variant<std::vector<RefUpdate>, Invalid> read_command_list(std::string_view body) {
  std::vector<RefUpdate> updates;
  size_t pos = 0;
  for (;;) {
    // pos cannot pass body.size(), because n is checked against the rest before it is added, so
    // this subtraction does not wrap.
    if (body.size() - pos < 4) return Invalid{truncated_message};
    auto len = pkt_length(body.substr(pos, 4));
    if (auto* msg = std::get_if<std::string>(&len)) return Invalid{"pkt-line length: " + *msg};
    const unsigned n = std::get<unsigned>(len);
    // A flush packet ends the list. The pack data behind it is not looked at.
    if (n == 0) return updates;
    // The length counts its own four characters. Without this check a length of 3 would make n - 4
    // wrap around.
    if (n < 4) return Invalid{fmt::format("pkt-line of length {}", n)};
    if (n > body.size() - pos) return Invalid{truncated_message};
    std::string_view payload = body.substr(pos + 4, n - 4);
    pos += n;
    // Capabilities follow a NUL. They are cut off first, so the checks below see the command
    // alone.
    payload = payload.substr(0, payload.find('\0'));
    if (auto bad = first_bad_utf8(payload))
      return Invalid{fmt::format("ref update is not UTF-8: invalid UTF-8 sequence at byte {}", *bad)};
    while (!payload.empty() && payload.back() == '\n') payload.remove_suffix(1);
    if (payload.starts_with("push-cert")) return Invalid{"signed pushes (push-cert) are not supported"};
    size_t s1 = payload.find(' ');
    size_t s2 = s1 == std::string_view::npos ? s1 : payload.find(' ', s1 + 1);
    if (s2 == std::string_view::npos) return Invalid{fmt::format("malformed ref update {:?}", payload)};
    std::string_view old_id = payload.substr(0, s1), new_id = payload.substr(s1 + 1, s2 - s1 - 1);
    // The ref is all that follows the second space, so it may itself contain spaces.
    std::string_view ref = payload.substr(s2 + 1);
    if (!is_object_id(old_id) || !is_object_id(new_id))
      return Invalid{fmt::format("malformed object ids in {:?}", payload)};
    if (!ref.starts_with("refs/") || ref.find("..") != std::string_view::npos)
      return Invalid{fmt::format("malformed ref name {:?}", ref)};
    updates.push_back({std::string(old_id), std::string(new_id), std::string(ref)});
  }
}

// Any Invalid, from the route or from a single bad update, replaces the whole result, so no
// partial list of queries gets out.
Mapping map_receive_pack(const Params& params, const RequestContext& ctx, std::string_view body) {
  auto res = resource_for(params);
  if (auto* bad = std::get_if<Invalid>(&res)) return *bad;
  const auto* repo = std::get_if<Repo>(&std::get<ResourceRef>(res));
  if (!repo) return Invalid{"push route without a repo"};
  auto list = read_command_list(body);
  if (auto* bad = std::get_if<Invalid>(&list)) return *bad;
  Queries q;
  q.list.push_back({"git/receive-pack", *repo, ContextKind::Context, ctx});
  // Taken by non-const reference so that the strings can be moved out of the list.
  for (auto& u : std::get<std::vector<RefUpdate>>(list)) {
    PolicyQuery push{"git/push", Ref{repo->owner, repo->name, std::move(u.ref)}, ContextKind::PushContext, ctx};
    push.old_id = std::move(u.old_id);
    push.new_id = std::move(u.new_id);
    q.list.push_back(std::move(push));
  }
  return q;
}

// ---- LFS ------------------------------------------------------------------------

Mapping map_lfs_batch(const Params& params, const RequestContext& ctx, std::string_view body,
                      const Budget& budget) {
  auto value = read_json(body, budget);
  if (auto* msg = std::get_if<std::string>(&value)) return Invalid{"LFS batch body: " + *msg};
  const auto& v = std::get<nlohmann::json>(value);
  std::optional<std::string> op;
  if (v.is_object())
    if (auto it = v.find("operation"); it != v.end() && it->is_string()) op = it->get<std::string>();
  // The match is case-sensitive, and a missing or non-string operation equals neither word, so
  // "Download" and 5 both end up as Invalid.
  const char* action = op == "download" ? "lfs/download" : op == "upload" ? "lfs/upload" : nullptr;
  if (!action)
    return Invalid{"LFS batch operation " + (op ? fmt::format("Some({:?})", *op) : std::string("None"))};
  auto res = resource_for(params);
  if (auto* bad = std::get_if<Invalid>(&res)) return *bad;
  return Queries{{PolicyQuery{action, std::get<ResourceRef>(res), ContextKind::Context, ctx}}};
}

}  // namespace ruletide

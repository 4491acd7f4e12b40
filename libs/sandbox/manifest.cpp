// Reading the manifest: the TOML document onto the model, with messages that
// name the field and where in the text the problem is.
#include "sandbox/manifest.hpp"

#include <cstdlib>
#include <optional>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "base/error.hpp"

namespace ferrowlight_sandbox {
namespace {

// Heads the errors for bad syntax and for a wrong shape alike; those from validate go without it.
constexpr const char* context = "parsing the image manifest";

// Carries a finished message out of the mapping functions. load_manifest catches it and rethrows
// it as base::Error, so it does not leave this file.
struct MapError {
  std::string text;
};

std::string at(const toml::node& n) {
  const auto& b = n.source().begin;
  return fmt::format(" at line {} column {}", b.line ? b.line : 1, b.column ? b.column : 1);
}

[[noreturn]] void fail(const toml::node& where, std::string what) { throw MapError{what + at(where)}; }

// How a value found in the text is named in a message.
std::string found(const toml::node& n) {
  // Tried type by type; what is left after the last test is a date, a time or both, all named
  // "datetime".
  if (auto s = n.as_string()) return fmt::format("string \"{}\"", s->get());
  if (auto i = n.as_integer()) return fmt::format("integer `{}`", i->get());
  if (auto f = n.as_floating_point()) return fmt::format("floating point `{}`", f->get());
  if (auto b = n.as_boolean()) return fmt::format("boolean `{}`", b->get() ? "true" : "false");
  if (n.is_table()) return "map";
  if (n.is_array()) return "sequence";
  return "datetime";
}

[[noreturn]] void wrong_type(const toml::node& n, std::string_view expected) {
  fail(n, fmt::format("invalid type: {}, expected {}", found(n), expected));
}

const toml::node* field(const toml::table& t, std::string_view key) { return t.get(key); }

const toml::node& required(const toml::table& t, std::string_view key) {
  const toml::node* n = field(t, key);
  // An absent key has no position of its own, so the message points at the table that lacks it.
  if (!n) fail(t, fmt::format("missing field `{}`", key));
  return *n;
}

std::string string_of(const toml::node& n) {
  auto s = n.as_string();
  if (!s) wrong_type(n, "a string");
  return s->get();
}

// Reads an integer from 0 to `max`; `name` is the type named in both messages. With max
// UINT32_MAX, 4294967296 is refused as "invalid value: integer `4294967296`, expected u32",
// followed by the position.
std::uint64_t unsigned_of(const toml::node& n, std::uint64_t max, std::string_view name) {
  auto i = n.as_integer();
  if (!i) wrong_type(n, name);
  std::int64_t v = i->get();
  // The sign is tested before the cast: -1 would become 18446744073709551615 and pass a limit of
  // UINT64_MAX.
  if (v < 0 || static_cast<std::uint64_t>(v) > max)
    fail(n, fmt::format("invalid value: integer `{}`, expected {}", v, name));
  return static_cast<std::uint64_t>(v);
}

const toml::table& table_of(const toml::node& n, std::string_view expected) {
  auto t = n.as_table();
  if (!t) wrong_type(n, expected);
  return *t;
}

// The entries of an array of tables; absent means none.
std::vector<const toml::table*> entries(const toml::table& doc, std::string_view key, std::string_view what) {
  // The pointers lead into `doc`, which must outlive the result. An element that is not a table
  // fails at its own position.
  std::vector<const toml::table*> out;
  const toml::node* n = field(doc, key);
  if (!n) return out;
  auto arr = n->as_array();
  if (!arr) wrong_type(*n, "a sequence");
  for (const toml::node& e : *arr) out.push_back(&table_of(e, what));
  return out;
}

Meta map_meta(const toml::table& t) {
  // Each required key is looked up in declaration order, so the first one
  // missing is the one reported.
  Meta m;
  m.version = static_cast<std::uint32_t>(unsigned_of(required(t, "version"), UINT32_MAX, "u32"));
  m.platform = string_of(required(t, "platform"));
  m.created = string_of(required(t, "created"));
  m.release = string_of(required(t, "release"));
  m.release_repo = string_of(required(t, "release_repo"));
  if (auto n = field(t, "julia")) m.julia = string_of(*n);
  return m;
}

// The match is exact and case-sensitive, so "Rootfs" is refused.
ImageType image_type(const toml::node& n) {
  std::string s = string_of(n);
  if (s == "rootfs") return ImageType::Rootfs;
  if (s == "overlay") return ImageType::Overlay;
  if (s == "ro") return ImageType::Ro;
  fail(n, fmt::format("unknown variant `{}`, expected one of `rootfs`, `overlay`, `ro`", s));
}

// Keys are fetched by name, so one that is not asked for here is ignored without an error. The
// order of the lines decides which of several problems is reported.
Image map_image(const toml::table& t) {
  Image im;
  im.name = string_of(required(t, "name"));
  im.mount = string_of(required(t, "mount"));
  im.type = image_type(required(t, "type"));
  im.file = string_of(required(t, "file"));
  im.sha256 = string_of(required(t, "sha256"));
  im.size = unsigned_of(required(t, "size"), UINT64_MAX, "u64");
  if (auto n = field(t, "unpacked_size")) im.unpacked_size = unsigned_of(*n, UINT64_MAX, "u64");
  if (auto n = field(t, "files")) im.files = unsigned_of(*n, UINT64_MAX, "u64");
  im.url = string_of(required(t, "url"));
  return im;
}

HostMount map_mount(const toml::table& t) {
  HostMount m;
  m.mount = string_of(required(t, "mount"));
  m.type = string_of(required(t, "type"));
  m.host = string_of(required(t, "host"));
  if (auto n = field(t, "note")) m.note = string_of(*n);
  return m;
}

Manifest map_document(const toml::table& doc) {
  Manifest m;
  m.manifest = map_meta(table_of(required(doc, "manifest"), "struct Meta"));
  for (const toml::table* t : entries(doc, "image", "struct Image")) m.image.push_back(map_image(*t));
  for (const toml::table* t : entries(doc, "mount", "struct HostMount")) m.mount.push_back(map_mount(*t));
  if (auto n = field(doc, "env")) {
    // Values must be strings: `N = 1` fails with "invalid type: integer `1`, expected a string".
    // The parser already refuses a repeated key, so emplace drops nothing.
    for (const auto& [k, v] : table_of(*n, "a map")) m.env.emplace(std::string(k.str()), string_of(v));
  }
  return m;
}

// Accepts both letter cases and leaves the text as it is, so a later comparison has to allow for
// either.
bool hex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

constexpr std::string_view suffix = ".tar.zst";

// Checks the rules that types alone cannot express, and stops at the first one broken. The model
// keeps no text positions, so messages name the image or mount instead.
void validate(const Manifest& m) {
  if (m.manifest.version != 1) throw base::errorf("unsupported manifest version {}", m.manifest.version);
  size_t roots = 0;
  // Each comparison adds 0 or 1, so both a manifest without a rootfs and one with two are refused.
  for (const Image& im : m.image) roots += im.type == ImageType::Rootfs;
  if (roots != 1) throw base::errorf("manifest must have exactly one rootfs image, found {}", roots);
  for (const Image& im : m.image) {
    if (!hex64(im.sha256)) throw base::errorf("image {}: sha256 is not 64 hex digits", im.name);
    // A file named only ".tar.zst" would have an empty stem: its image
    // directory would be the store's images/ itself.
    std::string_view f = im.file;
    // The length test has to come first, as the subtraction is unsigned and would wrap for a
    // shorter name. "a.tar.zst" has 9 characters against the suffix's 8, so the comparison starts
    // at index 1.
    if (f.size() <= suffix.size() || f.substr(f.size() - suffix.size()) != suffix)
      throw base::errorf("image {}: file {} is not a .tar.zst", im.name, im.file);
    if (f.find('/') != std::string_view::npos)
      throw base::errorf("image {}: file name contains a path separator", im.name);
    const std::string& mount = im.mount.native();
    if (mount.empty() || mount[0] != '/')
      throw base::errorf("image {}: mount point {} is not absolute", im.name, mount);
  }
  for (const HostMount& hm : m.mount) {
    // The host must be a single directory name. Refusing a leading dot also rules out "." and
    // "..", and the empty test comes before the [0].
    if (hm.host.empty() || hm.host.find('/') != std::string::npos || hm.host[0] == '.')
      throw base::errorf("mount {}: bad host directory name {}", hm.mount.native(), hm.host);
  }
}

}  // namespace

// Returns a reference into this manifest's `image` list, valid only while that list is unchanged.
// It relies on the count made in validate: a Manifest filled in by other means without a rootfs
// ends at the invariant.
const Image& Manifest::rootfs_image() const {
  for (const Image& im : image)
    if (im.type == ImageType::Rootfs) return im;
  FL_INVARIANT(false, "validated: one rootfs");
  std::abort();
}

// Parses, maps, then validates; each step relies on the one before, and the first failure leaves
// as a base::Error. The result owns its strings, so neither `text` nor the parsed document is
// needed afterwards.
Manifest load_manifest(std::string_view text) {
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& b = e.source().begin;
    throw base::Error({context, fmt::format("{} at line {} column {}", e.description(), b.line, b.column)});
  }
  Manifest m;
  try {
    m = map_document(doc);
  } catch (const MapError& e) {
    throw base::Error({context, e.text});
  }
  // Outside the try block, because validate throws base::Error directly and needs no translation.
  validate(m);
  return m;
}

}  // namespace ferrowlight_sandbox

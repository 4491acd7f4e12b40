/*
 * Tests the operation table from two sides. Most of the tests hold the embedded data to what the
 * component expects of it: member order, unique rows, permissions that agree with the
 * documentation data, and REST templates that resolve back to their own row through the route map.
 * The last test feeds small hand-made texts to the parser and checks that the broken ones are
 * refused with a message naming the breach.
 */
#include "ruletide/table.hpp"

#include <filesystem>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "ruletide/map.hpp"
#include "ruletide/test_util.hpp"

namespace ruletide {
namespace {

using nlohmann::ordered_json;

// Fails when the embedded copy and the file in the source tree differ by even one byte.
TEST(Table, EmbeddedTextIsTheCommittedFile) {
  EXPECT_EQ(embedded_table_text(), testing::read_file(std::string(FERROWLIGHT_SOURCE_DIR) + "/libs/ruletide/data/github.json"));
}

// parse_table takes members in any order, so the file's order is held only here. It needs
// ordered_json, which keeps the order of the text; plain nlohmann::json would sort the keys.
TEST(Table, MembersComeInTheFormatsOrderAndMapKeysSorted) {
  auto doc = ordered_json::parse(embedded_table_text());
  std::vector<std::string> top;
  for (auto& [k, _] : doc.items()) top.push_back(k);
  EXPECT_EQ(top, (std::vector<std::string>{"sources", "rest", "graphql"}));
  std::vector<std::string> sources;
  for (auto& [k, v] : doc["sources"].items()) {
    sources.push_back(k);
    EXPECT_TRUE(v.is_string() && !v.get<std::string>().empty()) << k;
  }
  EXPECT_EQ(sources, (std::vector<std::string>{"rest_api_description", "docs", "permissions_version", "openapi_version"}));
  const std::vector<std::string> order{"id", "method", "host", "path", "category", "access", "permissions", "multi"};
  for (const auto& row : doc["rest"]) {
    // The position only moves forward, so a row may leave out multi but not swap members: with
    // method before id, the search for id runs on to 8 and the assertion fails.
    size_t at = 0;
    for (auto& [k, _] : row.items()) {
      while (at < order.size() && order[at] != k) ++at;
      ASSERT_LT(at, order.size()) << row["id"] << " member " << k << " out of order";
    }
  }
  std::vector<std::string> graphql;
  for (auto& [k, _] : doc["graphql"].items()) graphql.push_back(k);
  EXPECT_EQ(graphql, (std::vector<std::string>{"fields", "types", "mutations", "unions"}));
  for (const char* m : {"fields", "types"}) {
    std::vector<std::string> keys;
    for (auto& [k, _] : doc["graphql"][m].items()) keys.push_back(k);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << m;
  }
  for (auto& [name, members] : doc["graphql"]["unions"].items())
    EXPECT_TRUE(std::is_sorted(members.begin(), members.end())) << name;
  // Two-space indentation, as the generator writes it.
  EXPECT_EQ(embedded_table_text().substr(0, 16), "{\n  \"sources\": {");
}

TEST(Table, NoTwoRowsShareMethodHostAndPath) {
  std::set<std::tuple<std::string, std::string, std::string>> keys;
  std::set<std::string> ids;
  for (const auto& op : load_table().rest) {
    EXPECT_TRUE(keys.emplace(op.method, op.host, op.path).second) << op.id;
    EXPECT_TRUE(ids.insert(op.id).second) << op.id;
  }
}

// A path that the row's template describes: one segment per parameter, two
// for a multi-segment one.
std::string filled_path(const RestOp& op) {
  std::string out;
  for (auto seg : path_segments(op.path)) {
    out += '/';
    if (seg.size() > 2 && seg.front() == '{') {
      std::string name(seg.substr(1, seg.size() - 2));
      bool multi = std::find(op.multi.begin(), op.multi.end(), name) != op.multi.end();
      // With branch as a multi parameter, /repos/{owner}/{repo}/branches/{branch} becomes
      // /repos/p-owner/p-repo/branches/p-branch/q-branch. A bare name could equal a literal
      // segment of another template and match that row instead.
      out += multi ? "p-" + name + "/q-" + name : "p-" + name;
    } else {
      out += seg;
    }
  }
  return out.empty() ? "/" : out;
}

// Shows that no row is hidden by another: if a different template won the match, the id would
// differ. The built-in routes are not walked here.
TEST(Table, EveryRowRoundTripsThroughTheMapping) {
  const auto& table = load_table();
  ASSERT_FALSE(table.rest.empty());
  for (const auto& op : table.rest) {
    std::string path = filled_path(op);
    auto m = match_route(route_map(), op.host, op.method, path);
    ASSERT_TRUE(m) << op.id << " " << path;
    EXPECT_EQ(m->entry->id(), op.id) << op.method << " " << path;
  }
}

TEST(Table, EveryPermissionIsOneTheDocumentationLists) {
  const std::string source = std::string(FERROWLIGHT_SOURCE_DIR) + "/../shared/data/github/fine-grained-pat-permissions.json";
  if (!std::filesystem::exists(source)) GTEST_SKIP() << source << " is not beside the checkout";
  auto docs = nlohmann::json::parse(testing::read_file(source));
  std::set<std::pair<std::string, std::string>> listed;  // (name, level)
  // Counts entries, not distinct permissions, because rows keep repeats: an endpoint listed twice
  // needs two permissions on its row.
  std::map<std::pair<std::string, std::string>, size_t> documented;  // (METHOD, path) -> entries
  for (auto& [name, group] : docs.items())
    for (const auto& e : group["permissions"]) {
      listed.emplace(name, e["access"].get<std::string>());
      std::string verb = e["verb"];
      for (char& c : verb) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      ++documented[{verb, e["requestPath"].get<std::string>()}];
    }
  size_t with_permissions = 0;
  for (const auto& op : load_table().rest) {
    for (const auto& p : op.permissions) EXPECT_TRUE(listed.count({p.name, p.level})) << op.id << " " << p.name;
    auto it = documented.find({op.method, op.path});
    // The membership check above cannot see a permission that was dropped from a row; the count
    // can. An endpoint the documentation does not list must have none.
    EXPECT_EQ(op.permissions.size(), it == documented.end() ? 0u : it->second) << op.id;
    with_permissions += !op.permissions.empty();
  }
  // Guards against an empty success: if no path matched the documentation and the rows held no
  // permissions, the checks in the loop would all pass.
  EXPECT_GT(with_permissions, load_table().rest.size() / 2);
}

TEST(Table, RowsTheComponentRelyOn) {
  const auto& table = load_table();
  auto row = [&](std::string_view id) -> const RestOp* {
    for (const auto& op : table.rest)
      if (op.id == id) return &op;
    return nullptr;
  };
  const RestOp* branch = row("repos/get-branch");
  ASSERT_TRUE(branch);
  EXPECT_EQ(branch->category, "branches");
  EXPECT_EQ(branch->multi, std::vector<std::string>{"branch"});
  const RestOp* update_ref = row("git/update-ref");
  ASSERT_TRUE(update_ref);
  // The same permission has to appear twice, which shows that loading does not fold repeats.
  EXPECT_EQ(std::count(update_ref->permissions.begin(), update_ref->permissions.end(), Permission{"contents", "write"}),
            2);
  // Exactly one row may lie outside api.github.com, the release asset upload.
  size_t uploads = 0;
  for (const auto& op : table.rest) {
    if (op.host != "api.github.com") {
      EXPECT_EQ(op.host, "uploads.github.com");
      EXPECT_EQ(op.id, "repos/upload-release-asset");
      ++uploads;
    }
    EXPECT_EQ(op.access, op.method == "GET" ? "read" : "write") << op.id;
  }
  EXPECT_EQ(uploads, 1u);
  EXPECT_TRUE(table.graphql.has_type("Query"));
  EXPECT_TRUE(table.graphql.has_type("Mutation"));
  ASSERT_TRUE(table.graphql.field_type("Query", "repository"));
  EXPECT_EQ(*table.graphql.field_type("Query", "repository"), "Repository");
  // This field leads from Query back to Query, so the type graph has a cycle and a walk over it
  // needs its own stop.
  EXPECT_EQ(*table.graphql.field_type("Query", "relay"), "Query");
  ASSERT_TRUE(table.graphql.mutation_category("addStar"));
  for (const auto& [type, category] : table.graphql.types) EXPECT_FALSE(category.empty()) << type;
}

TEST(Table, ABrokenTextIsRefusedWithWhatIsWrong) {
  const std::string good_row =
      R"({"id":"a/b","method":"GET","host":"api.github.com","path":"/x/{p}","category":"c","access":"read","permissions":[]})";
  // Wraps rows in the least the parser accepts around them: the four sources and a GraphQL part
  // whose Query has no fields.
  auto table = [](const std::string& rows) {
    return R"({"sources":{"rest_api_description":"a","docs":"b","permissions_version":"c","openapi_version":"d"},"rest":[)" +
           rows + R"(],"graphql":{"fields":{"Query":{}},"types":{},"mutations":{},"unions":{}}})";
  };
  EXPECT_EQ(parse_table(table(good_row)).rest.size(), 1u);
  // Parsing stops at the first breach, so the expected text depends on the order of the checks.
  // The HEAD row also breaks the access rule, but its method is tested first.
  struct Case {
    std::string text, expected;
  } cases[] = {
      {"{", "parsing the operation table"},
      {table(good_row + "," + good_row), "repeats"},
      {table(R"({"id":"a/b","method":"HEAD","host":"h","path":"/","category":"c","access":"read","permissions":[]})"),
       "method HEAD"},
      {table(R"({"id":"a/b","method":"GET","host":"h","path":"/","category":"c","access":"write","permissions":[]})"),
       "access write"},
      {table(R"({"id":"a/b","method":"GET","host":"h","path":"/","category":"c","access":"read","permissions":[["x","own"]]})"),
       "permission x:own"},
      {table(R"({"id":"a/b","method":"GET","host":"h","path":"/{p}","category":"c","access":"read","permissions":[],"multi":["q"]})"),
       "multi names q"},
      {table(R"({"id":"a/b","method":"GET","host":"h","path":"/","access":"read","permissions":[]})"), "lacks \"category\""},
  };
  for (const auto& c : cases) {
    try {
      parse_table(c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const base::Error& e) {
      EXPECT_NE(e.one_line().find(c.expected), std::string::npos) << e.one_line();
    }
  }
}

}  // namespace
}  // namespace ruletide

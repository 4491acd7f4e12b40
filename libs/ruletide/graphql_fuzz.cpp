// Bounded fuzz runs of the GraphQL reader, built with ASan and UBSan:
//
//   graphql_fuzz [--seconds N] [--seed S]
//
// Mutated request bodies (the seeds in testdata/fuzz) go whole to the
// request mapping, and their mutated query texts to the document parser.
// The parser ends in a document or a message naming the place; the mapping
// in a mapping; running out of the call's time budget is a refusal too.
// Anything else escaping aborts.
#include <cstdio>
#include <string>
#include <typeinfo>

#include <nlohmann/json.hpp>

#include "base/fuzz.hpp"
#include "ruletide/graphql.hpp"
#include "ruletide/map.hpp"
#include "ruletide/table.hpp"

namespace {

using base::fuzz::fault;

template <class F>
void no_escape(const char* what, F&& f) {
  base::fuzz::refused_or_ok<ruletide::deadline_passed>(what, std::forward<F>(f));
}

const std::vector<std::string> tokens = {
    "{", "}", "(", ")", "[", "]", ":", "$", "@", "!", "...", "=", "\"", "\"\"\"", "\\u00e9", "\\", " ", "\n", "#",
    ",", "on", "fragment ", "query ", "mutation ", "subscription ", "null", "true", "1e9", "-0.5", "__typename",
    "\xc3\xa9", "\xff", std::string(1, '\0')};

void one(std::mt19937& rng, const std::vector<std::string>& bodies, const std::vector<std::string>& queries) {
  const auto& schema = ruletide::load_table().graphql;
  const ruletide::Budget budget(std::chrono::seconds(2));
  if (rng() % 2) {
    std::string q = queries[rng() % queries.size()];
    base::fuzz::mutate(q, rng, tokens);
    no_escape("document", [&] {
      auto r = ruletide::graphql::parse_document(q, budget);
      if (auto* msg = std::get_if<std::string>(&r); msg && !msg->starts_with("line "))
        fault("a parser message without its place: " + *msg);
    });
    // The same text as a request's query, so the analysis runs on what parses.
    no_escape("query", [&] {
      const std::string body = nlohmann::json{{"query", q}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      ruletide::RequestContext ctx = ruletide::request_context("api.github.com", "POST", "/graphql");
      ruletide::map_graphql(schema, ctx, body, budget);
    });
  } else {
    std::string b = bodies[rng() % bodies.size()];
    base::fuzz::mutate(b, rng, tokens);
    no_escape("body", [&] {
      ruletide::RequestContext ctx = ruletide::request_context("api.github.com", "POST", "/graphql");
      ruletide::map_graphql(schema, ctx, b, budget);
    });
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto args = base::fuzz::parse_args(argc, argv, "graphql_fuzz");
  std::mt19937 rng(args.seed);
  const auto bodies = base::fuzz::read_corpus(FERROWLIGHT_SOURCE_DIR "/libs/ruletide/testdata/fuzz");
  std::vector<std::string> queries;
  for (const auto& b : bodies) queries.push_back(nlohmann::json::parse(b)["query"].get<std::string>());
  ruletide::load_table();
  size_t runs = base::fuzz::run_for(args.seconds, rng, [&](std::mt19937& r) { one(r, bodies, queries); });
  std::printf("%zu runs\n", runs);
  return runs > 0 ? 0 : 1;
}

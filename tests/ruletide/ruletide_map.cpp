// Test-only: maps HOST METHOD PATH (and optionally a body file, with headers
// given as NAME:VALUE after it) to the queries the policy component would ask,
// one "operation on resource" per line.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "ruletide/map.hpp"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: ruletide-map HOST METHOD PATH [BODY-FILE [NAME:VALUE...]]\n");
    return 2;
  }
  ruletide::request req;
  req.host = argv[1];
  req.method = argv[2];
  req.path = argv[3];
  if (argc > 4) {
    std::ifstream in(argv[4], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "ruletide-map: cannot read %s\n", argv[4]);
      return 2;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    req.body = ss.str();
    for (int i = 5; i < argc; ++i) {
      std::string h = argv[i];
      auto colon = h.find(':');
      if (colon == std::string::npos) {
        std::fprintf(stderr, "ruletide-map: header %s is not NAME:VALUE\n", argv[i]);
        return 2;
      }
      req.headers.emplace_back(h.substr(0, colon), h.substr(colon + 1));
    }
  }
  auto mapping = ruletide::map_request(req, ruletide::Budget());
  if (auto* q = std::get_if<ruletide::Queries>(&mapping)) {
    for (const auto& query : q->list) std::cout << ruletide::describe_query(query) << "\n";
    return 0;
  }
  if (std::holds_alternative<ruletide::NeedsBody>(mapping)) {
    std::cout << "needs body\n";
    return 0;
  }
  std::cout << "invalid: " << std::get<ruletide::Invalid>(mapping).text << "\n";
  return 1;
}

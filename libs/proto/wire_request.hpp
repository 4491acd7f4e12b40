#pragma once
// Requests, to and from their Cap'n Proto form.
#include <string_view>

#include "proto/request.hpp"
#include "proto/schema/ferrowlight.capnp.h"

namespace ferrowlight_proto {

// Fills a Request root (2 data words, 3 pointers). Sizes are written as given.
void write_request(const Request& request, schema::Request::Builder b);
// Reads a received request. A field that cannot be read throws base::Error
// (a protocol error); an unknown discriminant is request::Unsupported.
// Sizes of new sessions come back clamped to at least 2 columns and 1 row.
Request read_request(schema::Request::Reader r);

// The command-line client's hello: version 2, local auth, its name and label.
void write_cli_hello(std::string_view label, schema::Request::Builder b);

}  // namespace ferrowlight_proto

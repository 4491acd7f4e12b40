#pragma once
// The messages and records to and from their Cap'n Proto form, all of them.
// Only the files that build or read messages themselves include one of
// these (and with it the generated schema), and each only the family it
// builds or reads; the rest work with the plain types.
#include "proto/wire_records.hpp"
#include "proto/wire_reply.hpp"
#include "proto/wire_request.hpp"
#include "proto/wire_stream.hpp"

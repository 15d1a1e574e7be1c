#pragma once
// How the engine reads a request off the wire, apart from the sockets: Beast's parser under the
// engine's limits, then the Request a handler sees. Internal to the engine and its fuzz target.
#include <cstddef>
#include <cstdint>

#include "base/http/asio_beast.h"
#include "base/http/http.h"

namespace nolt::base::http {

using RequestParser = bhttp::request_parser<bhttp::string_body>;

void limitParser(RequestParser& parser, std::size_t maxHeaderBytes, uint64_t maxBodyBytes);

// Fills `r` from a parsed header, the body left alone. False for a target the engine answers 400.
bool toRequestHead(const bhttp::request_header<>& header, Request& r);

// Fills `r` from a parsed message, whose body moves over. False for a target the engine answers
// 400.
bool toRequest(bhttp::request<bhttp::string_body>& message, Request& r);

}  // namespace nolt::base::http

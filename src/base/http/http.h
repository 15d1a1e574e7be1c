#pragma once
// What handlers see of an HTTP exchange: a fully read request and an answer the engine sends
// once the handler returns. Nothing here depends on the wire protocol, so another connection
// layer can feed the same handlers.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace nolt::base::http {

// Header fields: names compared without regard to case, several values per name, kept in the
// order they were added.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`, or "" when absent.
  std::string_view get(std::string_view name) const;
  std::vector<std::string_view> values(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every value of `name` with this one.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);

  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

bool equalFold(std::string_view a, std::string_view b);

// A route's own rule for request bodies, in place of the engine's cap and 413. Whatever the
// body, the handler runs and answers: past `maxBytes` the body is empty (or its stream fails
// with kErrBodyTooLarge) and the connection is closed after the answer.
struct BodyRule {
  uint64_t maxBytes = 0;
  // Streamed: the handler reads the body while it arrives (Request::bodyStream), and nothing is
  // read before it asks, so a refusal before reading costs no upload. Otherwise it is read into
  // Request::body before the handler runs.
  bool streamed = false;
  // From the first byte of the body to its last (0: the engine's bodyTimeout).
  std::chrono::milliseconds timeout{0};
};

inline constexpr std::string_view kErrBodyTooLarge = "http.body_too_large";
inline constexpr std::string_view kErrBodyCut = "http.body_cut";

// The body of a streamed route, read on the handler's thread while the connection receives it.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // Up to out.size() bytes, blocking until some arrive; 0 at the end of the body. Errors:
  // kErrBodyTooLarge past the rule's limit, kErrBodyCut when the client stopped sending, went
  // away or sent a malformed body, or the request's Context ended.
  virtual Result<std::size_t> read(std::span<char> out) = 0;
};

struct Request {
  std::string method;     // as sent ("GET", "POST", ...)
  std::string target;     // the request target exactly as sent
  std::string rawPath;    // the path of the target, still percent-encoded
  std::string path;       // the same, percent-decoded
  std::string rawQuery;   // after "?", still encoded, without the "?"
  std::string proto = "HTTP/1.1";
  Headers headers;
  std::string body;                        // read completely before the handler runs (not for streamed routes)
  std::shared_ptr<BodyStream> bodyStream;  // streamed routes only
  bool bodyTooLarge = false;               // a route with a BodyRule got a body over its limit; `body` is empty
  std::string remoteAddr; // "ip:port", "[ip6]:port" for IPv6
  std::string host;       // the Host header
  bool tls = false;
  // Ends when the client goes away or the server stops.
  Context ctx;

  std::string_view header(std::string_view name) const { return headers.get(name); }
  // The first value of a query parameter, decoded; "" when absent.
  std::string query(std::string_view name) const;
  std::vector<std::string> queryValues(std::string_view name) const;
  bool hasQuery(std::string_view name) const;

  // Values of the router's {name} and {name...} wildcards; "" when absent.
  std::string_view pathParam(std::string_view name) const;
  void setPathParam(std::string name, std::string value);
  std::string pattern;  // the router pattern that matched

 private:
  std::vector<std::pair<std::string, std::string>> params_;
};

// A byte range of a file on disk, read by the engine while sending.
struct FileSpan {
  std::string path;
  uint64_t offset = 0;
  uint64_t length = 0;
};

// Bytes owned by the answer, bytes it borrows (they must outlive the sending, e.g. data compiled
// into the program), or a range of a file.
using BodyPiece = std::variant<std::string, std::string_view, FileSpan>;

struct UpgradedStream;  // upgrade.h

struct Response {
  int status = 200;
  Headers headers;
  // The body when `pieces` is empty; otherwise the pieces are sent in order instead.
  std::string body;
  std::vector<BodyPiece> pieces;
  // Set to take over the connection once the handler returns: the engine then writes nothing and
  // hands the stream over on its I/O thread (the hook must not block).
  std::function<void(UpgradedStream)> upgrade;

  // Sends `length` bytes of the file from `offset`, streamed from disk.
  void sendFile(std::string path, uint64_t offset, uint64_t length);
  // Size of what would be sent as the body.
  uint64_t bodySize() const;
};

using Handler = std::function<void(Request&, Response&)>;

// Answers with a plain-text error: the text and a newline, and no-sniff.
void textError(Response& res, int status, std::string_view text);
// A redirect with this Location (already escaped) and no body.
void redirect(Response& res, std::string_view location, int status = 301);

std::string_view statusText(int status);

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string formatHTTPDate(TimePoint t);
// Accepts the three date forms HTTP allows.
std::optional<TimePoint> parseHTTPDate(std::string_view text);

// Percent-decoding of a path ("+" stays "+"); nullopt on a bad escape.
std::optional<std::string> pathUnescape(std::string_view s);
// Query decoding ("+" is a space); nullopt on a bad escape.
std::optional<std::string> queryUnescape(std::string_view s);
// Escapes what may not stand in a path as it is.
std::string pathEscape(std::string_view path);
// The same for one segment: "/", "," and ";" are escaped too.
std::string pathSegmentEscape(std::string_view segment);
// Pairs of a query string in order; pairs with a bad escape are skipped.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view rawQuery);

// The path with "." and ".." resolved, repeated slashes folded, a leading "/", and a trailing
// slash kept when there was one.
std::string cleanPath(std::string_view path);

}  // namespace nolt::base::http

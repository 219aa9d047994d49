// HTTP/1.x for the engine's own small exchanges (rule-set downloads, URL tests, DNS over HTTPS,
// the upgrade transports) and for the proxy sides: message heads, a request writer and a
// response reader with limits on the head and the body.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/adapter/stream.h"
#include "engine/wire/stream_reader.h"

namespace engine::adapter::http {

struct Head {
  std::string first, second, third;  // method, target, version (or version, status, reason)
  std::vector<std::pair<std::string, std::string>> fields;

  // Field lookup and edits ignore the case of names.
  const std::string* field(std::string_view name) const;
  void remove(std::string_view name);
  void set(const std::string& name, const std::string& value);
  std::string serialize() const;  // start line, fields, blank line
};

// Parses a head ending in "\r\n\r\n". Throws std::runtime_error when malformed.
Head parseHead(const std::string& text);

// A request head: "<method> <target> HTTP/1.1", then "Host" and `fields` in order. Throws
// std::invalid_argument when any part holds a line break (it would smuggle in other headers) or
// a field name is not a token.
Head requestHead(std::string method, std::string target, std::string host,
                 std::vector<std::pair<std::string, std::string>> fields = {});

struct Limits {
  std::size_t maxHead = 16 * 1024;
  std::size_t maxBody = 1 << 20;
};

struct Response {
  int status = 0;
  Head head;         // first: version, second: status code, third: reason
  std::string body;  // empty when only the head was read

  std::string statusLine() const;  // "HTTP/1.1 403 Forbidden"
};

// Writes `head` (checked as requestHead checks) and `body`. With a body, the caller sets
// Content-Length.
Task<void> writeRequest(Stream& stream, const Head& head, std::string_view body = {});

// Reads a response head through `reader`; the bytes after it stay buffered. Throws
// std::runtime_error for something that is not an HTTP/1.x status head, a head over
// `maxHead`, or a connection that ends first.
Task<Response> readResponseHead(StreamReader& reader, std::size_t maxHead);

// Reads the body `head` announces: chunked, Content-Length, or up to the end of the
// connection. Nothing for 1xx, 204 and 304 answers. Throws std::runtime_error for a malformed
// length or chunk, a body over `maxBody` (before reading it, when the length says so), or a
// connection that ends early.
Task<std::string> readBody(StreamReader& reader, const Response& head, std::size_t maxBody);

// Whether the connection can carry another request once the body of `response` (to a request
// that was not HEAD) has been read: HTTP/1.1 unless "Connection: close", HTTP/1.0 only with
// "Connection: keep-alive", and a body framed by its length or by chunks (or none at all): a
// body that runs to the end of the connection ends it.
bool keepsConnection(const Response& response);

// writeRequest, then the response head and body within `limits`; interim 1xx answers other
// than 101 are skipped.
Task<Response> exchange(Stream& stream, const Head& request, std::string_view body,
                        const Limits& limits);

}  // namespace engine::adapter::http

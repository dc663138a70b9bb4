// URLs: parsing a text into its parts, reading and changing them, resolving a
// reference against a base, and the pairs of a query. The only door to
// Boost.URL; every other package uses these names.
//
// A Url owns its text. Accessors named Encoded... return the text as
// written (escapes kept); the others decode escapes. Views returned point
// into the Url and last until it is changed or destroyed. Safe from any
// thread for distinct objects.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace orvane::base {

// The kind of host an authority names.
enum class UrlHostKind { kNone, kName, kIPv4, kIPv6, kIPvFuture };

class Url {
 public:
  // A URI with a scheme ("https://host/path?q#f"). The error's message
  // says what does not parse.
  static Result<Url> Parse(std::string_view text);
  // A URI or a relative reference ("/path", "//host/x", "x?y").
  static Result<Url> ParseReference(std::string_view text);
  // A URI with a scheme and no fragment.
  static Result<Url> ParseAbsolute(std::string_view text);
  // A request target in origin form: an absolute path and an optional query.
  static Result<Url> ParseTarget(std::string_view text);
  // ref resolved against base, as a browser follows a link.
  static Result<Url> Resolve(const Url& base, const Url& ref);

  Url(const Url& other);
  Url& operator=(const Url& other);
  Url(Url&& other) noexcept;
  Url& operator=(Url&& other) noexcept;
  ~Url();

  // The whole text.
  std::string_view Text() const;

  bool HasScheme() const;
  // The scheme as written, "" when none.
  std::string_view Scheme() const;

  bool HasAuthority() const;
  bool HasUserinfo() const;
  UrlHostKind HostKind() const;
  // The host as written (an IP literal with its brackets), "" when none.
  std::string_view EncodedHost() const;
  // The host with escapes decoded.
  std::string Host() const;
  // The decoded host when it is a registered name, else "".
  std::string HostName() const;
  // The address of an IPv6 host in its canonical text; "" for another host.
  std::string HostIPv6() const;
  // The host and, when written, ":" and the port, as written.
  std::string_view EncodedHostAndPort() const;
  bool HasPort() const;
  // The port as written ("" when none or empty).
  std::string_view Port() const;
  // The port as a number; 0 when none, empty or out of range.
  uint16_t PortNumber() const;

  std::string_view EncodedPath() const;
  std::string Path() const;

  bool HasQuery() const;
  // The query without its "?", as written.
  std::string_view EncodedQuery() const;

  bool HasFragment() const;

  // Changes the scheme; scheme must be a valid one.
  void SetScheme(std::string_view scheme);
  // Changes the host to host, as written; host must be valid host text.
  void SetEncodedHost(std::string_view host);
  // Changes the path to path, as written; path must be valid path text.
  void SetEncodedPath(std::string_view path);
  void RemoveFragment();

 private:
  struct Impl;
  explicit Url(std::unique_ptr<Impl> impl);
  // Wraps what a Boost.URL parser returned (only url.cpp instantiates it).
  template <typename Parsed>
  static Result<Url> adopt(const Parsed& parsed);
  std::unique_ptr<Impl> impl_;
};

// The name and value pairs of query or form text, in order, escapes decoded
// and "+" read as a space; a pair without "=" has the value "". Nothing
// when the text is not valid query text.
std::optional<std::vector<std::pair<std::string, std::string>>> ParseQuery(std::string_view text);

}  // namespace orvane::base

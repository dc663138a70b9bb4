/*
 * Holds each URL as an owning Boost.URL object behind a pointer, so that callers never see Boost
 * types. The parsers all pass through adopt, which turns a Boost result into either a Url or an
 * Error with Boost's message. Accessors and setters then forward to the held object. A Url that
 * has been moved from holds nothing and may only be assigned to or destroyed.
 */
#include "base/url.h"

#include <boost/url/encoding_opts.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/parse_query.hpp>
#include <boost/url/url.hpp>

namespace orvane::base {

namespace urls = boost::urls;

struct Url::Impl {
  urls::url u;
};

Url::Url(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Copies the text too, so changing one Url leaves the other alone; other must still hold an Impl.
Url::Url(const Url& other) : impl_(std::make_unique<Impl>(*other.impl_)) {}
Url& Url::operator=(const Url& other) {
  // The new Impl is built before the old one is released, so a failed allocation leaves this Url
  // as it was.
  if (this != &other) impl_ = std::make_unique<Impl>(*other.impl_);
  return *this;
}
// The moves and the destructor are defaulted here, not in the class, because unique_ptr needs the
// complete Impl to delete it.
Url::Url(Url&& other) noexcept = default;
Url& Url::operator=(Url&& other) noexcept = default;
Url::~Url() = default;

// A parser's result is a view into the caller's text. Building a urls::url from it copies the
// characters, so the Url outlives that text.
template <typename Parsed>
Result<Url> Url::adopt(const Parsed& parsed) {
  if (!parsed) return Error::New(parsed.error().message());
  return Url(std::make_unique<Impl>(Impl{urls::url(*parsed)}));
}

Result<Url> Url::Parse(std::string_view text) { return adopt(urls::parse_uri(text)); }
Result<Url> Url::ParseReference(std::string_view text) {
  return adopt(urls::parse_uri_reference(text));
}
Result<Url> Url::ParseAbsolute(std::string_view text) {
  return adopt(urls::parse_absolute_uri(text));
}
Result<Url> Url::ParseTarget(std::string_view text) { return adopt(urls::parse_origin_form(text)); }

// The base needs a scheme, otherwise resolve fails and its message is returned. The result is
// written to a fresh object, so neither argument changes.
Result<Url> Url::Resolve(const Url& base, const Url& ref) {
  urls::url out;
  auto done = urls::resolve(base.impl_->u, ref.impl_->u, out);
  if (!done) return Error::New(done.error().message());
  return Url(std::make_unique<Impl>(Impl{std::move(out)}));
}

std::string_view Url::Text() const { return impl_->u.buffer(); }
bool Url::HasScheme() const { return impl_->u.has_scheme(); }
std::string_view Url::Scheme() const { return impl_->u.scheme(); }
bool Url::HasAuthority() const { return impl_->u.has_authority(); }
bool Url::HasUserinfo() const { return impl_->u.has_userinfo(); }

UrlHostKind Url::HostKind() const {
  switch (impl_->u.host_type()) {
    case urls::host_type::name:
      return UrlHostKind::kName;
    case urls::host_type::ipv4:
      return UrlHostKind::kIPv4;
    case urls::host_type::ipv6:
      return UrlHostKind::kIPv6;
    case urls::host_type::ipvfuture:
      return UrlHostKind::kIPvFuture;
    case urls::host_type::none:
      break;
  }
  return UrlHostKind::kNone;
}

std::string_view Url::EncodedHost() const { return impl_->u.encoded_host(); }
std::string Url::Host() const { return impl_->u.host(); }
std::string Url::HostName() const { return impl_->u.host_name(); }
std::string Url::HostIPv6() const {
  // Without this check another kind of host would yield the default address "::", which looks like
  // a real one.
  if (impl_->u.host_type() != urls::host_type::ipv6) return "";
  return impl_->u.host_ipv6_address().to_string();
}
std::string_view Url::EncodedHostAndPort() const { return impl_->u.encoded_host_and_port(); }
bool Url::HasPort() const { return impl_->u.has_port(); }
std::string_view Url::Port() const { return impl_->u.port(); }
uint16_t Url::PortNumber() const { return impl_->u.port_number(); }
std::string_view Url::EncodedPath() const { return impl_->u.encoded_path(); }
std::string Url::Path() const { return impl_->u.path(); }
bool Url::HasQuery() const { return impl_->u.has_query(); }
std::string_view Url::EncodedQuery() const { return impl_->u.encoded_query(); }
bool Url::HasFragment() const { return impl_->u.has_fragment(); }

// Boost throws on an invalid scheme, so unlike the parsers this does not report failure through a
// Result.
void Url::SetScheme(std::string_view scheme) { impl_->u.set_scheme(scheme); }
void Url::SetEncodedHost(std::string_view host) { impl_->u.set_encoded_host(host); }
void Url::SetEncodedPath(std::string_view path) { impl_->u.set_encoded_path(path); }
void Url::RemoveFragment() { impl_->u.remove_fragment(); }

std::optional<std::vector<std::pair<std::string, std::string>>> ParseQuery(std::string_view text) {
  auto params = urls::parse_query(text);
  if (!params) return std::nullopt;
  // The flag makes decode read "+" as a space, while an escaped plus survives: "a+b%2Bc" becomes
  // "a b+c".
  const urls::encoding_opts plus(true);
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(params->size());
  for (auto param : *params) {
    // Decoding makes new strings, so the pairs do not depend on text. "b" and "b=" both end up
    // with an empty value.
    out.emplace_back(param.key.decode(plus),
                     param.has_value ? param.value.decode(plus) : std::string());
  }
  return out;
}

}  // namespace orvane::base

// The Plex snapshot: the server's HTTP API read page by page into manifest
// records, and the account service's share list; see plex.h.
#include "migration/plex.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "base/url.h"
#include "enrich/provider_helpers.h"
#include "enrich/secure_client.h"

namespace orvane::migration {

const base::Error kErrPlexCrossOriginRedirect =
    base::Error::Sentinel("plex: cross-origin redirect rejected");
const base::Error kErrPlexCrossOriginSharesRedirect =
    base::Error::Sentinel("plex: cross-origin shares redirect rejected");
const base::Error kErrPlexTooManyRedirects = base::Error::Sentinel("plex: too many redirects");
const base::Error kErrPlexItemLimit = base::Error::Sentinel("plex: item limit exceeded");
const base::Error kErrPlexPageLimit = base::Error::Sentinel("plex: page limit exceeded");
const base::Error kErrPlexPlainHTTPRefused =
    base::Error::Sentinel("plex: plain http only to loopback and private addresses");
const base::Error kErrPlexLinkLocalRefused =
    base::Error::Sentinel("plex: link-local address refused");

namespace {

// --- addresses ---

bool plexHasPrefix(const httpclient::IPAddress& ip, std::initializer_list<uint8_t> prefix,
                   int bits) {
  int i = 0;
  for (uint8_t byte : prefix) {
    const int take = std::min(8, bits - i * 8);
    if (take <= 0) break;
    const auto mask = static_cast<uint8_t>(0xff << (8 - take));
    if ((ip[i] & mask) != (byte & mask)) return false;
    i++;
  }
  return true;
}

bool plexIsMappedV4(const httpclient::IPAddress& ip) {
  return plexHasPrefix(ip, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96);
}

bool plexIsLinkLocal(const httpclient::IPAddress& ip) {
  if (plexIsMappedV4(ip)) return ip[12] == 169 && ip[13] == 254;
  return plexHasPrefix(ip, {0xfe, 0x80}, 10);
}

bool plexIsHousehold(const httpclient::IPAddress& ip) {
  if (plexIsMappedV4(ip)) {
    const uint8_t a = ip[12];
    const uint8_t b = ip[13];
    return a == 127 || a == 10 || (a == 172 && (b & 0xf0) == 16) || (a == 192 && b == 168);
  }
  static constexpr httpclient::IPAddress kLoopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                      0, 0, 0, 0, 0, 0, 0, 1};
  return ip == kLoopback || plexHasPrefix(ip, {0xfc}, 7);
}

// --- URLs ---

// The parts of a checked http(s) URL that requests are built from.
struct PlexOrigin {
  std::string scheme;    // lower case
  std::string hostPort;  // as written
  std::string host;      // lower case, IPv6 in brackets
  uint16_t port = 0;     // the explicit or the scheme's default port
  std::string prefix;    // the path as written, without one trailing slash
};

uint16_t plexDefaultPort(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

// text parsed as an absolute http or https URL with a host; nothing when
// it is not one. Whether it carries credentials, a query or a fragment is
// the caller's question.
std::optional<base::Url> plexParseWebURL(std::string_view text) {
  auto url = base::Url::Parse(text);
  if (!url) return std::nullopt;
  const std::string scheme = base::AsciiLower(url->Scheme());
  if ((scheme != "http" && scheme != "https") || !url->HasAuthority() ||
      url->EncodedHost().empty()) {
    return std::nullopt;
  }
  return std::move(*url);
}

PlexOrigin plexOriginOf(const base::Url& url) {
  PlexOrigin o;
  o.scheme = base::AsciiLower(url.Scheme());
  o.hostPort = std::string(url.EncodedHostAndPort());
  o.host = base::AsciiLower(url.EncodedHost());
  o.port = url.PortNumber() != 0 ? url.PortNumber() : plexDefaultPort(o.scheme);
  o.prefix = std::string(url.EncodedPath());
  if (o.prefix.ends_with('/')) o.prefix.pop_back();
  return o;
}

// The address a URL's host names when it is a numeric one.
std::optional<httpclient::IPAddress> plexLiteralAddress(const base::Url& url) {
  switch (url.HostKind()) {
    case base::UrlHostKind::kIPv4:
      return httpclient::ParseIPAddress(url.EncodedHost());
    case base::UrlHostKind::kIPv6:
      return httpclient::ParseIPAddress(url.HostIPv6());
    default:
      return std::nullopt;
  }
}

// The redirect rule of one origin: same scheme, host and port, and fewer
// than five requests so far in the chain; then the caller's own rule.
httpclient::RedirectCheck plexRedirectRule(PlexOrigin origin, base::Error crossOrigin,
                                           httpclient::RedirectCheck callers) {
  return [origin = std::move(origin), crossOrigin = std::move(crossOrigin),
          callers = std::move(callers)](const httpclient::Request& next,
                                        const std::vector<httpclient::Request>& via) {
    auto url = plexParseWebURL(next.url);
    if (!url) return crossOrigin;
    const PlexOrigin to = plexOriginOf(*url);
    if (to.scheme != origin.scheme || to.host != origin.host || to.port != origin.port) {
      return crossOrigin;
    }
    if (via.size() > static_cast<std::size_t>(kPlexMaxRedirects)) return kErrPlexTooManyRedirects;
    if (callers) return callers(next, via);
    return base::Error();
  };
}

// --- fetching ---

// Stops a transfer whose status is not 200 before its body is read.
const base::Error kErrPlexStopStatus = base::Error::Sentinel("plex: status not 200");

// A 200 answer's body of at most limit bytes, or another answer's status.
struct PlexAnswer {
  int status = 0;
  std::string body;
  bool tooLarge = false;  // the body went past the limit and was cut there
};

base::Result<PlexAnswer> plexFetch(httpclient::Client& client, const base::Context& ctx,
                                   const httpclient::Request& req, int64_t limit) {
  PlexAnswer answer;
  const base::Error tooLarge =
      base::errorf("response body exceeds {} bytes", limit);  // identity of this call
  auto head = client.Do(
      ctx, req,
      [&](std::string_view chunk) -> base::Error {
        if (static_cast<int64_t>(answer.body.size() + chunk.size()) > limit) {
          answer.tooLarge = true;
          return tooLarge;
        }
        answer.body.append(chunk);
        return base::Error();
      },
      [&](const httpclient::ResponseHead& h) -> base::Error {
        answer.status = h.status;
        return h.status == 200 ? base::Error() : kErrPlexStopStatus;
      });
  if (!head) {
    if (head.error() == kErrPlexStopStatus || head.error() == tooLarge) return answer;
    return head.error();
  }
  answer.status = head->status;
  return answer;
}

// --- the server's answers ---

// A text member that may also come as an integer (Plex writes some
// identifiers either way).
base::Error plexReadText(const base::JsonObject& obj, std::string_view key, std::string& out) {
  const auto* v = obj.if_contains(boost::json::string_view(key.data(), key.size()));
  if (v == nullptr || v->is_null()) return base::Error();
  if (v->is_string()) {
    out.assign(v->get_string().data(), v->get_string().size());
  } else if (v->is_int64()) {
    out = std::to_string(v->get_int64());
  } else if (v->is_uint64()) {
    out = std::to_string(v->get_uint64());
  } else {
    return base::errorf("json: member {} is not a string", key);
  }
  return base::Error();
}

base::Error plexReadOptInt(const base::JsonObject& obj, std::string_view key,
                           std::optional<int64_t>& out) {
  const auto* v = obj.if_contains(boost::json::string_view(key.data(), key.size()));
  if (v == nullptr || v->is_null()) return base::Error();
  int64_t n = 0;
  if (auto err = base::ReadMember(obj, key, n)) return err;
  out = n;
  return base::Error();
}

// The objects of a list member (an absent or null member is no list).
base::Error plexEachObject(const base::JsonObject& obj, std::string_view key,
                           const std::function<base::Error(const base::JsonObject&)>& fn) {
  const auto* v = obj.if_contains(boost::json::string_view(key.data(), key.size()));
  if (v == nullptr || v->is_null()) return base::Error();
  if (!v->is_array()) return base::errorf("json: member {} is not a list", key);
  for (const auto& e : v->get_array()) {
    if (!e.is_object()) return base::errorf("json: member {} holds a non-object", key);
    if (auto err = fn(e.get_object())) return base::wrap(err, key);
  }
  return base::Error();
}

struct PlexMediaPart {
  std::string file;
  int64_t size = 0;
  int64_t duration = 0;
  std::string hash;
};

struct PlexMedia {
  int64_t duration = 0;
  std::vector<PlexMediaPart> parts;
};

struct PlexTag {
  std::string tag;
  std::string id;
};

// One metadata entry, of the members the snapshot reads.
struct PlexEntry {
  std::string ratingKey, parentRatingKey, grandparentRatingKey, key, type, title, parentTitle,
      grandparentTitle;
  int64_t year = 0, index = 0, parentIndex = 0;
  int64_t duration = 0, viewOffset = 0, lastViewedAt = 0, updatedAt = 0;
  std::optional<int64_t> viewCount;
  std::optional<double> userRating;
  std::vector<std::string> guids;
  std::vector<PlexMedia> media;
  std::vector<PlexTag> collections;
  std::vector<std::string> locations;
};

base::Error plexReadEntry(const base::JsonObject& o, PlexEntry& e) {
  base::Error err;
  auto text = [&](std::string_view k, std::string& out) {
    if (!err) err = plexReadText(o, k, out);
  };
  auto integer = [&](std::string_view k, int64_t& out) {
    if (!err) err = base::ReadMember(o, k, out);
  };
  text("ratingKey", e.ratingKey);
  text("parentRatingKey", e.parentRatingKey);
  text("grandparentRatingKey", e.grandparentRatingKey);
  text("key", e.key);
  text("type", e.type);
  text("title", e.title);
  text("parentTitle", e.parentTitle);
  text("grandparentTitle", e.grandparentTitle);
  integer("year", e.year);
  integer("index", e.index);
  integer("parentIndex", e.parentIndex);
  integer("duration", e.duration);
  integer("viewOffset", e.viewOffset);
  integer("lastViewedAt", e.lastViewedAt);
  integer("updatedAt", e.updatedAt);
  if (!err) err = plexReadOptInt(o, "viewCount", e.viewCount);
  if (!err) err = base::ReadMember(o, "userRating", e.userRating);
  if (err) return err;
  if (auto err2 = plexEachObject(o, "Guid", [&](const base::JsonObject& g) {
        std::string id;
        auto r = plexReadText(g, "id", id);
        e.guids.push_back(std::move(id));
        return r;
      })) {
    return err2;
  }
  if (auto err2 = plexEachObject(o, "Media", [&](const base::JsonObject& m) {
        PlexMedia media;
        if (auto r = base::ReadMember(m, "duration", media.duration)) return r;
        auto r = plexEachObject(m, "Part", [&](const base::JsonObject& p) {
          PlexMediaPart part;
          base::Error pe = plexReadText(p, "file", part.file);
          if (!pe) pe = base::ReadMember(p, "size", part.size);
          if (!pe) pe = base::ReadMember(p, "duration", part.duration);
          if (!pe) pe = plexReadText(p, "hash", part.hash);
          media.parts.push_back(std::move(part));
          return pe;
        });
        e.media.push_back(std::move(media));
        return r;
      })) {
    return err2;
  }
  if (auto err2 = plexEachObject(o, "Collection", [&](const base::JsonObject& c) {
        PlexTag tag;
        base::Error r = plexReadText(c, "tag", tag.tag);
        if (!r) r = plexReadText(c, "id", tag.id);
        e.collections.push_back(std::move(tag));
        return r;
      })) {
    return err2;
  }
  return plexEachObject(o, "Location", [&](const base::JsonObject& l) {
    std::string path;
    auto r = plexReadText(l, "path", path);
    e.locations.push_back(std::move(path));
    return r;
  });
}

// One answer's MediaContainer.
struct PlexPage {
  std::string machineIdentifier;
  std::string version;
  int64_t size = 0;
  int64_t totalSize = 0;
  std::vector<PlexEntry> metadata, video, track, directory;
};

base::Error ReadJSON(const base::JsonValue& v, PlexPage& out) {
  if (!v.is_object()) return base::JsonNotAnObject("response");
  const auto* mc = v.get_object().if_contains("MediaContainer");
  if (mc == nullptr || mc->is_null()) return base::Error();
  if (!mc->is_object()) return base::JsonNotAnObject("MediaContainer");
  const auto& o = mc->get_object();
  base::Error err = plexReadText(o, "machineIdentifier", out.machineIdentifier);
  if (!err) err = plexReadText(o, "version", out.version);
  if (!err) err = base::ReadMember(o, "size", out.size);
  if (!err) err = base::ReadMember(o, "totalSize", out.totalSize);
  for (const auto& entry :
       {std::pair{"Metadata", &out.metadata}, std::pair{"Video", &out.video},
        std::pair{"Track", &out.track}, std::pair{"Directory", &out.directory}}) {
    if (err) break;
    auto* list = entry.second;
    err = plexEachObject(o, entry.first, [list](const base::JsonObject& e) {
      list->emplace_back();
      return plexReadEntry(e, list->back());
    });
  }
  return base::wrap(err, "MediaContainer");
}

// --- item conversion ---

bool plexIsItemType(std::string_view type) {
  static constexpr std::string_view kTypes[] = {"movie",  "show",  "season", "episode",
                                                "artist", "album", "track"};
  return std::find(std::begin(kTypes), std::end(kTypes), type) != std::end(kTypes);
}

// The scheme and identifier of an outside identifier ("imdb://tt0111161"),
// or nothing for another form.
std::optional<std::pair<std::string, std::string>> parsePlexGUID(std::string_view guid) {
  guid = base::TrimSpace(guid);
  const auto sep = guid.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string scheme = base::AsciiLower(guid.substr(0, sep));
  if (scheme != "imdb" && scheme != "tmdb" && scheme != "tvdb" && scheme != "mbid" &&
      scheme != "musicbrainz") {
    return std::nullopt;
  }
  std::string_view value = guid.substr(sep + 3);
  value = value.substr(0, value.find('?'));
  while (value.starts_with('/')) value.remove_prefix(1);
  while (value.ends_with('/')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  return std::pair{std::move(scheme), std::string(value)};
}

std::optional<Item> plexItem(PlexEntry& e) {
  if (!plexIsItemType(e.type) || e.ratingKey.empty()) return std::nullopt;
  Item item;
  item.key = std::move(e.ratingKey);
  item.parentKey = std::move(e.parentRatingKey);
  item.type = e.type;
  item.title = std::move(e.title);
  item.year = e.year;
  item.durationSec = static_cast<double>(e.duration) / 1000;
  item.fieldPresent = {{"title", true}};
  if (e.type == "album") {
    item.artist = std::move(e.parentTitle);
  } else if (e.type == "track") {
    item.disc = e.parentIndex;
    item.track = e.index;
    item.album = std::move(e.parentTitle);
    item.artist = std::move(e.grandparentTitle);
  } else if (e.type == "episode") {
    item.season = e.parentIndex;
    item.episode = e.index;
    item.artist = std::move(e.grandparentTitle);
  }
  for (const auto& g : e.guids) {
    if (auto id = parsePlexGUID(g)) item.externalIds[id->first] = std::move(id->second);
  }
  for (auto& m : e.media) {
    for (auto& p : m.parts) {
      const int64_t ms = p.duration != 0 ? p.duration : m.duration;
      item.parts.push_back(
          Part{std::move(p.file), p.size, static_cast<double>(ms) / 1000, std::move(p.hash)});
    }
  }
  if (e.viewCount || e.viewOffset > 0 || e.userRating) {
    UserState state;
    state.rating = e.userRating;
    state.positionSec = static_cast<double>(e.viewOffset) / 1000;
    state.durationSec = item.durationSec;
    if (e.viewCount) state.watched = *e.viewCount > 0;
    const int64_t at = e.lastViewedAt != 0 ? e.lastViewedAt : e.updatedAt;
    if (at > 0) state.updatedAt = base::Time::FromUnix(at).UTC();
    item.userState = state;
  }
  return item;
}

std::string plexFirstNonBlank(std::initializer_list<std::string_view> values) {
  for (auto v : values) {
    v = base::TrimSpace(v);
    if (!v.empty()) return std::string(v);
  }
  return {};
}

std::vector<int> plexTypeCodes(std::string_view sectionType) {
  const std::string t = base::AsciiLower(base::TrimSpace(sectionType));
  if (t == "movie") return {1};
  if (t == "show") return {2, 3, 4};
  if (t == "music" || t == "artist") return {8, 9, 10};
  return {0};
}

// --- the snapshot ---

// What every request of one snapshot shares.
class PlexSession {
 public:
  PlexSession(const base::Context& ctx, httpclient::Client& client, PlexOrigin origin,
              std::string token, httpclient::RedirectCheck callers, int pageLimit)
      : ctx_(ctx),
        client_(client),
        origin_(std::move(origin)),
        token_(std::move(token)),
        redirect_(plexRedirectRule(origin_, kErrPlexCrossOriginRedirect, std::move(callers))),
        pageLimit_(pageLimit) {}

  // One answer of path (with query) under the server's prefix.
  base::Error get(std::string_view pathAndQuery, PlexPage& page) const {
    httpclient::Request req;
    req.url =
        origin_.scheme + "://" + origin_.hostPort + origin_.prefix + std::string(pathAndQuery);
    req.headers = {{"Accept", "application/json"},
                   {"X-Plex-Token", token_},
                   {"X-Plex-Product", "Orvane Migration"},
                   {"X-Plex-Version", "1"}};
    req.redirect_check = redirect_;
    req.dial_check = [scheme = origin_.scheme](const httpclient::IPAddress& ip) {
      return CheckPlexDial(scheme, ip);
    };
    auto answer = plexFetch(client_, ctx_, req, kPlexBodyLimit);
    if (!answer) return answer.error();
    if (answer->status != 200) return base::errorf("plex: API status {}", answer->status);
    base::Error err;
    if (answer->tooLarge) {
      err = base::errorf("response body exceeds {} bytes", kPlexBodyLimit);
    } else {
      err = base::FromJSONInArena(answer->body, page);
    }
    if (err) return base::wrapf(err, "plex: invalid JSON response: {}", err.message());
    return base::Error();
  }

  // Reads path page by page from offset 0, handing each page to fn, until a
  // page holds fewer than a page's entries or the announced total is
  // reached. typeCode above zero adds the type filter.
  base::Error paged(std::string_view path, int typeCode,
                    const std::function<base::Error(PlexPage&)>& fn) const {
    int64_t offset = 0;
    for (int page = 0;; page++) {
      if (page >= pageLimit_) return kErrPlexPageLimit;
      std::string target = fmt::format("{}?X-Plex-Container-Start={}&X-Plex-Container-Size={}",
                                       path, offset, kPlexPageSize);
      if (typeCode > 0) target += fmt::format("&type={}", typeCode);
      PlexPage p;
      if (auto err = get(target, p)) return err;
      const std::size_t n =
          p.metadata.size() + p.video.size() + p.track.size() + p.directory.size();
      const int64_t total = p.totalSize;
      if (auto err = fn(p)) return err;
      if (n < static_cast<std::size_t>(kPlexPageSize)) return base::Error();
      offset += static_cast<int64_t>(n);
      if (total > 0 && offset >= total) return base::Error();
    }
  }

 private:
  const base::Context& ctx_;
  httpclient::Client& client_;
  PlexOrigin origin_;
  std::string token_;
  httpclient::RedirectCheck redirect_;
  int pageLimit_;
};

struct PlexSection {
  std::string key, title, type;
  std::vector<std::string> folders;
};

// The collections of a snapshot, in order of first sight, by key.
class PlexCollections {
 public:
  Collection& at(const std::string& key, std::string_view name, std::string_view kind) {
    auto [it, added] = index_.try_emplace(key, list_.size());
    if (added) list_.push_back(Collection{key, std::string(name), std::string(kind), {}});
    return list_[it->second];
  }
  std::vector<Collection> take() { return std::move(list_); }

 private:
  std::vector<Collection> list_;
  std::map<std::string, std::size_t> index_;
};

base::Result<std::vector<PlexSection>> plexSections(const PlexSession& s,
                                                    const std::vector<std::string>& selected) {
  PlexPage page;
  if (auto err = s.get("/library/sections", page)) return err;
  std::set<std::string> want;
  for (const auto& k : selected) want.insert(std::string(base::TrimSpace(k)));
  std::vector<PlexSection> out;
  std::set<std::string> found;
  for (auto& d : page.directory) {
    PlexSection sec;
    sec.key = plexFirstNonBlank({d.key, d.ratingKey});
    if (sec.key.empty()) continue;
    if (!selected.empty() && !want.contains(sec.key)) continue;
    found.insert(sec.key);
    sec.type = std::move(d.type);
    sec.title = std::move(d.title);
    for (const auto& l : d.locations) {
      auto path = base::TrimSpace(l);
      if (!path.empty()) sec.folders.emplace_back(path);
    }
    out.push_back(std::move(sec));
  }
  if (!selected.empty() && found.size() != want.size()) {
    return base::Error::New("plex: one or more selected libraries were not found");
  }
  if (out.empty()) return base::Error::New("plex: no selected libraries");
  std::stable_sort(out.begin(), out.end(),
                   [](const PlexSection& a, const PlexSection& b) { return a.key < b.key; });
  return out;
}

}  // namespace

base::Error CheckPlexDial(std::string_view scheme, const httpclient::IPAddress& ip) {
  if (plexIsLinkLocal(ip)) return kErrPlexLinkLocalRefused;
  if (scheme != "https" && !plexIsHousehold(ip)) return kErrPlexPlainHTTPRefused;
  return base::Error();
}

base::Result<Manifest> SnapshotPlex(const base::Context& ctx, const PlexSnapshotOptions& opts) {
  auto url = plexParseWebURL(base::TrimSpace(opts.serverURL));
  if (!url) return base::Error::New("plex: invalid HTTP(S) URL");
  if (url->HasUserinfo() || url->HasQuery() || url->HasFragment()) {
    return base::Error::New("plex: server URL must not contain credentials, query, or fragment");
  }
  if (base::TrimSpace(opts.token).empty()) return base::Error::New("plex: token is required");
  PlexOrigin origin = plexOriginOf(*url);
  if (auto ip = plexLiteralAddress(*url)) {
    if (auto err = CheckPlexDial(origin.scheme, *ip)) return err;
  }

  std::unique_ptr<httpclient::Client> own;
  httpclient::Client* client = opts.client;
  if (client == nullptr) {
    httpclient::Options o;
    o.timeout = kPlexTimeout;
    own = std::make_unique<httpclient::Client>(o);
    client = own.get();
  }
  const PlexSession s(ctx, *client, origin, opts.token, opts.redirectCheck, opts.pageLimit);

  PlexPage identity;
  if (auto err = s.get("/identity", identity)) return err;
  if (base::TrimSpace(identity.machineIdentifier).empty()) {
    return base::Error::New("plex: server identity missing");
  }

  auto sections = plexSections(s, opts.sections);
  if (!sections) return sections.error();

  Manifest m;
  m.schemaVersion = kManifestSchemaVersion;
  m.source =
      Source{std::string(kSourcePlex), identity.machineIdentifier, identity.version, "1", "1"};
  m.snapshotAt = ClockNow(opts.clock).UTC();
  m.capabilities = {{"physicalParts", true}, {"externalIds", true}, {"userState", true},
                    {"collections", true},   {"playlists", true},   {"artworkMaterialized", false}};
  if (opts.includeShares) m.capabilities["shares"] = true;
  m.targetProfileId = opts.targetProfileId;

  PlexCollections collections;
  auto addItems = [&](std::vector<PlexEntry>& entries, const std::string& sectionKey) {
    for (auto& e : entries) {
      std::vector<PlexTag> tags = std::move(e.collections);
      auto item = plexItem(e);
      if (!item) continue;
      for (const auto& tag : tags) {
        const std::string id = plexFirstNonBlank({tag.id, tag.tag});
        if (id.empty()) continue;
        collections.at("collection:" + sectionKey + ":" + id, tag.tag, "collection")
            .itemKeys.push_back(item->key);
      }
      m.items.push_back(std::move(*item));
      if (m.items.size() > opts.itemLimit) return kErrPlexItemLimit;
    }
    return base::Error();
  };
  for (const auto& sec : *sections) {
    const std::string path = "/library/sections/" + enrich::escapePathSegment(sec.key) + "/all";
    for (int code : plexTypeCodes(sec.type)) {
      auto err = s.paged(path, code, [&](PlexPage& p) {
        for (auto* list : {&p.metadata, &p.video, &p.track, &p.directory}) {
          if (auto e = addItems(*list, sec.key)) return e;
        }
        return base::Error();
      });
      if (err) return err;
    }
    m.libraries.push_back(SourceLibrary{sec.key, sec.title, sec.type, sec.folders});
  }

  PlexPage playlists;
  if (auto err = s.get("/playlists/all", playlists)) return err;
  for (auto* list : {&playlists.metadata, &playlists.directory}) {
    for (const auto& pl : *list) {
      const std::string key = plexFirstNonBlank({pl.ratingKey, pl.key});
      if (key.empty()) continue;
      Collection& c = collections.at("playlist:" + key, pl.title, "playlist");
      const std::string path = "/playlists/" + enrich::escapePathSegment(key) + "/items";
      auto err = s.paged(path, 0, [&](PlexPage& p) {
        for (auto* entries : {&p.metadata, &p.video, &p.track}) {
          for (auto& e : *entries) {
            if (!e.ratingKey.empty()) c.itemKeys.push_back(std::move(e.ratingKey));
          }
        }
        return base::Error();
      });
      if (err) return err;
    }
  }
  m.collections = collections.take();

  if (opts.includeShares) {
    auto shares = SnapshotPlexShares(
        ctx, PlexSharesOptions{opts.token, opts.accountServiceURL, opts.accountClient});
    if (!shares) return shares.error();
    m.shares = std::move(*shares);
  }

  if (auto err = Seal(m, SealOptions{opts.clock})) return err;
  return m;
}

// --- shares ---

namespace {

// The scalar of obj under the first of names that holds a number (as a
// decimal integer) or a non-blank text (trimmed).
// A number as a decimal integer; nothing for another value.
std::optional<std::string> plexNumberText(const base::JsonValue& v) {
  if (v.is_int64()) return std::to_string(v.get_int64());
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  if (v.is_double()) {
    const double d = v.get_double();
    if (!(d > -9.2e18 && d < 9.2e18)) return std::nullopt;
    return std::to_string(static_cast<int64_t>(d));
  }
  return std::nullopt;
}

std::string plexScalar(const base::JsonObject& obj, std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    const auto* v = obj.if_contains(boost::json::string_view(name.data(), name.size()));
    if (v == nullptr) continue;
    if (auto n = plexNumberText(*v)) return std::move(*n);
    if (v->is_string()) {
      auto s = base::TrimSpace(std::string_view(v->get_string().data(), v->get_string().size()));
      if (!s.empty()) return std::string(s);
    }
  }
  return {};
}

bool plexNameIn(std::string_view name, std::initializer_list<std::string_view> lowerNames) {
  const std::string lower = base::AsciiLower(name);
  return std::find(lowerNames.begin(), lowerNames.end(), lower) != lowerNames.end();
}

void plexCollectKeys(const base::JsonValue& v, std::set<std::string>& keys) {
  if (auto n = plexNumberText(v)) {
    keys.insert(std::move(*n));
  } else if (v.is_string()) {
    std::string_view s(v.get_string().data(), v.get_string().size());
    while (!s.empty()) {
      const auto comma = s.find(',');
      auto part = base::TrimSpace(s.substr(0, comma));
      if (!part.empty()) keys.emplace(part);
      if (comma == std::string_view::npos) break;
      s.remove_prefix(comma + 1);
    }
  } else if (v.is_array()) {
    for (const auto& e : v.get_array()) plexCollectKeys(e, keys);
  } else if (v.is_object()) {
    const auto& o = v.get_object();
    auto id = plexScalar(o, {"librarySectionID", "librarySectionId", "sectionID", "sectionId"});
    if (!id.empty()) keys.insert(std::move(id));
    for (const auto& m : o) {
      if (plexNameIn(std::string_view(m.key().data(), m.key().size()),
                     {"access", "sections", "libraries", "librarysections", "sharedlibraries"})) {
        plexCollectKeys(m.value(), keys);
      }
    }
  }
}

std::set<std::string> plexLibraryKeys(const base::JsonObject& o) {
  std::set<std::string> keys;
  for (const auto& m : o) {
    if (plexNameIn(
            std::string_view(m.key().data(), m.key().size()),
            {"sections", "libraries", "librarysections", "sharedlibraries", "librarysectionids"})) {
      plexCollectKeys(m.value(), keys);
    }
  }
  return keys;
}

void plexFindShares(const base::JsonValue& v, std::vector<Share>& out) {
  if (v.is_array()) {
    for (const auto& e : v.get_array()) plexFindShares(e, out);
    return;
  }
  if (!v.is_object()) return;
  const auto& o = v.get_object();
  if (!plexScalar(o, {"email", "username", "userID", "userId"}).empty()) {
    auto keys = plexLibraryKeys(o);
    if (!keys.empty()) {
      Share share;
      share.externalId = plexScalar(o, {"userID", "userId", "id", "uuid"});
      share.email = base::AsciiLower(plexScalar(o, {"email"}));
      share.username = plexScalar(o, {"username", "title", "name"});
      share.libraryKeys.assign(keys.begin(), keys.end());
      out.push_back(std::move(share));
      return;
    }
  }
  for (const auto& m : o) plexFindShares(m.value(), out);
}

}  // namespace

base::Result<std::vector<Share>> SnapshotPlexShares(const base::Context& ctx,
                                                    const PlexSharesOptions& opts) {
  std::string_view text = base::TrimSpace(opts.accountServiceURL);
  if (text.empty()) text = kPlexAccountServiceOrigin;
  auto url = plexParseWebURL(text);
  if (!url || url->HasUserinfo() || url->HasQuery() || url->HasFragment()) {
    return base::Error::New("plex: invalid shares URL");
  }
  if (base::TrimSpace(opts.token).empty()) return base::Error::New("plex: token is required");
  const PlexOrigin origin = plexOriginOf(*url);

  std::unique_ptr<httpclient::Client> own;
  httpclient::Client* client = opts.client;
  if (client == nullptr) {
    own = enrich::SecureHTTPClient(kPlexTimeout);
    client = own.get();
  }
  httpclient::Request req;
  req.url = origin.scheme + "://" + origin.hostPort + origin.prefix + "/api/v2/shared_servers";
  req.headers = {{"Accept", "application/json"}, {"X-Plex-Token", opts.token}};
  req.redirect_check = plexRedirectRule(origin, kErrPlexCrossOriginSharesRedirect, nullptr);
  req.dial_check = [scheme = origin.scheme](const httpclient::IPAddress& ip) {
    return CheckPlexDial(scheme, ip);
  };
  auto answer = plexFetch(*client, ctx, req, kPlexSharesBodyLimit);
  if (!answer) {
    return base::wrapf(answer.error(), "plex: shares request failed: {}", answer.error().message());
  }
  if (answer->status != 200) return base::errorf("plex: shares API status {}", answer->status);
  if (answer->tooLarge) return base::Error::New("plex: invalid shares response");
  auto doc = base::ParseJson(answer->body);
  if (!doc) return base::Error::New("plex: invalid shares response");

  std::vector<Share> found;
  plexFindShares(*doc, found);
  std::vector<Share> out;
  std::set<std::string> seen;
  for (auto& share : found) {
    const std::string identity = plexFirstNonBlank({share.email, share.username, share.externalId});
    if (identity.empty()) continue;
    std::string key = identity;
    for (const auto& k : share.libraryKeys) key += "\x1f" + k;
    if (!seen.insert(std::move(key)).second) continue;
    out.push_back(std::move(share));
  }
  return out;
}

}  // namespace orvane::migration

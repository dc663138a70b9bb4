// The AllMusic mood and theme provider; see allmusic_provider.h.
#include "musicproviders/allmusic_provider.h"

#include <re2/re2.h>

#include <optional>

#include "base/json.h"
#include "base/text.h"
#include "base/url.h"
#include "enrich/pacing.h"
#include "enrich/provider_helpers.h"
#include "enrich/secure_client.h"

namespace orvane::musicproviders {

namespace {

// The head check's mark of a 404: nothing found, the body left unread.
const base::Error kPageMissing = base::Error::Sentinel("allmusic page missing");

// Enrich and WantsInput both go through this test, so the filter and the lookup cannot disagree on
// scope. The comparison is exact: "music.artist" or "Music.Album" is not served.
bool servedType(const enrich::Input& in) {
  return in.modeId == "music" && (in.entityType == "music.album" || in.entityType == "music.track");
}

// The anchors whose address matches linkPattern right after href's quote:
// group 1 the whole anchor, group 2 its text. Compiled over bytes, so that
// a page that is not valid UTF-8 still matches and labels keep their bytes.
// The part before the address keeps its letter case; the rest ignores it.
std::unique_ptr<RE2> anchorExpression(std::string_view linkPattern) {
  RE2::Options opts;
  opts.set_encoding(RE2::Options::EncodingLatin1);
  opts.set_log_errors(false);
  // linkPattern must bring no capturing group of its own, or the text would no longer be group 2.
  // At least one character must follow the pattern, so href="/mood/" alone does not match, and the
  // text may hold no "<", so an anchor with nested markup is passed over.
  std::string pattern =
      "(<a[^>]+href=[\"'](?i:" + std::string(linkPattern) + "[^\"']+[\"'][^>]*>([^<]+)</a>))";
  auto re = std::make_unique<RE2>(pattern, opts);
  if (!re->ok()) return nullptr;
  return re;
}

// The page at url: its body (2xx), nothing (404) or an error.
base::Result<std::optional<std::string>> fetchPage(const base::Context& ctx,
                                                   const allMusicProvider& p,
                                                   const std::string& url) {
  httpclient::Request req;
  req.url = url;
  req.headers = {{"Accept", "text/html,application/xhtml+xml"},
                 {"User-Agent", std::string(enrich::kUserAgent)}};
  // A redirect is followed only to another allowed address of the site.
  const std::string origin = p.baseURL;
  // The shared policy runs first and its error wins; the address check then also holds the next
  // address to https, the origin's port and no user information. An empty error lets the redirect
  // go on. The origin is captured by value, so the callback does not depend on p.
  req.redirect_check = [origin](const httpclient::Request& next,
                                const std::vector<httpclient::Request>& via) -> base::Error {
    if (auto err = enrich::SameHostRedirectPolicy(next, via)) return err;
    if (!allMusicAddressAllowed(origin, next.url)) return enrich::kErrCrossHostRedirect;
    return base::Error();
  };
  const base::Error tooLarge = base::Error::New("allmusic response too large");
  std::string body;
  auto head = enrich::PacedDo(
      ctx, *p.httpClient, req,
      [&](std::string_view chunk) -> base::Error {
        // Keeps one byte more than allowed: that byte proves the page too
        // large.
        auto room = static_cast<std::size_t>(kAllMusicMaxBytes + 1) - body.size();
        // With 2,097,150 bytes held and a chunk of 10, room is 3: the body grows to 2,097,153, one
        // over the limit, and the call fails. The body cannot grow past that size, so room does
        // not drop below zero and wrap.
        body.append(chunk.substr(0, room));
        if (static_cast<int64_t>(body.size()) > kAllMusicMaxBytes) return tooLarge;
        return base::Error();
      },
      [](const httpclient::ResponseHead& h) -> base::Error {
        if (h.status >= 200 && h.status <= 299) return base::Error();
        if (h.status == 404) return kPageMissing;
        const std::string text = "allmusic http status " + std::to_string(h.status);
        // The site refuses with 403 as readily as with 429 when it is
        // asked too often: both are its quota.
        if (h.status == 403 || h.status == 429) {
          // Wrapping lets callers recognise the quota error with Is while the text still names the
          // status; a 500 gets a plain error instead.
          return base::Error::Wrapped(enrich::kErrProviderQuota, text);
        }
        return base::Error::New(text);
      });
  if (!head) {
    // The sentinel ends here: a 404 becomes a success holding no page, distinct from a 2xx answer
    // with an empty body, which holds an empty string.
    if (base::Is(head.error(), kPageMissing)) return std::optional<std::string>();
    return head.error();
  }
  return std::optional<std::string>(std::move(body));
}

}  // namespace

bool allMusicAddressAllowed(std::string_view origin, std::string_view url) {
  auto want = base::Url::Parse(origin);
  auto got = base::Url::Parse(url);
  if (!want || !got) return false;
  return base::AsciiLower(got->Scheme()) == "https" && !got->HasUserinfo() &&
         base::AsciiLower(got->EncodedHost()) == base::AsciiLower(want->EncodedHost()) &&
         got->Port() == want->Port();
}

std::string allMusicURL(std::string_view origin, const enrich::Input& in) {
  std::string attr = enrich::stringAttr(in.attrs, "allmusic_url");
  // A refused attribute does not end the search; the identifiers below still get their turn.
  if (!attr.empty() && allMusicAddressAllowed(origin, attr)) return attr;
  for (const auto& id : in.externalIds) {
    if (base::AsciiLower(id.provider) != "allmusic") continue;
    std::string url;
    // Plain http is recognised here so that such a value is judged as a whole address, and refused
    // below, rather than being appended to the origin as a path.
    if (id.externalId.starts_with("http://") || id.externalId.starts_with("https://")) {
      url = id.externalId;
    } else {
      const std::string_view path = base::TrimSlashes(base::TrimSpace(id.externalId));
      // A value such as " // " trims to nothing; without this step the site's front page would
      // pass as the page address.
      if (path.empty()) continue;
      url = std::string(base::TrimTrailingSlashes(origin)) + "/" + std::string(path);
    }
    // A joined address is checked too, since the path may make it unparsable; the loop then tries
    // the next identifier.
    if (allMusicAddressAllowed(origin, url)) return url;
  }
  return "";
}

std::string htmlUnescape(std::string_view text) {
  static constexpr std::pair<std::string_view, std::string_view> kReferences[] = {
      {"&amp;", "&"}, {"&#39;", "'"}, {"&quot;", "\""}, {"&nbsp;", " "}};
  std::string out;
  // Each replacement is shorter than its reference, so the output fits in the size of the input.
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    bool replaced = false;
    if (text[i] == '&') {
      for (const auto& [from, to] : kReferences) {
        // No reference is the beginning of another, so the order of the table does not affect the
        // result.
        if (text.substr(i).starts_with(from)) {
          out += to;
          i += from.size();
          replaced = true;
          break;
        }
      }
    }
    // Output is not scanned again: "&amp;quot;" yields "&quot;", not a quote. An "&" that starts
    // no known reference is copied like any other character.
    if (!replaced) out += text[i++];
  }
  return out;
}

std::vector<std::string> extractAllMusicList(std::string_view page, std::string_view linkPattern,
                                             std::string_view requiredWord) {
  std::vector<std::string> labels;
  auto re = anchorExpression(linkPattern);
  if (!re) return labels;
  const std::string word = base::AsciiLower(requiredWord);
  re2::StringPiece input(page.data(), page.size());
  re2::StringPiece groups[3];
  std::size_t pos = 0;
  // n counts anchors matched, not labels kept, so repeats and anchors without the word use up the
  // limit as well.
  for (std::size_t n = 0; n < kAllMusicMaxLinks && pos < input.size(); ++n) {
    if (!re->Match(input, pos, input.size(), RE2::UNANCHORED, groups, 3)) break;
    // The groups point into page itself, so their distance from its start is an offset. The search
    // resumes after the closing tag, and as a match is not empty, pos grows each round.
    pos = static_cast<std::size_t>(groups[0].data() - input.data()) + groups[0].size();
    const std::string_view anchor(groups[1].data(), groups[1].size());
    // The word may stand anywhere in the anchor, address and attributes included. For the two
    // pattern and word pairs Enrich passes, the matched address already contains it.
    if (!word.empty() && base::AsciiLower(anchor).find(word) == std::string::npos) continue;
    // Decoding comes first, so blanks made from "&nbsp;" are there to be trimmed and repeats are
    // compared as decoded text.
    enrich::appendUniqueString(labels, htmlUnescape({groups[2].data(), groups[2].size()}));
  }
  return labels;
}

AllMusicProvider::AllMusicProvider(allMusicProvider record) : p_(std::move(record)) {
  // Covers a record that arrives without a client; Enrich later dereferences the pointer without
  // testing it.
  if (!p_.httpClient) p_.httpClient = enrich::SecureHTTPClient(kAllMusicTimeout);
}

bool AllMusicProvider::ForMode(std::string_view mode) const {
  return p_.enabled && mode == "music";
}

bool AllMusicProvider::WantsInput(const enrich::Input& in) const {
  return p_.enabled && servedType(in) && !allMusicURL(p_.baseURL, in).empty();
}

base::Result<enrich::Outcome> AllMusicProvider::Enrich(const base::Context& ctx,
                                                       const enrich::Input& in) const {
  // The conditions of WantsInput are tested again, so a caller that skips the filter still causes
  // no request.
  if (!p_.enabled || !servedType(in)) return enrich::NotFound();
  const std::string url = allMusicURL(p_.baseURL, in);
  if (url.empty()) return enrich::NotFound();
  auto page = fetchPage(ctx, p_, url);
  // Three outcomes are told apart in order: an error is handed on, a missing page (404) is not
  // found, and only then is the text read with a double dereference.
  if (!page) return page.error();
  if (!*page) return enrich::NotFound();

  const auto moods = extractAllMusicList(**page, kAllMusicMoodLinks, "mood");
  const auto themes = extractAllMusicList(**page, kAllMusicThemeLinks, "theme");
  if (moods.empty() && themes.empty()) return enrich::NotFound();
  enrich::Result r;
  if (!moods.empty()) r.attrs["moods"] = base::JsonArray(moods.begin(), moods.end());
  if (!themes.empty()) r.attrs["themes"] = base::JsonArray(themes.begin(), themes.end());
  return enrich::Found(std::move(r));
}

std::shared_ptr<const enrich::Provider> NewAllMusicProvider(
    bool enabled, const std::vector<AllMusicOption>& options) {
  allMusicProvider record;
  record.enabled = enabled;
  // Set before the options run, so that an option can replace or remove it; the constructor fills
  // the gap if it was removed.
  record.httpClient = enrich::SecureHTTPClient(kAllMusicTimeout);
  for (const auto& option : options) {
    if (option) option(record);
  }
  return std::make_shared<AllMusicProvider>(std::move(record));
}

}  // namespace orvane::musicproviders

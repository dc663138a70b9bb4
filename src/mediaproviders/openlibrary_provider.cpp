// The Open Library provider; see openlibrary_provider.h.
#include "mediaproviders/openlibrary_provider.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "enrich/pacing.h"
#include "enrich/provider_helpers.h"
#include "enrich/schema.h"
#include "enrich/text_values.h"

namespace orvane::mediaproviders {

namespace {
namespace openlibrary_detail {

constexpr std::string_view kWorkPrefix = "/works/";
constexpr std::string_view kSourceLabel = "OpenLibrary";
// The members the search asks for.
constexpr std::string_view kSearchFields =
    "key,title,author_name,author_key,first_publish_year,cover_i,publisher,subject,isbn";
// The least score of a document that is taken.
constexpr int kMinScore = 20;

// One document of the search. Absent or null members read as empty or 0.
struct openLibraryDoc {
  std::string key{};  // "/works/" and the work's identifier
  std::string title{};
  std::vector<std::string> authorName{};
  std::vector<std::string> authorKey{};  // decoded, not used
  int64_t firstPublishYear = 0;
  int64_t coverI = 0;
  std::vector<std::string> publisher{};
  std::vector<std::string> subject{};
  std::vector<std::string> isbn{};
};

struct openLibrarySearchResponse {
  std::vector<openLibraryDoc> docs{};
};

// The work record: a description of any JSON form (a text, or an object
// holding the text in "value"), subjects and cover identifiers.
struct openLibraryWork {
  base::JsonValue description{};
  std::vector<std::string> subjects{};
  std::vector<int64_t> covers{};
};

base::Error ReadJSON(const base::JsonValue& v, openLibraryDoc& out) {
  const auto* obj = v.if_object();
  if (!obj) return base::Error::New("json: openlibrary document is not an object");
  const std::pair<std::string_view, std::string*> texts[] = {{"key", &out.key},
                                                             {"title", &out.title}};
  for (const auto& [key, field] : texts) {
    if (auto err = base::ReadMember(*obj, key, *field)) return err;
  }
  const std::pair<std::string_view, std::vector<std::string>*> lists[] = {
      {"author_name", &out.authorName},
      {"author_key", &out.authorKey},
      {"publisher", &out.publisher},
      {"subject", &out.subject},
      {"isbn", &out.isbn},
  };
  for (const auto& [key, field] : lists) {
    if (auto err = base::ReadMember(*obj, key, *field)) return err;
  }
  if (auto err = base::ReadMember(*obj, "first_publish_year", out.firstPublishYear)) return err;
  return base::ReadMember(*obj, "cover_i", out.coverI);
}

base::Error ReadJSON(const base::JsonValue& v, openLibrarySearchResponse& out) {
  const auto* obj = v.if_object();
  if (!obj) return base::Error::New("json: openlibrary search answer is not an object");
  return base::ReadMemberList(*obj, "docs", out.docs);
}

base::Error ReadJSON(const base::JsonValue& v, openLibraryWork& out) {
  const auto* obj = v.if_object();
  if (!obj) return base::Error::New("json: openlibrary work is not an object");
  if (const auto* description = obj->if_contains("description")) out.description = *description;
  if (auto err = base::ReadMember(*obj, "subjects", out.subjects)) return err;
  const auto* covers = obj->if_contains("covers");
  if (!covers || covers->is_null()) return base::Error();
  if (!covers->is_array()) return base::Error::New("json: member covers is not a list");
  std::vector<int64_t> ids;
  for (const auto& cover : covers->get_array()) {
    // Each entry read as a member of its own, by the one integer reader.
    const base::JsonObject entry{{"covers", cover}};
    int64_t id = 0;
    if (auto err = base::ReadMember(entry, "covers", id)) return err;
    ids.push_back(id);
  }
  out.covers = std::move(ids);
  return base::Error();
}

// The first n entries of values (all of them when there are fewer).
std::vector<std::string> firstEntries(const std::vector<std::string>& values, std::size_t n) {
  return {values.begin(), values.begin() + static_cast<std::ptrdiff_t>(std::min(n, values.size()))};
}

// Whether key is a work key of the service's own shape: "/works/" and one
// or more ASCII letters and digits, nothing around them. Only such a key
// is put into a request, a link or an identifier address.
bool isOpenLibraryWorkKey(std::string_view key) {
  if (!key.starts_with(kWorkPrefix) || key.size() == kWorkPrefix.size()) return false;
  for (unsigned char c : key.substr(kWorkPrefix.size())) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return false;
  }
  return true;
}

std::string coverURL(int64_t coverId) {
  return std::string(kOpenLibraryCoversOrigin) + "/b/id/" + std::to_string(coverId) + "-L.jpg";
}

enrich::Art coverArt(int64_t coverId, std::string caption) {
  enrich::Art art;
  art.kind = std::string(core::kArtworkKindCover);
  art.path = coverURL(coverId);
  art.caption = std::move(caption);
  art.sourceLabel = std::string(kSourceLabel);
  return art;
}

// Appends the credit unless one with the same name, role and character is
// already there.
void addCredit(std::vector<enrich::Credit>& people, std::string name, std::string role) {
  enrich::Credit credit{std::move(name), std::move(role), "", std::string(kSourceLabel)};
  for (const auto& have : people) {
    if (have == credit) return;
  }
  people.push_back(std::move(credit));
}

enrich::RelatedEntity authorEntity(const std::string& name) {
  enrich::RelatedEntity author;
  author.name = name;
  author.entityType = "audiobooks.author";
  author.relType = "audiobooks.wrote";
  author.role = "author";
  author.source = "openlibrary";
  author.reverse = true;
  author.attrs["name"] = name;
  return author;
}

base::JsonArray jsonStrings(const std::vector<std::string>& values) {
  return base::JsonArray(values.begin(), values.end());
}

// The document of the highest score (titleScore of the title, 60 for an
// equal author, 30 for the wanted year, 5 less for another year); the
// earlier of equal scores, and any document after one without a key. An
// empty document when the best scores less than 20.
openLibraryDoc bestOpenLibraryDoc(const std::vector<openLibraryDoc>& docs, std::string_view title,
                                  std::string_view author, int64_t year) {
  const std::string titleKey = enrich::normalizeTitle(title);
  const std::string authorKey = enrich::normalizeArtistName(author);
  const openLibraryDoc* best = nullptr;
  int bestScore = 0;
  for (const auto& doc : docs) {
    int score = enrich::titleScore(titleKey, doc.title, "");
    if (!authorKey.empty()) {
      for (const auto& name : doc.authorName) {
        if (enrich::normalizeArtistName(name) == authorKey) {
          score += 60;
          break;
        }
      }
    }
    if (year > 0) {
      if (doc.firstPublishYear == year) {
        score += 30;
      } else if (doc.firstPublishYear > 0) {
        score -= 5;
      }
    }
    if (!best || best->key.empty() || score > bestScore) {
      best = &doc;
      bestScore = score;
    }
  }
  if (!best || bestScore < kMinScore) return openLibraryDoc{};
  return *best;
}

enrich::Result openLibraryResultFromDoc(const openLibraryDoc& doc) {
  enrich::Result r;
  r.genres = enrich::cleanStrings(firstEntries(doc.subject, 12));
  r.year = doc.firstPublishYear;
  if (!doc.publisher.empty()) r.labels = enrich::cleanStrings(firstEntries(doc.publisher, 8));
  for (const auto& name : doc.authorName) {
    const std::string trimmed(base::TrimSpace(name));
    if (trimmed.empty()) continue;
    addCredit(r.people, trimmed, "author");
    r.related.push_back(authorEntity(trimmed));
  }
  for (const auto& label : r.labels) addCredit(r.people, label, "publisher");

  if (auto authors = enrich::cleanStrings(doc.authorName); !authors.empty()) {
    r.attrs["authors"] = jsonStrings(authors);
  }
  if (!doc.publisher.empty()) r.attrs["publishers"] = jsonStrings(r.labels);
  if (auto isbns = enrich::cleanStrings(firstEntries(doc.isbn, 6)); !isbns.empty()) {
    r.attrs["isbns"] = jsonStrings(isbns);
  }

  if (doc.coverI > 0) r.artworkPaths.push_back(coverArt(doc.coverI, doc.title));

  const bool workKey = isOpenLibraryWorkKey(doc.key);
  if (workKey) {
    core::ExternalID id;
    id.provider = "openlibrary";
    id.externalId = doc.key.substr(kWorkPrefix.size());
    id.url = std::string(kOpenLibraryOrigin) + doc.key;
    r.externalIds.push_back(std::move(id));
  }
  for (const auto& isbn : firstEntries(doc.isbn, 3)) {
    const auto trimmed = base::TrimSpace(isbn);
    if (trimmed.empty()) continue;
    core::ExternalID id;
    id.provider = "isbn";
    id.externalId = std::string(trimmed);
    r.externalIds.push_back(std::move(id));
  }
  if (workKey) {
    r.externalLinks.push_back(
        {std::string(kSourceLabel), std::string(kOpenLibraryOrigin) + doc.key, "openlibrary"});
  }
  return r;
}

// The text of a work's description: a JSON text trimmed, the "value" of an
// object as schemaValueString renders it, anything else empty.
std::string openLibraryDescription(const base::JsonValue& description) {
  if (const auto* text = description.if_string()) {
    return std::string(base::TrimSpace(std::string_view(text->data(), text->size())));
  }
  if (const auto* obj = description.if_object()) {
    if (const auto* value = obj->if_contains("value")) return enrich::schemaValueString(*value);
  }
  return "";
}

void mergeOpenLibraryWork(enrich::Result* r, const base::JsonValue& description,
                          const std::vector<std::string>& subjects,
                          const std::vector<int64_t>& covers) {
  if (!r) return;
  if (std::string text = openLibraryDescription(description); !text.empty()) {
    r->overview = text;
    enrich::TextBlock block;
    block.kind = "overview";
    block.text = std::move(text);
    block.source = std::string(kSourceLabel);
    r->texts.push_back(std::move(block));
  }
  if (!subjects.empty()) {
    for (auto& subject : firstEntries(subjects, 12)) r->genres.push_back(std::move(subject));
    r->genres = enrich::cleanStrings(r->genres);
  }
  if (r->artworkPaths.empty()) {
    for (int64_t cover : covers) {
      if (cover <= 0) continue;
      r->artworkPaths.push_back(coverArt(cover, ""));
      break;
    }
  }
}

// One GET of the origin and pathAndQuery, its answer decoded into out. A
// 404 is an error like any other refused status.
template <typename T>
base::Error getJSON(const base::Context& ctx, const openLibraryProvider& p,
                    std::string_view pathAndQuery, T& out) {
  httpclient::Request req;
  req.url = std::string(base::TrimTrailingSlashes(p.baseURL)) + std::string(pathAndQuery);
  req.headers = {{"Accept", "application/json"}, {"User-Agent", p.userAgent}};
  auto body = enrich::PacedBody(ctx, *p.httpClient, req, "openlibrary", kOpenLibraryMaxBytes);
  if (!body) return body.error();
  if (!*body) return base::Error::New("openlibrary http status 404");
  return base::FromJSON(**body, out);
}

}  // namespace openlibrary_detail
using namespace openlibrary_detail;
}  // namespace

OpenLibraryProvider::OpenLibraryProvider(openLibraryProvider record) : p_(std::move(record)) {
  if (!p_.httpClient) p_.httpClient = enrich::SecureHTTPClient(kOpenLibraryTimeout);
}

bool OpenLibraryProvider::WantsInput(const enrich::Input& in) const {
  return in.modeId == "audiobooks" && in.entityType == "audiobooks.book" &&
         !base::TrimSpace(in.title).empty();
}

base::Result<enrich::Outcome> OpenLibraryProvider::Enrich(const base::Context& ctx,
                                                          const enrich::Input& in) const {
  if (!WantsInput(in)) return enrich::NotFound();
  if (ctx.Done()) return ctx.Err();

  std::map<std::string, std::string> query = {
      {"title", std::string(base::TrimSpace(in.title))},
      {"limit", "8"},
      {"fields", std::string(kSearchFields)},
  };
  const std::string author = enrich::stringAttr(in.attrs, "author");
  if (!author.empty()) query["author"] = author;
  openLibrarySearchResponse search;
  if (auto err = getJSON(ctx, p_, "/search.json?" + enrich::formQuery(query), search)) return err;

  const openLibraryDoc doc = bestOpenLibraryDoc(search.docs, in.title, author, in.year);
  if (base::TrimSpace(doc.key).empty()) return enrich::NotFound();

  enrich::Result r = openLibraryResultFromDoc(doc);
  if (isOpenLibraryWorkKey(doc.key)) {
    // The work only adds to the document's result: any failure of its
    // request leaves that result as it is.
    openLibraryWork work;
    if (!getJSON(ctx, p_, doc.key + ".json", work)) {
      mergeOpenLibraryWork(&r, work.description, work.subjects, work.covers);
    }
  }
  if (!enrich::resultHasAnything(r)) return enrich::NotFound();
  return enrich::Found(std::move(r));
}

std::shared_ptr<const enrich::Provider> NewOpenLibraryProvider(
    std::vector<OpenLibraryOption> options) {
  openLibraryProvider record;
  record.httpClient = enrich::SecureHTTPClient(kOpenLibraryTimeout);
  record.baseURL = std::string(kOpenLibraryOrigin);
  record.userAgent = std::string(enrich::kUserAgent);
  for (const auto& option : options) {
    if (option) option(record);
  }
  return std::make_shared<OpenLibraryProvider>(std::move(record));
}

}  // namespace orvane::mediaproviders

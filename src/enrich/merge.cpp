// Result merging; see merge.h.
#include "enrich/merge.h"

#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/text.h"
#include "enrich/pipeline_helpers.h"

namespace orvane::enrich {

namespace {

// Text made of spaces alone counts as missing throughout the merge.
bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// The parts joined with "|", lower-cased when asked.
std::string joinKey(std::initializer_list<std::string_view> parts, bool lower) {
  std::string key;
  // A flag, not a test for an empty key, decides on the separator, so empty leading parts still
  // count: an empty part and "x" give "|x", which differs from "x" alone.
  bool first = true;
  for (std::string_view p : parts) {
    if (!first) key += '|';
    first = false;
    key += p;
  }
  return lower ? base::ToLowerSimple(key) : key;
}

// The walk every list merge shares: acc's entries then next's; keyOf gives
// an entry's key, or nothing to drop it; keep gives the form kept.
template <typename T, typename KeyOf, typename Keep>
std::vector<T> foldByKey(const std::vector<T>& acc, const std::vector<T>& next, KeyOf keyOf,
                         Keep keep) {
  // The first entry with a key wins and keeps its place. Since acc is walked before next, what was
  // merged earlier has priority, and repeats within one list are dropped as well.
  std::vector<T> out;
  out.reserve(acc.size() + next.size());
  std::unordered_set<std::string> seen;
  for (const auto* list : {&acc, &next}) {
    for (const T& item : *list) {
      std::optional<std::string> key = keyOf(item);
      // The missing key has to be tested first, because the insert reads it. The insert reports
      // false for a key already seen, which skips the repeat.
      if (!key || !seen.insert(std::move(*key)).second) continue;
      out.push_back(keep(item));
    }
  }
  return out;
}

template <typename T>
T asIs(const T& v) {
  return v;
}

// The text members of a list attribute, in order; anything else gives none.
std::vector<std::string> textList(const base::JsonObject& attrs, std::string_view key) {
  // A member that is not text is skipped without ending the walk: "Drama", 3, "Crime" gives both
  // genres.
  std::vector<std::string> out;
  auto it = attrs.find(key);
  if (it == attrs.end() || !it->value().is_array()) return out;
  for (const base::JsonValue& v : it->value().get_array()) {
    if (v.is_string()) out.emplace_back(v.get_string());
  }
  return out;
}

template <typename T>
void decodeList(const base::JsonValue& value, std::vector<T>& target) {
  // Written and read back as JSON, like a stored attribute: a value that is
  // not a list leaves the target alone, and a bad entry ends the decoding
  // with the entries before it kept.
  auto parsed = base::ParseJson(base::ToJSON(value));
  if (!parsed || !parsed->is_array()) return;
  std::vector<T> out;
  for (const base::JsonValue& v : parsed->get_array()) {
    T item{};
    if (ReadJSON(v, item)) break;
    out.push_back(std::move(item));
  }
  // The target is replaced only at the end. An empty list therefore clears it, while a value that
  // is no list has already returned above and left it as it was.
  target = std::move(out);
}

}  // namespace

// The key is trimmed and lower-cased, but the entry is kept as first written: "Drama" followed by
// " drama " leaves just "Drama".
std::vector<std::string> unionFold(const std::vector<std::string>& acc,
                                   const std::vector<std::string>& next) {
  return foldByKey(
      acc, next,
      [](const std::string& s) -> std::optional<std::string> {
        if (blank(s)) return std::nullopt;
        return base::ToLowerSimple(base::TrimSpace(s));
      },
      asIs<std::string>);
}

// A credit is known by name and role, ignoring case. For one actor, a blank character followed by
// "Anna" becomes a single credit as "Anna"; a further "The Twin" is added as a second credit,
// since one person may play several parts.
std::vector<Credit> mergePeople(const std::vector<Credit>& acc, const std::vector<Credit>& next) {
  std::vector<Credit> out;
  out.reserve(acc.size() + next.size());
  std::unordered_map<std::string, std::size_t> kept;  // key -> index in out
  for (const auto* list : {&acc, &next}) {
    for (const Credit& c : *list) {
      if (blank(c.name)) continue;
      std::string key = joinKey({base::TrimSpace(c.name), base::TrimSpace(c.role)}, true);
      auto it = kept.find(key);
      if (it == kept.end()) {
        kept.emplace(std::move(key), out.size());
        out.push_back(c);
        continue;
      }
      // This reference points into the output list, so it must not be used after the push_back
      // further down.
      Credit& k = out[it->second];
      const bool keptBlank = blank(k.character);
      const bool newBlank = blank(c.character);
      if (keptBlank && !newBlank) {
        // Only the character is taken over; the other members stay those of the credit that came
        // first.
        k.character = c.character;
        continue;
      }
      if (newBlank) continue;  // the kept one has a character, or both are blank
      if (base::EqualFold(base::TrimSpace(k.character), base::TrimSpace(c.character))) continue;
      // Set before the push, while the size is still the index the new credit will get. From here
      // on, credits with this key are compared with the newer character.
      it->second = out.size();
      out.push_back(c);
    }
  }
  return out;
}

// The kind and source belong to the key, so the same text from two sources is kept twice.
std::vector<TextBlock> mergeTexts(const std::vector<TextBlock>& acc,
                                  const std::vector<TextBlock>& next) {
  return foldByKey(
      acc, next,
      [](const TextBlock& t) -> std::optional<std::string> {
        if (blank(t.text)) return std::nullopt;
        return joinKey({t.kind, t.source, base::TrimSpace(t.text)}, true);
      },
      [](const TextBlock& t) {
        TextBlock k = t;
        k.text = trimmed(t.text);
        return k;
      });
}

// The lists are joined before cleaning, so the limit applies to the merged list as a whole, and
// acc's links stand ahead of the new ones.
std::vector<ExternalLink> mergeLinks(const std::vector<ExternalLink>& acc,
                                     const std::vector<ExternalLink>& next) {
  std::vector<ExternalLink> all;
  all.reserve(acc.size() + next.size());
  all.insert(all.end(), acc.begin(), acc.end());
  all.insert(all.end(), next.begin(), next.end());
  return CleanExternalLinks(all, kMergedLinkLimit);
}

// The role may be blank but is part of the key: one person related in two roles stays as two
// entries. An entry without a name, entity type or relation type is dropped.
std::vector<RelatedEntity> mergeRelated(const std::vector<RelatedEntity>& acc,
                                        const std::vector<RelatedEntity>& next) {
  return foldByKey(
      acc, next,
      [](const RelatedEntity& r) -> std::optional<std::string> {
        if (blank(r.name) || blank(r.entityType) || blank(r.relType)) return std::nullopt;
        return joinKey({r.entityType, base::TrimSpace(r.name), r.relType, r.role}, true);
      },
      [](const RelatedEntity& r) {
        RelatedEntity k = r;
        k.name = trimmed(r.name);
        return k;
      });
}

std::vector<Art> mergeArt(const std::vector<Art>& acc, const std::vector<Art>& next) {
  return foldByKey(
      acc, next,
      [](const Art& a) -> std::optional<std::string> {
        if (blank(a.path)) return std::nullopt;
        // Case is kept here, because two paths that differ only in case can be different files.
        return joinKey({a.kind, a.path}, false);
      },
      asIs<Art>);
}

// Measures how much an episode record holds, to choose between two records of one episode. An
// overview of ten words with a title, an air date, a runtime, one artwork and two identifiers
// scores 10 + 5 + 3 + 2 + 4 + 4 = 28.
int64_t tvEpisodeScore(const TVEpisode& e) {
  int64_t score = static_cast<int64_t>(base::Fields(e.overview).size());
  if (!blank(e.title)) score += 5;
  if (!blank(e.airDate)) score += 3;
  if (e.runtime > 0) score += 2;
  score += 4 * static_cast<int64_t>(e.artworkPaths.size());
  score += 2 * static_cast<int64_t>(e.externalIds.size());
  return score;
}

std::vector<TVEpisode> mergeTVEpisodes(const std::vector<TVEpisode>& acc,
                                       const std::vector<TVEpisode>& next) {
  std::vector<TVEpisode> out;
  out.reserve(acc.size() + next.size());
  std::unordered_map<std::string, std::size_t> kept;
  for (const auto* list : {&acc, &next}) {
    for (const TVEpisode& e : *list) {
      // Season 0 is accepted, while episode numbers start at 1.
      if (e.season < 0 || e.episode < 1) continue;
      std::string key = std::to_string(e.season) + ":" + std::to_string(e.episode);
      auto it = kept.find(key);
      if (it == kept.end()) {
        kept.emplace(std::move(key), out.size());
        out.push_back(e);
      } else if (tvEpisodeScore(e) > tvEpisodeScore(out[it->second])) {
        // The fuller record replaces the other one whole, in the same place; members are not
        // mixed. On equal scores the earlier record stays.
        out[it->second] = e;
      }
    }
  }
  return out;
}

std::vector<core::RawPayload> mergeRawPayloads(const std::vector<core::RawPayload>& acc,
                                               const std::vector<core::RawPayload>& next) {
  return foldByKey(
      acc, next,
      [](const core::RawPayload& p) -> std::optional<std::string> {
        const std::string_view source = base::TrimSpace(p.source);
        const std::string_view request = base::TrimSpace(p.requestKey);
        // Either the source or the request key is enough for this key. The address and hash
        // identify a payload only when both of those are blank, and a payload with none of the
        // four is dropped.
        if (!source.empty() || !request.empty()) return joinKey({source, request}, false);
        const std::string_view url = base::TrimSpace(p.urlRedacted);
        const std::string_view sha = base::TrimSpace(p.sha256);
        if (url.empty() && sha.empty()) return std::nullopt;
        return joinKey({url, sha}, false);
      },
      asIs<core::RawPayload>);
}

// Members outside the key are not compared, so of two observations that agree on subject, name,
// source and analyzer version the earlier one stays.
std::vector<core::Observation> mergeObservations(const std::vector<core::Observation>& acc,
                                                 const std::vector<core::Observation>& next) {
  return foldByKey(
      acc, next,
      [](const core::Observation& o) -> std::optional<std::string> {
        if (blank(o.namespace_) || blank(o.key)) return std::nullopt;
        return joinKey(
            {o.subjectType, o.subjectId, o.namespace_, o.key, o.source, o.analyzerVersion}, true);
      },
      asIs<core::Observation>);
}

// The texts are part of the key, so two different texts from one provider for one recording both
// stay. Only an entry with all six members empty is dropped.
std::vector<core::Lyric> mergeLyrics(const std::vector<core::Lyric>& acc,
                                     const std::vector<core::Lyric>& next) {
  return foldByKey(
      acc, next,
      [](const core::Lyric& l) -> std::optional<std::string> {
        if (l.entityId.empty() && l.provider.empty() && l.recordingMbid.empty() && l.hash.empty() &&
            l.plainText.empty() && l.lrcText.empty()) {
          return std::nullopt;
        }
        return joinKey({l.entityId, l.provider, l.recordingMbid, l.hash, l.plainText, l.lrcText},
                       true);
      },
      asIs<core::Lyric>);
}

// Folds one more result into acc, so the order of calls sets the priority: single values are taken
// only while acc's is still empty or zero, and the lists put acc's entries first. A review reason,
// once set, is not replaced or cleared by a later result.
void mergeResult(Result& acc, const Result& next) {
  if (acc.identityLockSource.empty()) acc.identityLockSource = next.identityLockSource;
  if (acc.needsReview.empty()) acc.needsReview = next.needsReview;
  if (blank(acc.overview)) acc.overview = next.overview;
  if (acc.year == 0) acc.year = next.year;
  if (acc.rating == 0) acc.rating = next.rating;
  acc.genres = unionFold(acc.genres, next.genres);
  acc.studios = unionFold(acc.studios, next.studios);
  acc.labels = unionFold(acc.labels, next.labels);
  acc.aliases = unionFold(acc.aliases, next.aliases);
  acc.people = mergePeople(acc.people, next.people);
  acc.texts = mergeTexts(acc.texts, next.texts);
  acc.externalLinks = mergeLinks(acc.externalLinks, next.externalLinks);
  acc.related = mergeRelated(acc.related, next.related);
  acc.artworkPaths = mergeArt(acc.artworkPaths, next.artworkPaths);
  acc.externalIds = mergeExternalIDs(acc.externalIds, next.externalIds);
  acc.tvEpisodes = mergeTVEpisodes(acc.tvEpisodes, next.tvEpisodes);
  acc.rawPayloads = mergeRawPayloads(acc.rawPayloads, next.rawPayloads);
  acc.observations = mergeObservations(acc.observations, next.observations);
  acc.lyrics = mergeLyrics(acc.lyrics, next.lyrics);
  for (const auto& kv : next.attrs) {
    // Presence decides, not content: a key that acc holds with a null or empty value is still not
    // overwritten.
    if (!acc.attrs.contains(kv.key())) acc.attrs.emplace(kv.key(), kv.value());
  }
}

void decodePresentationAttr(const base::JsonValue& value, std::vector<Credit>& target) {
  decodeList(value, target);
}
void decodePresentationAttr(const base::JsonValue& value, std::vector<TextBlock>& target) {
  decodeList(value, target);
}
void decodePresentationAttr(const base::JsonValue& value, std::vector<ExternalLink>& target) {
  decodeList(value, target);
}

// Turns what an entity already stores into a result, so that it has the same form as a provider's
// answer.
Result presentationResultFromEntity(const core::Entity& entity) {
  Result r;
  r.overview = entity.description;
  r.genres = textList(entity.attrs, "genres");
  r.studios = textList(entity.attrs, "studios");
  r.labels = textList(entity.attrs, "labels");
  r.aliases = textList(entity.attrs, "aliases");
  r.year = attrInt(entity.attrs, "year");
  // A missing attribute becomes a null value, which the decoding below treats as no list, so the
  // member stays empty.
  auto attr = [&](std::string_view key) {
    auto it = entity.attrs.find(key);
    return it == entity.attrs.end() ? base::JsonValue() : it->value();
  };
  decodePresentationAttr(attr("credits"), r.people);
  decodePresentationAttr(attr("texts"), r.texts);
  decodePresentationAttr(attr("externalLinks"), r.externalLinks);
  // A rating stored as text is ignored, while whole and fractional numbers are both read as a
  // double.
  if (const base::JsonValue rating = attr("rating"); rating.is_number()) {
    r.rating = rating.to_number<double>();
  }
  return r;
}

// The copy is made by writing and reading JSON, so it holds what the JSON form carries. No input,
// or a copy that cannot be read back, gives an empty result and not a half-filled one.
Result cloneEnrichmentResult(const Result* result) {
  if (result == nullptr) return Result{};
  Result copy;
  if (base::FromJSON(base::ToJSON(*result), copy)) return Result{};
  return copy;
}

}  // namespace orvane::enrich

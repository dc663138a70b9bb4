// Results of the MusicBrainz provider; see musicbrainz_results.h.
#include "musicproviders/musicbrainz_results.h"

#include <utility>

#include "base/region_names.h"
#include "base/text.h"
#include "enrich/provider_helpers.h"

namespace orvane::musicproviders {

namespace {

// genresFromMBTags cuts back to this after each insertion, so its lists never hold more than six
// entries.
constexpr std::size_t kMaxGenres = 5;

// Artist types whose membership relations point at the artist itself.
constexpr std::string_view kGroupTypes[] = {"Group", "Orchestra", "Choir", "Ensemble"};

bool isGroupType(std::string_view type) {
  for (auto t : kGroupTypes) {
    if (base::EqualFold(type, t)) return true;
  }
  return false;
}

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Two credits are equal by Credit's own ==, not by name alone. The scan keeps the order in which
// credits were first seen.
void appendUniqueCredit(std::vector<enrich::Credit>& credits, enrich::Credit credit) {
  for (const auto& c : credits) {
    if (c == credit) return;
  }
  credits.push_back(std::move(credit));
}

void appendCredits(std::vector<enrich::Credit>& out, const std::vector<mbArtistCredit>& credits) {
  for (const auto& credit : credits) {
    std::string name = trimmed(credit.artist.name);
    if (name.empty()) name = trimmed(credit.name);
    // Both names blank means there is nobody to credit.
    if (name.empty()) continue;
    appendUniqueCredit(out, {.name = std::move(name),
                             .role = "performer",
                             .character = "",
                             .source = std::string(kMusicBrainzSource)});
  }
}

// The link and, for a known service, the identifier of one URL relation.
void appendURLRelation(enrich::Result& result, std::string_view resource) {
  auto link = linkFromMBURL(resource);
  if (link.url.empty()) return;
  // The identifier must be derived before the link is moved into the result on the next line,
  // which would leave link.url unspecified.
  auto id = enrich::externalIDFromURL(link.provider, link.url);
  result.externalLinks.push_back(std::move(link));
  // A URL of a service without a known identifier still contributes its link.
  if (!id.provider.empty()) result.externalIds.push_back(std::move(id));
}

}  // namespace

// The id is used as given, without trimming or escaping. With page "release" and id "abc" the URL
// is the site followed by "/release/abc".
core::ExternalID mbExternalID(std::string_view kind, std::string_view page, std::string_view id) {
  core::ExternalID e;
  e.provider = std::string(kind);
  e.externalId = std::string(id);
  e.url = std::string(kMusicBrainzSite) + "/" + std::string(page) + "/" + std::string(id);
  return e;
}

std::vector<std::string> genresFromMBTags(const std::vector<mbTag>& tags) {
  // These point into tags, so nothing is copied but the names; kept supplies the counts for
  // ranking.
  std::vector<const mbTag*> kept;
  std::vector<std::string> names;  // the trimmed names of kept, in step
  for (const auto& tag : tags) {
    std::string name = trimmed(tag.name);
    if (name.empty()) continue;
    bool seen = false;
    // The first tag of a name wins: a later "Rock" with a higher count does not lift a kept
    // "rock".
    for (const auto& n : names) seen = seen || base::EqualFold(n, name);
    if (seen) continue;
    // Finds the place behind all counts that are higher or equal, which keeps ties in answer
    // order. For A 3, B 7, C 3 the list grows as A, then B A, then B A C.
    std::size_t at = 0;
    while (at < kept.size() && kept[at]->count >= tag.count) ++at;
    kept.insert(kept.begin() + static_cast<std::ptrdiff_t>(at), &tag);
    names.insert(names.begin() + static_cast<std::ptrdiff_t>(at), std::move(name));
    // Both lists are cut together so that their indexes keep matching. With counts 9, 8, 7, 6, 5 a
    // new 7 enters at index 3 and the 5 drops out; a new 5 would enter last and drop out at once.
    if (kept.size() > kMaxGenres) {
      kept.resize(kMaxGenres);
      names.resize(kMaxGenres);
    }
  }
  return names;
}

std::vector<enrich::Credit> creditsFromMBRelease(const mbRelease& release) {
  std::vector<enrich::Credit> out;
  for (const auto& medium : release.media) {
    for (const auto& track : medium.tracks) {
      appendCredits(out, track.artistCredit);
      // The recording's credits are added even when the track has its own, and repeats are dropped
      // across the whole release.
      appendCredits(out, track.recording.artistCredit);
    }
  }
  return out;
}

std::vector<enrich::MBTracklistEntry> tracklistFromMBRelease(const mbRelease& release) {
  std::vector<enrich::MBTracklistEntry> out;
  for (std::size_t m = 0; m < release.media.size(); ++m) {
    const auto& medium = release.media[m];
    for (std::size_t t = 0; t < medium.tracks.size(); ++t) {
      const auto& track = medium.tracks[t];
      std::string rid = trimmed(track.recording.id);
      // A skipped track still uses up its place: if the second of three has no recording
      // identifier and no positions are given, the others are numbered 1 and 3.
      if (rid.empty()) continue;
      enrich::MBTracklistEntry e;
      e.disc = medium.position >= 1 ? medium.position : static_cast<int64_t>(m + 1);
      e.pos = track.position >= 1 ? track.position : static_cast<int64_t>(t + 1);
      e.title = trimmed(track.title);
      if (e.title.empty()) e.title = trimmed(track.recording.title);
      // If neither length is known the entry carries 0.
      e.lengthMs = track.length >= 1 ? track.length : track.recording.length;
      e.recMbid = std::move(rid);
      out.push_back(std::move(e));
    }
  }
  return out;
}

enrich::Result releaseGroupResult(const mbReleaseGroup& group) {
  const std::string id = trimmed(group.id);
  enrich::Result r;
  r.genres = genresFromMBTags(group.tags);
  r.year = enrich::parseMBYear(group.firstReleaseDate);
  r.externalIds.push_back(mbExternalID("musicbrainz", "release-group", id));
  if (auto primary = trimmed(group.primaryType); !primary.empty()) {
    // A blank type leaves the key out, so readers can test for its presence.
    r.attrs["primaryType"] = primary;
  }
  if (!group.secondaryTypes.empty()) {
    base::JsonArray types;
    for (const auto& t : group.secondaryTypes) types.emplace_back(t);
    r.attrs["secondaryTypes"] = std::move(types);
  }
  for (const auto& rel : group.relations) {
    if (!base::TrimSpace(rel.url.resource).empty()) appendURLRelation(r, rel.url.resource);
  }
  return r;
}

void applyMBRelease(enrich::Result& result, const mbRelease& release) {
  std::vector<std::string> labels;
  for (const auto& info : release.labelInfo) labels.push_back(info.label.name);
  result.labels = enrich::unionStrings(result.labels, labels);
  // The returned vector is a temporary that lives until the loop ends, so its credits can be moved
  // out. They are also checked against people already in result.
  for (auto& credit : creditsFromMBRelease(release)) {
    appendUniqueCredit(result.people, std::move(credit));
  }
  if (auto id = trimmed(release.id); !id.empty()) {
    result.externalIds.push_back(mbExternalID("musicbrainz.release", "release", id));
  }
}

std::string originText(std::string_view city, std::string_view countryName, std::string_view code) {
  const std::string c = trimmed(city);
  const std::string n = trimmed(countryName);
  const std::string k = base::ToUpperSimple(base::TrimSpace(code));
  // "Paris" and "France" give "Paris, France", while "Singapore" and "singapore" give just
  // "Singapore". The code is used only when both names are blank, "gb" then giving "GB".
  if (!c.empty() && !n.empty() && !base::EqualFold(c, n)) return c + ", " + n;
  if (!c.empty()) return c;
  if (!n.empty()) return n;
  return k;
}

enrich::Result artistDescriptorResult(const mbArtistDescriptor& d) {
  enrich::Result r;
  // Blank values add no key, so an attribute that is present has text.
  auto setText = [&](std::string_view key, const std::string& value) {
    if (!value.empty()) r.attrs[key] = value;
  };
  setText("artistType", trimmed(d.type));
  setText("began", trimmed(d.lifeSpan.begin));
  setText("ended", trimmed(d.lifeSpan.end));
  const std::string city = trimmed(d.beginArea.name);
  std::string countryName = trimmed(d.area.name);
  const std::string code = base::ToUpperSimple(base::TrimSpace(d.country));
  const std::string areaType = trimmed(d.area.type);
  // An area that is a city or a region names no country: the region code
  // does.
  if (!code.empty() && !areaType.empty() && !base::EqualFold(areaType, "Country")) {
    // With area "Bavaria" of type "Subdivision" and code "DE", the name looked up for "DE"
    // replaces "Bavaria". Without a code or an area type the area's own name stays.
    countryName = base::EnglishRegionName(code);
  }
  setText("city", city);
  setText("countryCode", code);
  // The code stands in when neither the area nor the lookup gave a name.
  if (countryName.empty() && !d.country.empty()) countryName = code;
  // A place that is both city and country is stored only as "city".
  if (!countryName.empty() && !base::EqualFold(countryName, city)) {
    r.attrs["country"] = countryName;
  }
  setText("origin", originText(city, countryName, d.country));
  setText("subtitle", trimmed(d.disambiguation));
  return r;
}

void applyMBArtistDetail(enrich::Result& result, const mbArtistDetail& detail) {
  std::vector<std::string> aliases;
  for (const auto& alias : detail.aliases) aliases.push_back(alias.name);
  result.aliases = enrich::unionStrings(result.aliases, aliases);
  result.genres = enrich::unionStrings(result.genres, genresFromMBTags(detail.tags));
  // This describes the artist being looked up, not the related one, so it holds for all its
  // relations.
  const bool group = isGroupType(detail.descriptor.type);
  for (const auto& rel : detail.relations) {
    const std::string type = base::ToLowerSimple(base::TrimSpace(rel.type));
    if (!rel.url.resource.empty()) {
      appendURLRelation(result, rel.url.resource);
      // A relation with a URL is treated as a link only and never reaches the membership test.
      continue;
    }
    // Any type containing "member" qualifies, so "member of band" passes and "collaboration" does
    // not; the lower-casing above makes this independent of case.
    if (rel.artist.name.empty() || type.find("member") == std::string::npos) continue;
    enrich::RelatedEntity member;
    member.name = rel.artist.name;
    member.entityType = "music.artist";
    member.relType = "music.member_of";
    member.role = trimmed(rel.attributeString);
    if (member.role.empty()) member.role = "member";
    member.source = std::string(kMusicBrainzSource);
    // The relation reads "member of". For a person the related artist is the band, so it holds as
    // it stands; for a group the related artist is the member, so it runs the other way.
    member.reverse = group;
    member.attrs["artistType"] = rel.artist.type;
    member.externalIds.push_back(mbExternalID("musicbrainz", "artist", rel.artist.id));
    result.related.push_back(std::move(member));
  }
}

enrich::ExternalLink linkFromMBURL(std::string_view url) {
  const auto trimmedURL = base::TrimSpace(url);
  if (trimmedURL.empty()) return {};
  auto link = enrich::NormalizeExternalLink("", trimmedURL, enrich::providerFromURL(trimmedURL));
  // A refused URL becomes an empty link, which appendURLRelation recognises by its empty url.
  if (!link) return {};
  return std::move(*link);
}

}  // namespace orvane::musicproviders

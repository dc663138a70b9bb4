// The TMDB persons and companies: search, choice and detail, and the
// titles a person is credited on; see provider.h.
#include <string>
#include <utility>

#include "base/text.h"
#include "enrich/provider_helpers.h"
#include "tmdb/provider.h"
#include "tmdb/site.h"
#include "wikimedia/access.h"

namespace orvane::tmdb {

namespace {

// The most titles a person is related to.
constexpr std::size_t kMaxPersonTitles = 60;

// The check has to come before the move, which hands the contents of r to the outcome.
enrich::Outcome outcomeOf(enrich::Result r) {
  if (!enrich::resultHasAnything(r)) return enrich::NotFound();
  return enrich::Found(std::move(r));
}

// The first rule a lower-cased role matches, as the film or the series
// type of it.
std::string creditRelType(std::string_view role, std::string_view mode) {
  // Lower-cased once here, because the words below are searched in lower case.
  const std::string r = base::ToLowerFull(base::TrimSpace(role));
  auto has = [&](std::string_view s) { return r.find(s) != std::string::npos; };
  // Kept when no rule matches, as for a plain character name or "performer".
  std::string verb = "acted_in";
  // The order matters, since the words overlap. "Director of Photography" and "Music Director"
  // both contain "director" and would become "directed" if that rule came first.
  if (has("director of photography") || has("cinematographer")) {
    verb = "cinematography";
  } else if (has("composer") || has("music")) {
    verb = "composed";
  } else if (has("director")) {
    verb = "directed";
  } else if (has("writer") || has("screenplay") || has("story")) {
    verb = "wrote";
  }
  return std::string(mode) + "." + verb;
}

}  // namespace

bool tmdbMusicCredit(std::string_view job, std::string_view department) {
  // Job and department are searched as one text, so either may supply the word. The space between
  // them keeps a word from forming across the join. Matching is by substring: "Songs" counts
  // through "song".
  const std::string text = base::ToLowerFull(std::string(base::TrimSpace(job)) + " " +
                                             std::string(base::TrimSpace(department)));
  for (std::string_view word : {"composer", "music", "song", "score", "sound"}) {
    if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string movieCreditRelType(std::string_view role) { return creditRelType(role, "movies"); }

std::string tvCreditRelType(std::string_view role) { return creditRelType(role, "tv"); }

// Crew credits pass first, filtered to music work, then the cast; both go through add into one
// list of at most kMaxPersonTitles. Music crew work thus takes its places before acting roles do.
// Nothing merges repeats: a title the person both scored and acted in gives two entries.
std::vector<enrich::RelatedEntity> TMDbProvider::relatedFromPersonCredits(
    std::string_view mode, const tmdbPersonDetail& d) const {
  std::vector<enrich::RelatedEntity> out;
  auto add = [&](const tmdbPersonCredit& c, std::string_view roleText) {
    std::string title(base::TrimSpace(c.title));
    // Films carry their title in one field and series in another, so the second is read when the
    // first is blank.
    if (title.empty()) title = std::string(base::TrimSpace(c.name));
    const std::string role(base::TrimSpace(roleText));
    if (title.empty() || role.empty()) return;
    const bool series = c.mediaType == "tv";
    if (!series && c.mediaType != "movie") return;
    enrich::RelatedEntity rel;
    rel.entityType = series ? "tv.show" : "movies.movie";
    // The mode's own relation type is used only when the credit is of the mode's kind. A film seen
    // from "tv", or either kind seen from "music", gets the general type below.
    if (mode == "movies" && !series) {
      rel.relType = movieCreditRelType(role);
    } else if (mode == "tv" && series) {
      rel.relType = tvCreditRelType(role);
    } else {
      rel.relType = "music.film_tv_credit";
    }
    rel.role = role;
    rel.source = "tmdb";
    rel.attrs["title"] = title;
    rel.attrs["creditRole"] = role;
    const std::string_view release = base::TrimSpace(c.releaseDate);
    // The release date is preferred and the first air date read only when it is blank. A year that
    // does not come out positive is left out.
    const int64_t year =
        enrich::parseTMDbYear(release.empty() ? base::TrimSpace(c.firstAirDate) : release);
    if (year > 0) rel.attrs["year"] = year;
    rel.artworkPaths = artFromPaths(c.posterPath, c.backdropPath);
    // Without a positive id there is no title page to point to, so the entry stays but carries no
    // identifier.
    if (c.id > 0) {
      rel.externalIds.push_back(
          siteID(series ? "tmdb.tv" : "tmdb.movie", c.id, series ? "/tv/" : "/movie/"));
    }
    // The title is moved last, after its copy into the attributes.
    rel.name = std::move(title);
    out.push_back(std::move(rel));
  };
  for (const auto& c : d.combinedCredits.crew) {
    // Tested before each credit, so the list stops at exactly the limit. Credits that add refuses
    // do not use up a place.
    if (out.size() >= kMaxPersonTitles) return out;
    // A credit can pass here by its department alone; if its job is blank, add still drops it for
    // want of a role.
    if (tmdbMusicCredit(c.job, c.department)) add(c, c.job);
  }
  for (const auto& c : d.combinedCredits.cast) {
    if (out.size() >= kMaxPersonTitles) return out;
    // add refuses a blank role, so a cast credit without a character name is kept as "performer".
    add(c, base::TrimSpace(c.character).empty() ? std::string_view("performer") : c.character);
  }
  return out;
}

// Searches by name, lets bestPersonMatch choose, then loads the person with credits, identifiers
// and images in one request. A failed request ends the lookup with its error; no acceptable
// candidate is a plain not found.
base::Result<enrich::Outcome> TMDbProvider::enrichPerson(const base::Context& ctx,
                                                         const enrich::Input& in) const {
  tmdbPersonSearchResponse found;
  if (auto err = getJSON(ctx, "/search/person", {{"query", std::string(base::TrimSpace(in.title))}},
                         found)) {
    return err;
  }
  const int64_t id = bestPersonMatch(found.results, in.title).id;
  // bestPersonMatch returns an empty record when no score is high enough, so no detail is
  // requested for id 0.
  if (id == 0) return enrich::NotFound();

  tmdbPersonDetail d;
  if (auto err = getJSON(ctx, "/person/" + std::to_string(id),
                         {{"append_to_response", "combined_credits,external_ids,images"}}, d)) {
    return err;
  }
  // The page address and the external identifier below are built from d.id, so an answer without
  // one takes the id it was requested by.
  if (d.id == 0) d.id = id;
  const std::string page = siteURL("/person/" + std::to_string(d.id));

  enrich::Result r;
  if (std::string bio(base::TrimSpace(d.biography)); !bio.empty()) {
    // Copied before bio is moved into the text block on the next statement.
    r.overview = bio;
    r.texts.push_back(
        enrich::TextBlock{"bio", std::move(bio), std::string(kTMDbSourceLabel), page, ""});
  }
  if (!d.birthday.empty()) r.attrs["born"] = d.birthday;
  if (!d.deathday.empty()) r.attrs["died"] = d.deathday;
  if (!d.placeOfBirth.empty()) r.attrs["birthPlace"] = d.placeOfBirth;
  // The main profile picture goes in first, ahead of the further ones from the images list.
  if (std::string photo = imageURL(d.profilePath); !photo.empty()) {
    r.artworkPaths.push_back(tmdbArt(core::kArtworkKindPhoto, std::move(photo), ""));
  }
  for (const auto& image : d.images.profiles) {
    if (std::string photo = imageURL(image.filePath); !photo.empty()) {
      r.artworkPaths.push_back(tmdbArt(core::kArtworkKindPhoto, std::move(photo), d.name));
    }
  }
  // The mode decides the relation types, so the same person gives different ones under "movies",
  // "tv" and "music".
  r.related = relatedFromPersonCredits(in.modeId, d);
  r.externalIds.push_back(siteID("tmdb.person", d.id, "/person/"));
  if (std::string imdb = wikimedia::imdbNameID(base::TrimSpace(d.externalIds.imdbId));
      !imdb.empty()) {
    r.externalIds.push_back(
        externalID("imdb", imdb, std::string(kIMDbSiteOrigin) + "/name/" + imdb));
  }
  return outcomeOf(std::move(r));
}

base::Result<enrich::Outcome> TMDbProvider::enrichCompany(const base::Context& ctx,
                                                          const enrich::Input& in) const {
  // A known TMDB company id makes the name search, and with it the risk of a wrong choice,
  // unnecessary.
  if (int64_t id = enrich::tmdbIDFromExternalIDs(in.externalIds, "company"); id > 0) {
    return enrichCompanyByID(ctx, id);
  }
  tmdbCompanySearchResponse found;
  if (auto err = getJSON(ctx, "/search/company",
                         {{"query", std::string(base::TrimSpace(in.title))}}, found)) {
    return err;
  }
  const int64_t id = bestCompanyMatch(found.results, in.title).id;
  if (id == 0) return enrich::NotFound();
  return enrichCompanyByID(ctx, id);
}

// Shared by the lookup by name and by identifier. A 404 is returned as the error it is;
// EnrichExact is the caller that turns it into not found.
base::Result<enrich::Outcome> TMDbProvider::enrichCompanyByID(const base::Context& ctx,
                                                              int64_t id) const {
  tmdbCompanyDetail d;
  if (auto err = getJSON(ctx, "/company/" + std::to_string(id), {}, d)) return err;
  if (d.id == 0) d.id = id;
  // Made after d.id is settled, since its address also serves as the source page of the overview
  // text.
  const core::ExternalID own = siteID("tmdb.company", d.id, "/company/");

  enrich::Result r;
  r.overview = std::string(base::TrimSpace(d.description));
  if (!r.overview.empty()) {
    r.texts.push_back(
        enrich::TextBlock{"overview", r.overview, std::string(kTMDbSourceLabel), own.url, ""});
  }
  if (!d.headquarters.empty()) r.attrs["headquarters"] = d.headquarters;
  if (!d.originCountry.empty()) r.attrs["countryCode"] = d.originCountry;
  // A homepage is kept only as a web address.
  if (!d.homepage.empty() && enrich::isWebURL(d.homepage)) {
    r.externalLinks.push_back(enrich::ExternalLink{"Official homepage", d.homepage, "official"});
  }
  r.artworkPaths = logoArt(d.logoPath, d.name);
  r.externalIds.push_back(own);
  return outcomeOf(std::move(r));
}

}  // namespace orvane::tmdb

/*
 * Checks the rules for web links: which addresses are accepted, what their canonical form is, and
 * which label, service and identifier come from a host or path. Most tests walk a table of input
 * and expected output, and SCOPED_TRACE names the row in a failure. The string helpers are tested
 * one by one first; NormalizeExternalLink, CleanExternalLinks and the JSON form follow. The tests
 * share no state and their rows are independent, so a new rule usually needs just a new row.
 */
#include "enrich/external_links.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::enrich {
namespace {

TEST(NormalizeExternalURLTest, CanonicalForms) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"HTTPS://Example.COM/Some/Path/#frag", "https://example.com/Some/Path"},
      {"  http://band.com/  ", "http://band.com"},
      {"http://band.com", "http://band.com"},
      {"http://band.com//", "http://band.com"},
      {"https://Band.com/?q=A#x", "https://band.com?q=A"},
      {"https://Band.COM:8443/A/B/?Q=1", "https://band.com:8443/A/B?Q=1"},
      {"https://de.wikipedia.org/wiki/Björk", "https://de.wikipedia.org/wiki/Bj%C3%B6rk"},
      {"https://example.com/a b", "https://example.com/a%20b"},
      // A path that begins with "//" stays as written.
      {"https://Example.com//a//", "https://example.com//a"},
      {"https://example.com//a?q=1#f", "https://example.com//a?q=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = NormalizeExternalURL(c.in);
    // A refused row ends the whole test here, because reading an empty optional below would be
    // undefined.
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
    // The canonical form is its own canonical form.
    EXPECT_EQ(NormalizeExternalURL(*got), got);
    // The de-duplication key of a canonical link is the link itself, so links that differ only in
    // spelling end up with one key.
    EXPECT_EQ(ExternalLinkKey(*got), *got);
  }
}

TEST(NormalizeExternalURLTest, RefusedAddresses) {
  for (const char* in :
       {"", "   ", "ftp://files.example.com/a", "mailto:band@example.com",
        "http://192.168.1.10/page", "http://8.8.8.8/", "http://[2001:db8::1]/", "http://localhost/",
        "https://intranet/", "//example.com/x", "example.com/x", "http:///nohost.com",
        "http://exa mple.com/", "http://bad%zz.com/", "javascript:alert(1)",
        // User information: a link that names one site and opens another.
        "https://www.imdb.com@evil.example/", "https://user:Pw@Band.COM:8443/A/B/?Q=1",
        "https://@band.com/", "http://user@band.com"}) {
    SCOPED_TRACE(in);
    EXPECT_FALSE(NormalizeExternalURL(in));
  }
}

TEST(LabelsTest, LabelFromDomain) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"https://theband.co.uk/tour", "Theband"},
      {"https://www.theband.com", "Theband"},
      {"https://www.www.com", "Www"},  // "www." goes once
      {"https://music.theband.org", "Theband"},
      {"https://band.com.au", "Band"},
      {"https://www.imdb.com/name/nm1", "IMDb"},
      {"https://soundcloud.com/x", "SoundCloud"},
      {"https://www.setlist.fm/a", "setlist.fm"},
      {"https://comics.org/issue/1", "Grand Comics Database"},
      {"https://podcasts.apple.com/x", "Apple Podcasts"},
      {"https://éditions.fr", "Éditions"},
      {"https://localhost", ""},
      {"https://www.com", ""},
      {"::not a url", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(LabelFromDomain(c.url), c.want);
  }
}

TEST(LabelsTest, ProviderFromURL) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"https://musicbrainz.org/artist/1", "musicbrainz"},
      {"https://beta.MusicBrainz.org/x", "musicbrainz"},
      {"https://www.discogs.com/artist/2", "discogs"},
      {"https://open.spotify.com/artist/3", "spotify"},
      {"https://music.apple.com/us/artist/4", "apple_music"},
      {"https://itunes.apple.com/us/artist/4", "apple_music"},
      {"https://podcasts.apple.com/x", "official"},
      {"https://band.bandcamp.com", "bandcamp"},
      {"https://www.imdb.com/name/nm5", "imdb"},
      {"https://vgmdb.net/artist/6", "vgmdb"},
      {"https://www.last.fm/music/x", "lastfm"},
      {"https://www.audioscrobbler.com/x", "lastfm"},
      {"https://soundcloud.com/x", "soundcloud"},
      {"https://www.deezer.com/artist/7", "deezer"},
      {"https://www.theaudiodb.com/artist/8", "theaudiodb"},
      {"https://en.wikipedia.org/wiki/X", "wikipedia"},
      {"https://www.wikidata.org/wiki/Q1", "wikidata"},
      {"https://www.youtube.com/c/x", "youtube"},
      {"https://youtu.be/abc", "youtube"},
      {"https://www.facebook.com/x", "facebook"},
      {"https://instagram.com/x", "instagram"},
      {"https://twitter.com/x", "twitter"},
      {"https://x.com/x", "twitter"},
      {"https://www.netflix.com/title/1", "official"},  // ends in "x.com", not under it
      {"https://notmusicbrainz.org/", "official"},
      {"https://theband.com", "official"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(providerFromURL(c.url), c.want);
  }
}

// The service argument decides, not the host: a Discogs URL with an empty service yields no
// identifier. "artist/a%20b" is decoded to "artist/a b", and "/wiki/Q123/" is reduced to "Q123"
// for wikidata. A Bandcamp page names its artist in the host and has an empty path, so there the
// whole URL becomes the value.
TEST(LabelsTest, ExternalIDFromURL) {
  struct Case {
    std::string service, url, wantKind, wantValue;
  } cases[] = {
      {"discogs", "https://www.discogs.com/artist/123-Some-Name", "discogs",
       "artist/123-Some-Name"},
      {"wikidata", "https://www.wikidata.org/wiki/Q123", "wikidata", "Q123"},
      {"wikidata", "https://www.wikidata.org/wiki/Q123/", "wikidata", "Q123"},
      {"bandcamp", "https://band.bandcamp.com", "bandcamp", "https://band.bandcamp.com"},
      {"bandcamp", "https://band.bandcamp.com/", "bandcamp", "https://band.bandcamp.com/"},
      {"spotify", "https://open.spotify.com/artist/a%20b", "spotify", "artist/a b"},
      {"official", "https://theband.example/about", "", ""},
      {"", "https://www.discogs.com/artist/1", "", ""},
      {"discogs", "", "", ""},
      {"discogs", "http://[bad", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service + " " + c.url);
    auto id = externalIDFromURL(c.service, c.url);
    EXPECT_EQ(id.provider, c.wantKind);
    EXPECT_EQ(id.externalId, c.wantValue);
    // The URL is handed back exactly as given, trailing slash included, and stays empty when no
    // identifier is made.
    EXPECT_EQ(id.url, c.wantKind.empty() ? "" : c.url);
  }
}

// The label of an unknown service equals that of "official", so this text alone can't tell whether
// a service was recognised.
TEST(LabelsTest, ExternalProviderLabel) {
  EXPECT_EQ(ExternalProviderLabel(" LastFM "), "Last.fm");
  EXPECT_EQ(ExternalProviderLabel("apple_music"), "Apple Music");
  EXPECT_EQ(ExternalProviderLabel("gcd"), "Grand Comics Database");
  EXPECT_EQ(ExternalProviderLabel("official"), "Official homepage");
  EXPECT_EQ(ExternalProviderLabel("unknown"), "Official homepage");
  EXPECT_EQ(ExternalProviderLabel(""), "Official homepage");
}

// Label and service are settled separately. With an empty label and service "myspace", the service
// has no label of its own, so "Official homepage" is replaced by "Theband" from the host, yet
// "myspace" is kept as the service. "OFFICIAL SITE" is recognised in any case, but "official
// homepage" in lower case counts as a label someone chose and stays. A service of "official" on a
// Discogs URL gives way to "discogs".
TEST(NormalizeExternalLinkTest, ServicesAndLabels) {
  struct Case {
    std::string label, url, service;
    ExternalLink want;
  } cases[] = {
      {"OFFICIAL SITE",
       "https://theband.co.uk",
       "official",
       {"Theband", "https://theband.co.uk", "official"}},
      {"OFFICIAL SITE",
       "https://www.theband.com/",
       "official",
       {"Theband", "https://www.theband.com", "official"}},
      {"",
       "https://www.imdb.com/title/tt1/",
       "IMDB ",
       {"IMDb", "https://www.imdb.com/title/tt1", "imdb"}},
      {"Official homepage",
       "https://theband.net",
       "official",
       {"Theband", "https://theband.net", "official"}},
      {"official homepage",
       "https://theband.net",
       "",
       {"official homepage", "https://theband.net", "official"}},
      {"", "https://theband.net", "external", {"Theband", "https://theband.net", "official"}},
      {"",
       "https://www.discogs.com/artist/1",
       "",
       {"Discogs", "https://www.discogs.com/artist/1", "discogs"}},
      {"Official",
       "https://www.discogs.com/artist/1",
       "official",
       {"Discogs", "https://www.discogs.com/artist/1", "discogs"}},
      {"  Fan page  ",
       "https://www.facebook.com/theband",
       "facebook",
       {"Fan page", "https://www.facebook.com/theband", "facebook"}},
      {"", "https://theband.net", "myspace", {"Theband", "https://theband.net", "myspace"}},
      {"", "https://localsite.co", "", {"Localsite", "https://localsite.co", "official"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label + " | " + c.url + " | " + c.service);
    auto got = NormalizeExternalLink(c.label, c.url, c.service);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }
  // A usable label and service do not rescue a link whose address is refused.
  EXPECT_FALSE(NormalizeExternalLink("Site", "ftp://theband.com", "official"));
}

TEST(CleanExternalLinksTest, DropsInvalidAndDuplicateLinksInOrder) {
  std::vector<ExternalLink> in = {
      {"Home", "HTTPS://TheBand.COM/Tour/#dates", "official"},
      {"Mail", "mailto:band@theband.com", ""},
      {"Dup", "https://theband.com/Tour", ""},
      {"Root", "https://theband.com/", ""},
      {"Root again", "https://theband.com", ""},
      {"IP", "http://10.0.0.1/", ""},
      {"No dot", "http://nas/", ""},
      {"IMDb", "https://www.imdb.com@evil.example/title/tt0111161", "imdb"},
      {"", "https://www.discogs.com/artist/1", ""},
      {"Other case path", "https://theband.com/tour", ""},
  };
  // Of ten links four are refused and two are duplicates, which leaves these four in input order.
  std::vector<ExternalLink> want = {
      {"Home", "https://theband.com/Tour", "official"},
      {"Root", "https://theband.com", "official"},
      {"Discogs", "https://www.discogs.com/artist/1", "discogs"},
      {"Other case path", "https://theband.com/tour", "official"},
  };
  // The cap lies above the number of inputs, so nothing here is lost to it.
  EXPECT_EQ(CleanExternalLinks(in, 16), want);
  EXPECT_TRUE(CleanExternalLinks({}, 16).empty());
  EXPECT_TRUE(CleanExternalLinks({{"x", "ftp://a.com", ""}}, 16).empty());
}

TEST(CleanExternalLinksTest, Cap) {
  std::vector<ExternalLink> in;
  // A refused link comes first to show that it takes no place under the cap: with cap 16 the
  // result is still "Link 0" to "Link 15".
  in.push_back({"bad", "ftp://first.example.com", ""});
  for (int i = 0; i < 30; i++) {
    // Every link gets its own host, so none is dropped as a duplicate and exactly 30 are
    // acceptable.
    in.push_back({"Link " + std::to_string(i), "https://site" + std::to_string(i) + ".com", ""});
  }
  struct Case {
    int cap;
    std::size_t want;
  } cases[] = {{16, 16}, {0, 30}, {-1, 30}, {24, 24}, {40, 30}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cap);
    auto got = CleanExternalLinks(in, c.cap);
    ASSERT_EQ(got.size(), c.want);
    for (std::size_t i = 0; i < got.size(); i++) {
      // The labels prove that the cap cuts from the end and keeps the order.
      EXPECT_EQ(got[i].label, "Link " + std::to_string(i));
    }
  }
}

// The comparison is on exact text, so the order of the keys is part of what is checked, as is
// leaving "provider" out instead of writing it as an empty string.
TEST(ExternalLinkTest, JSONLeavesAnEmptyProviderOut) {
  EXPECT_EQ(base::ToJSON(ExternalLink{"A", "https://a.com", "official"}),
            R"({"label":"A","url":"https://a.com","provider":"official"})");
  EXPECT_EQ(base::ToJSON(ExternalLink{"A", "https://a.com", ""}),
            R"({"label":"A","url":"https://a.com"})");
}

}  // namespace
}  // namespace orvane::enrich

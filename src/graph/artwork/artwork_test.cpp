// Artwork rows: link identity, perceptual distance, source priority, the
// better candidate, AddArtwork's matching and replacement, the measured
// values, the collapse of near duplicates, and the client form of the uri.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/sqlite/sqlite.h"
#include "core/catalog.h"
#include "graph/artwork/artwork_records.h"
#include "graph/artwork/artworks.h"
#include "graph/browse_index_test_fixture.h"
#include "graph/store.h"

namespace orvane::graph {
namespace {

// Builds a candidate as a caller would hand it in, without an id. It belongs to "e1", which
// ArtworkStoreTest creates before each test. Hash, size and the materialised flag keep their
// defaults, which the store tests read back as NULL, NULL, NULL and 0.
core::Artwork art(const std::string& uri, const std::string& source = "",
                  const std::string& sourceUri = "") {
  core::Artwork a;
  a.entityId = "e1";
  a.kind = "cover";
  a.uri = uri;
  a.source = source;
  a.sourceUri = sourceUri;
  return a;
}

// With no source URI given, the digest is that of the uri itself, so tests can compute the
// identity_hash a stored row should carry.
std::string identityOf(const std::string& uri) { return artworkIdentity(art(uri)); }

TEST(ArtworkIdentityTest, LinksThatNameOnePicture) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"https://Img.Example.com/A.jpg", "https://img.example.com/a.jpg", true},
      {"HTTPS://img.example.com/a.jpg", "https://img.example.com/a.jpg", true},
      {"https://img.example.com/a.jpg#top", "https://img.example.com/a.jpg", true},
      {"https://img.example.com/a.jpg?t=1&cb=2&key=k&cache=c&token=x&apikey=a&api_key=b"
       "&expires=9&signature=s",
       "https://img.example.com/a.jpg", true},
      {"https://img.example.com/a.jpg?size=500&token=abc&Signature=1",
       "https://img.example.com/a.jpg?size=500&token=def", true},
      {"https://img.example.com/a.jpg? key =v&t", "https://img.example.com/a.jpg", true},
      {"http://img.example.com/a.jpg?size=500#x?token=1", "http://img.example.com/a.jpg?size=500",
       true},
      {"  https://img.example.com/a.jpg  ", "https://img.example.com/a.jpg", true},
      {"https://img.example.com/a.jpg?size=500", "https://img.example.com/a.jpg?size=600", false},
      {"https://img.example.com/a.jpg?a=1&b=2", "https://img.example.com/a.jpg?b=2&a=1", false},
      {"https://img.example.com/a.jpg?tok=1", "https://img.example.com/a.jpg", false},
      {"https://img.example.com/a.jpg", "http://img.example.com/a.jpg", false},
      {"file:///music/a.jpg", "/music/a.jpg", true},
      {"file:///Music/A.JPG", "/music/a.jpg", true},
      {"FILE:///music/a.jpg", "/music/a.jpg", false},
      {"FILE:///music/a.jpg", "file:///music/a.jpg", false},
      {"/music/a.jpg?t=1", "/music/a.jpg", false},  // only web links lose parameters
      {"/music/a.jpg#x", "/music/a.jpg", false},
  };
  for (const auto& c : cases) {
    // The cases share one expectation, so the trace names the pair that failed. EXPECT rather than
    // ASSERT lets the later rows still run.
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(identityOf(c.a) == identityOf(c.b), c.same);
  }
}

// Pins the digests themselves, because rows keep them in identity_hash: if the normalisation
// changed, stored rows would stop matching new candidates for the same link. In the first case the
// text is lowercased, "#frag" is cut, "t=9" is dropped and "size=500" stays, which leaves the text
// named below.
TEST(ArtworkIdentityTest, DigestOfTheNormalisedLocator) {
  // SHA-256 of "https://img.example.com/a.jpg?size=500".
  EXPECT_EQ(identityOf("HTTPS://IMG.example.com/a.jpg?size=500&t=9#frag"),
            "77ffb624b62ef032357eb865f36227fece59955b25fb0fccd4a5b4854a496b46");
  // SHA-256 of "/music/a.jpg".
  EXPECT_EQ(identityOf("file:///music/a.jpg"),
            "b808e773405483a165bdcc4107c1b3f8bdcd73ca485807b8739cec70d0d537e0");
  // The source URI wins over the URI; a blank one falls back to the URI.
  EXPECT_EQ(artworkIdentity(art("https://cdn.example/x.jpg", "", "/music/a.jpg")),
            identityOf("/music/a.jpg"));
  EXPECT_EQ(artworkIdentity(art("/music/a.jpg", "", " \t")), identityOf("/music/a.jpg"));
  EXPECT_EQ(artworkIdentity(art(" ", "", "")), "");
}

// The distance is the number of differing bits between two hexadecimal numbers of at most 64 bits.
// The last byte e0 is 11100000, so it differs from ff in 5 bits; c0 is 11000000 and differs in 6.
// Outer blanks and letter case do not matter, but an inner blank, a sign or a "0x" prefix makes
// the text unreadable.
TEST(ArtworkHashDistanceTest, FiveBitsAreNearSixAreNot) {
  struct Case {
    std::string a, b;
    // nullopt means that at least one hash could not be read, which is not the same as distance 0:
    // two equal but unreadable texts have no distance and so are not near.
    std::optional<int> want;
  };
  const std::vector<Case> cases = {
      {"ffffffffffffffff", "ffffffffffffffff", 0},
      {"ffffffffffffffff", "ffffffffffffffe0", 5},
      {"ffffffffffffffff", "ffffffffffffffc0", 6},
      {"0000000000000000", "8000000000000001", 2},
      {" FFFFFFFFFFFFFFFF ", "ffffffffffffffff", 0},
      {"1f", "0000000000000000", 5},  // short hexadecimal is still a number
      {"0000ffffffffffffffff", "ffffffffffffffff", 0},
      {"ffffffffffffffff0", "ffffffffffffffff", std::nullopt},  // more than 64 bits
      {"zzzzzzzzzzzzzzzz", "zzzzzzzzzzzzzzzz", std::nullopt},
      {"0x00000000000000", "0", std::nullopt},
      {"-1", "1", std::nullopt},
      {"", "", std::nullopt},
      {"ffff ffffffffffff", "ffffffffffffffff", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(artworkHashDistance(c.a, c.b), c.want);
    // The test for a value comes first, so the dereference is skipped for nullopt and the expected
    // answer is then false.
    EXPECT_EQ(artworkHashesNear(c.a, c.b), c.want && *c.want <= 5);
  }
}

// The source word is trimmed, compared without case and tried before the link, so "plex" gives 80
// even with a fanart link. A link that matches nothing gets 20, which still ranks above a
// Wikimedia link (10) and a "thumb" link (5).
TEST(ArtworkSourcePriorityTest, BySourceWordThenLink) {
  struct Case {
    std::string source, uri, sourceUri;
    int want;
  };
  const std::vector<Case> cases = {
      {"User", "https://fanart.tv/a.jpg", "", 100},
      {"owner-manual", "", "", 100},
      {" sidecar-primary ", "/m/folder.jpg", "", 95},
      {"sidecar", "/m/cover.jpg", "", 90},
      {"local", "", "", 90},
      {"embedded", "", "", 90},
      {"NFO", "", "", 90},
      {"localfile", "", "", 20},  // "local" only as the whole word
      {"plex", "https://fanart.tv/a.jpg", "", 80},
      {"", "https://assets.fanart.tv/a.jpg", "", 60},
      {"enrich", "https://r2.theaudiodb.com/a.jpg", "", 55},
      {"", "https://e-cdns-images.dzcdn.net/a.jpg", "", 50},
      {"deezer", "https://cdn.example/a.jpg", "", 50},
      {"", "https://lastfm.freetls.fastly.net/a.jpg", "", 45},
      {"", "https://i.discogs.com/a.jpg", "", 40},
      {"", "https://coverartarchive.org/release/x/front", "", 35},
      {"", "https://upload.wikimedia.org/a.jpg", "", 10},
      {"", "https://cdn.example/thumb/a.jpg", "", 5},
      {"", "https://cdn.example/a.jpg", "", 20},
      // The source URI is the locator when it is not blank.
      {"", "https://i.discogs.com/a.jpg", "https://coverartarchive.org/x", 35},
      {"", "https://i.discogs.com/a.jpg", "  ", 40},
      // Earlier rows win: "fanart" before "thumb".
      {"", "https://fanart.tv/thumb/a.jpg", "", 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " " + c.uri + " " + c.sourceUri);
    // Case lists the source first while art() takes the uri first, so the arguments are reordered
    // here. All three are strings, and the compiler would not notice a swap.
    EXPECT_EQ(artworkSourcePriority(art(c.uri, c.source, c.sourceUri)), c.want);
  }
}

// The rules run in order and the first one that tells the two apart decides: materialised state,
// source priority, area, then the kind that sorts first. The area case compares 600 x 600 = 360000
// with 500 x 700 = 350000. A full tie answers false, so adding the same picture again does not
// replace the row.
TEST(ArtworkBetterTest, FirstDecidingRule) {
  // The uri is the same for both sides, so a difference in priority can come only from the source
  // word. An empty word leaves this link at 20, below "sidecar" (90) and "plex" (80).
  auto make = [](bool materialized, const std::string& source, int64_t w, int64_t h,
                 const std::string& kind) {
    core::Artwork a = art("https://cdn.example/a.jpg", source);
    a.materialized = materialized;
    a.width = w;
    a.height = h;
    a.kind = kind;
    return a;
  };
  struct Case {
    std::string name;
    core::Artwork candidate, existing;
    bool want;
  };
  const std::vector<Case> cases = {
      {"materialised beats unmaterialised", make(true, "", 0, 0, "cover"),
       make(false, "manual", 3000, 3000, "cover"), true},
      {"unmaterialised never beats materialised", make(false, "manual", 3000, 3000, "a"),
       make(true, "", 0, 0, "z"), false},
      {"higher priority", make(false, "sidecar", 10, 10, "cover"),
       make(false, "", 1000, 1000, "cover"), true},
      {"lower priority", make(false, "", 1000, 1000, "cover"), make(false, "plex", 10, 10, "cover"),
       false},
      {"larger area", make(false, "", 600, 600, "cover"), make(false, "", 500, 700, "cover"), true},
      {"missing dimension counts as zero", make(false, "", 0, 5000, "cover"),
       make(false, "", 1, 1, "cover"), false},
      {"kind sorting first", make(false, "", 0, 0, "backdrop"), make(false, "", 0, 0, "cover"),
       true},
      {"equal kinds keep the existing row", make(false, "", 0, 0, "cover"),
       make(false, "", 0, 0, "cover"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(artworkBetter(c.candidate, c.existing), c.want);
  }
}

// A parameter name is compared whole, without case and after percent decoding, so "API%5FKEY"
// counts as api_key, yet the output keeps the name as it was written. A name without "=" has no
// value to hide, and a "?" after "#" belongs to the fragment and starts no query.
TEST(RedactArtworkURITest, HidesCredentialValues) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"https://img.example/a.jpg?size=500&api_key=s3cret",
       "https://img.example/a.jpg?size=500&api_key=REDACTED"},
      {"https://img.example/a.jpg?key=1&token=2&apikey=3&signature=4",
       "https://img.example/a.jpg?key=REDACTED&token=REDACTED&apikey=REDACTED&"
       "signature=REDACTED"},
      {"https://img.example/a.jpg?Token=x&API%5FKEY=y#frag",
       "https://img.example/a.jpg?Token=REDACTED&API%5FKEY=REDACTED#frag"},
      // Cache parameters are not secrets and stay.
      {"https://img.example/a.jpg?t=1&cb=2&expires=3&tokens=4",
       "https://img.example/a.jpg?t=1&cb=2&expires=3&tokens=4"},
      {"https://img.example/a.jpg?key", "https://img.example/a.jpg?key"},
      {"https://img.example/a.jpg#x?token=1", "https://img.example/a.jpg#x?token=1"},
      {"https://img.example/a.jpg", "https://img.example/a.jpg"},
      {"/music/a?token=1.jpg", "/music/a?token=1.jpg"},  // a path, not a link
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(redactArtworkURI(c.in), c.want);
  }
}

// The secret is in both the uri and the source URI, so hiding it in the "uri" field alone would
// not be enough to pass.
TEST(RedactArtworkURITest, ClientJSONCarriesTheRedactedURI) {
  core::Artwork a = art("https://img.example/a.jpg?token=s3cret", "fanart",
                        "https://img.example/a.jpg?token=s3cret");
  a.id = "a1";
  base::JsonWriter w;
  WriteJSONForClient(w, a);
  // The search is for literal text, so it also relies on the writer leaving "/" unescaped and
  // putting no space after the colon.
  EXPECT_NE(w.str().find(R"("uri":"https://img.example/a.jpg?token=REDACTED")"), std::string::npos)
      << w.str();
  // Searches the whole output, which covers each field that might repeat the link.
  EXPECT_EQ(w.str().find("s3cret"), std::string::npos) << w.str();
}

// Runs the artwork facet against a real store and reads the tables back with SQL, so the tests
// check what was stored as well as what a call returned.
class ArtworkStoreTest : public BrowseIndexFixture {
 protected:
  void SetUp() override {
    BrowseIndexFixture::SetUp();
    entity("e1", "music.album", "Album");
    entity("e2", "music.album", "Other");
  }

  // ASSERT in a helper leaves only the helper: after a failed add the test goes on, and later
  // checks may fail as a consequence.
  void add(const core::Artwork& a) {
    base::Error err = store().artworks().AddArtwork(a);
    ASSERT_FALSE(err) << err.message();
  }

  // kind|uri|source|phash|width|height|materialized of the entity's rows.
  std::vector<std::string> artRows(const std::string& entity = "e1") {
    // COALESCE turns a NULL column into the word NULL, so it can be told from an empty text.
    // Ordering by uri keeps the result independent of insertion order and of the generated ids.
    return rows(
        "SELECT kind,uri,source,COALESCE(perceptual_hash,'NULL'),COALESCE(width,'NULL'),"
        "COALESCE(height,'NULL'),materialized FROM artwork WHERE entity_id=? ORDER BY uri",
        {entity});
  }

  std::string artID(const std::string& uri) {
    return one("SELECT id FROM artwork WHERE uri=?", {uri});
  }
  // Gives "<no row>" when the picture has no job, which differs from each real status.
  std::string jobStatus(const std::string& artworkId) {
    return one("SELECT status FROM artwork_materialize_queue WHERE artwork_id=?", {artworkId});
  }

  static core::Artwork hashed(const std::string& uri, const std::string& phash,
                              const std::string& source = "", const std::string& kind = "cover") {
    core::Artwork a = art(uri, source);
    a.perceptualHash = phash;
    a.kind = kind;
    return a;
  }
};

// Follows each field from the candidate to its column. A blank source URI is stored as the uri,
// the hash is trimmed and lowercased, and a width of 0 and a blank caption become NULL.
TEST_F(ArtworkStoreTest, StoresTheStoredForms) {
  core::Artwork a = art("/m/cover.jpg", "sidecar", "  ");
  a.perceptualHash = "  ABCDEF0123456789 ";
  a.width = 0;
  a.height = 600;
  a.caption = "  ";
  a.author = "Someone";
  add(a);
  EXPECT_EQ(one("SELECT source_uri,identity_hash,perceptual_hash,COALESCE(width,'NULL'),height,"
                "has_transparency,materialized,COALESCE(caption,'NULL'),author,"
                "COALESCE(date,'NULL') FROM artwork"),
            "/m/cover.jpg|" + identityOf("/m/cover.jpg") +
                "|abcdef0123456789|NULL|600|0|0|NULL|Someone|NULL");
  // A local picture that is not materialised waits for materialisation.
  EXPECT_EQ(jobStatus(artID("/m/cover.jpg")), "pending");

  // This picture is added as already materialised, so there is nothing left to fetch and no job
  // may appear for it.
  core::Artwork done = art("https://cdn.example/b.jpg", "embedded");
  done.materialized = true;
  add(done);
  EXPECT_EQ(jobStatus(artID("https://cdn.example/b.jpg")), "<no row>");

  core::Artwork orphan = art("/m/y.jpg");
  orphan.entityId = " ";
  // A blank entity id is ignored without an error, so the return value alone cannot show that
  // nothing was stored. The count below does.
  EXPECT_FALSE(store().artworks().AddArtwork(orphan));
  EXPECT_EQ(one("SELECT COUNT(*) FROM artwork WHERE uri='/m/y.jpg'"), "0");
}

TEST_F(ArtworkStoreTest, OneRowPerLinkIdentityAndTheBetterCandidateWins) {
  add(art("https://img.example/a.jpg?token=1", ""));
  // Dropping the token, lowercasing the host and cutting "#f" gives both links one identity. The
  // row takes the candidate's uri exactly as written, not its normalised form.
  add(art("https://IMG.example/a.jpg?token=2#f", "fanart"));  // higher priority replaces
  EXPECT_EQ(artRows(), std::vector<std::string>{
                           "cover|https://IMG.example/a.jpg?token=2#f|fanart|NULL|NULL|NULL|0"});

  // Lower priority and the same materialised state: the row stays as it was
  // but its queue job is brought back in line.
  const std::string id = one("SELECT id FROM artwork");
  // A failed job with used attempts and an error text makes the reset visible in three columns at
  // once.
  exec(
      "INSERT INTO artwork_materialize_queue(id,artwork_id,status,attempts,last_error,"
      "created_at,updated_at) VALUES(?,?,'failed',3,'boom','x','x')",
      {id, id});
  // Gives the row a local source while its uri stays a web link, so the queue rules apply to it.
  // identity_hash has to change along with source_uri, or the next add would not find this row.
  exec("UPDATE artwork SET source_uri='/m/local.jpg', identity_hash=? WHERE id=?",
       {identityOf("/m/local.jpg"), id});
  add(art("file:///m/local.jpg", ""));
  EXPECT_EQ(artRows(), std::vector<std::string>{
                           "cover|https://IMG.example/a.jpg?token=2#f|fanart|NULL|NULL|NULL|0"});
  EXPECT_EQ(rows("SELECT status,attempts,COALESCE(last_error,'NULL') FROM "
                 "artwork_materialize_queue"),
            std::vector<std::string>{"pending|0|NULL"});
}

TEST_F(ArtworkStoreTest, ReplacementKeepsStoredValuesTheCandidateLacks) {
  core::Artwork first = art("https://cdn.example/a.jpg", "", "");
  first.width = 500;
  first.height = 500;
  first.caption = "Front";
  first.perceptualHash = "00000000000000ff";
  first.hasTransparency = true;
  add(first);
  // "cb" is dropped from the identity, so this finds the first row, and "sidecar" (90) beats the
  // bare link (20). The candidate has no size, hash or caption of its own.
  core::Artwork better = art("https://cdn.example/a.jpg?cb=2", "sidecar");
  // A match by link identity does not look at the kind, so the cover row becomes a poster.
  better.kind = "poster";
  add(better);
  // Size, caption and hash survive because an empty value in the candidate counts as not known.
  // Transparency is a plain flag that cannot say so, and the candidate's false overwrites the
  // stored true.
  EXPECT_EQ(one("SELECT kind,uri,source,width,height,caption,perceptual_hash,has_transparency "
                "FROM artwork"),
            "poster|https://cdn.example/a.jpg?cb=2|sidecar|500|500|Front|00000000000000ff|0");
}

TEST_F(ArtworkStoreTest, MaterialisedRowIsNeverReplacedByAnUnmaterialisedOne) {
  core::Artwork stored = art("https://cdn.example/a.jpg", "");
  stored.materialized = true;
  add(stored);
  // Better by source word and by size, yet it loses because the materialised state is compared
  // first.
  core::Artwork big = art("https://cdn.example/a.jpg?t=5", "manual");
  big.width = big.height = 4000;
  add(big);
  EXPECT_EQ(artRows(),
            std::vector<std::string>{"cover|https://cdn.example/a.jpg||NULL|NULL|NULL|1"});

  // A materialised candidate that is larger does replace it.
  core::Artwork ready = art("https://cdn.example/a.jpg?t=6", "");
  // Both sides are now materialised and of equal priority, so the area decides: 10 x 10 = 100
  // against an unknown size that counts as 0.
  ready.materialized = true;
  ready.width = ready.height = 10;
  add(ready);
  EXPECT_EQ(one("SELECT uri,width,materialized FROM artwork"),
            "https://cdn.example/a.jpg?t=6|10|1");

  // Even a forced replacement keeps the row materialised.
  ASSERT_FALSE(replaceArtworkCandidate(ctx(), db(), one("SELECT id FROM artwork"),
                                       identityOf("https://cdn.example/a.jpg"),
                                       art("https://cdn.example/a.jpg?t=7", "user")));
  // replaceArtworkCandidate writes without asking which picture is better. The uri and source come
  // from the candidate, while the width of 10 and the materialised flag are carried over from the
  // row.
  EXPECT_EQ(one("SELECT uri,source,width,materialized FROM artwork"),
            "https://cdn.example/a.jpg?t=7|user|10|1");
}

// Each link has its own host, so no identities match and the hash alone decides whether two
// pictures share a row.
TEST_F(ArtworkStoreTest, NearHashesOfOneKindShareARow) {
  add(hashed("https://a.example/1.jpg", "ffffffffffffffff"));
  add(hashed("https://b.example/2.jpg", "ffffffffffffffe0", "fanart"));  // 5 bits: merges
  EXPECT_EQ(artRows(), std::vector<std::string>{
                           "cover|https://b.example/2.jpg|fanart|ffffffffffffffe0|NULL|NULL|0"});

  // The byte 1c differs from e0 in 6 bits but from the first picture's ff in only 5. A new row
  // therefore shows that the comparison uses the hash the row holds now, not the one it replaced.
  add(hashed("https://c.example/3.jpg", "ffffffffffffff1c"));  // 6 bits from the row: new row
  add(hashed("https://d.example/4.jpg", "ffffffffffffffe0", "", "backdrop"));  // other kind
  // The two texts are equal but not hexadecimal, so they have no distance and each picture gets
  // its own row.
  add(hashed("https://e.example/5.jpg", "not-hexadecimal!"));
  add(hashed("https://f.example/6.jpg", "not-hexadecimal!"));
  // The five are the merged row, the 6-bit neighbour, the backdrop and the two with unreadable
  // hashes.
  EXPECT_EQ(one("SELECT COUNT(*) FROM artwork WHERE entity_id='e1'"), "5");

  // Near pictures of another entity do not count.
  core::Artwork other = hashed("https://g.example/7.jpg", "ffffffffffffffff");
  other.entityId = "e2";
  add(other);
  EXPECT_EQ(one("SELECT COUNT(*) FROM artwork WHERE entity_id='e2'"), "1");
}

// The source URIs differ and win over the uri, so the identities differ and no stored row is
// matched. The second add then tries a new row whose kind and uri are already taken, and it is
// dropped.
TEST_F(ArtworkStoreTest, SameKindAndURIIsDroppedWithoutError) {
  add(art("https://cdn.example/a.jpg", "", "https://origin.example/1.jpg"));
  add(art("https://cdn.example/a.jpg", "", "https://origin.example/2.jpg"));
  EXPECT_EQ(one("SELECT COUNT(*) FROM artwork"), "1");
  // Both pictures are remote, and the queue holds jobs for local ones.
  EXPECT_EQ(one("SELECT COUNT(*) FROM artwork_materialize_queue"), "0");
}

TEST_F(ArtworkStoreTest, ReplacementOntoAnotherRowsKindAndURIFails) {
  add(art("https://cdn.example/one.jpg"));
  add(art("https://cdn.example/two.jpg"));
  // The same identity as "one", but the kind and uri of "two".
  base::Error err = store().artworks().AddArtwork(
      art("https://cdn.example/two.jpg", "manual", "https://cdn.example/one.jpg"));
  // Unlike a new row, which is dropped quietly on such a clash, a replacement passes the database
  // error on to the caller.
  EXPECT_TRUE(base::sqlite::IsUniqueConstraint(err)) << err.message();
  // The source is still empty instead of "manual", so the failed replacement left the matched row
  // as it was.
  EXPECT_EQ(one("SELECT source FROM artwork WHERE uri='https://cdn.example/one.jpg'"), "");
}

TEST_F(ArtworkStoreTest, RefreshesTheBrowseRowItself) {
  // Without the index triggers only the store's own refresh can show it.
  for (const char* t : {"trg_hydrate_index_artwork_ai", "trg_hydrate_index_artwork_au",
                        "trg_hydrate_index_artwork_ad"}) {
    // A trigger name is an identifier and cannot be bound as a parameter, so it is joined into the
    // statement.
    exec(std::string("DROP TRIGGER IF EXISTS ") + t);
  }
  entity("artist", "music.artist", "Artist");
  musicAlbum("album", "artist", {"track"});  // browsable: it has a live file
  // Fixes the starting value, so the 1 at the end can come only from the add in between.
  ASSERT_EQ(one("SELECT has_art FROM hydrate_index WHERE id='album'"), "0");
  core::Artwork cover = art("https://cdn.example/a.jpg");
  cover.entityId = "album";
  add(cover);
  EXPECT_EQ(one("SELECT has_art FROM hydrate_index WHERE id='album'"), "1");
}

TEST_F(ArtworkStoreTest, UnmaterialisingLeavesTheBrowseIndexAlone) {
  entity("artist", "music.artist", "Artist");
  musicAlbum("album", "artist", {"track"});
  // A local file from a sidecar, so clearing its materialised flag must put a job back in the
  // queue.
  core::Artwork cover = art("file:///m/album/cover.jpg", "sidecar");
  cover.entityId = "album";
  cover.materialized = true;
  add(cover);
  const std::string id = one("SELECT id FROM artwork WHERE entity_id='album'");
  ASSERT_EQ(one("SELECT materialized FROM artwork WHERE id=?", {id}), "1");
  // A browse row the artwork triggers would rewrite if they ran.
  exec("UPDATE hydrate_index SET title='stale' WHERE id='album'");

  auto n = store().artworks().MarkArtworkUnmaterialized(ctx(), {id});
  ASSERT_TRUE(n) << n.error().message();
  // Counts the rows that were materialised before the call, not the ids passed in.
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(one("SELECT materialized FROM artwork WHERE id=?", {id}), "0");
  EXPECT_EQ(one("SELECT status FROM artwork_materialize_queue WHERE artwork_id=?", {id}),
            "pending");
  // The planted title is still there, so neither a trigger nor a direct refresh rewrote the browse
  // row.
  EXPECT_EQ(one("SELECT title FROM hydrate_index WHERE id='album'"), "stale");
  // The triggers are held for that write only.
  EXPECT_EQ(one("SELECT COUNT(*) FROM meta WHERE key='hydrate_index_triggers_suspended'"), "0");
  // An ordinary artwork write must reach the browse row again and replace the planted title. This
  // call also refreshes that row itself, so the meta check above is what speaks for the triggers.
  ASSERT_FALSE(store().artworks().UpdateArtworkComputed(ctx(), id, "0000000000000001", 10, 10,
                                                         false));
  EXPECT_EQ(one("SELECT title FROM hydrate_index WHERE id='album'"), "album");
}

TEST_F(ArtworkStoreTest, UpdateArtworkComputed) {
  core::Artwork a = art("https://cdn.example/a.jpg");
  a.width = 100;
  a.height = 100;
  a.perceptualHash = "0000000000000001";
  add(a);
  const std::string id = one("SELECT id FROM artwork");

  // A blank hash means that nothing was measured, so the size and transparency passed with it are
  // ignored too.
  ASSERT_FALSE(store().artworks().UpdateArtworkComputed(ctx(), id, "  ", 900, 900, true));
  EXPECT_EQ(artRows(), std::vector<std::string>{
                           "cover|https://cdn.example/a.jpg||0000000000000001|100|100|0"});
  EXPECT_FALSE(store().artworks().UpdateArtworkComputed(ctx(), "missing", "abc", 1, 1, false));

  // The id and the hash are trimmed and the hash is lowercased. Sizes of 0 and -3 clear the stored
  // 100 x 100, whereas a replacement through AddArtwork would keep a stored size the candidate
  // lacks.
  ASSERT_FALSE(store().artworks().UpdateArtworkComputed(ctx(), " " + id + " ", " ABCDEF0000000000 ",
                                                        0, -3, true));
  EXPECT_EQ(one("SELECT perceptual_hash,COALESCE(width,'NULL'),COALESCE(height,'NULL'),"
                "has_transparency FROM artwork"),
            "abcdef0000000000|NULL|NULL|1");
}

TEST_F(ArtworkStoreTest, CollapseKeepsTheBestOfEachNearGroupOfOneKind) {
  // Written directly: the rows were stored apart, their hashes measured later.
  auto row = [&](const std::string& id, const std::string& kind, const std::string& uri,
                 const std::string& source, const char* phash) {
    // AddArtwork would have merged a1 and a2 on arrival. A null phash is bound as SQL NULL, which
    // is how a row without a measured hash looks.
    exec(
        "INSERT INTO artwork(id,entity_id,kind,uri,source,source_uri,identity_hash,"
        "perceptual_hash) VALUES(?,'e1',?,?,?,?,?,?)",
        {id, kind, uri, source, uri, identityOf(uri),
         phash ? base::sqlite::Arg(phash) : base::sqlite::Arg()});
  };
  row("a1", "cover", "https://x.example/1.jpg", "", "ffffffffffffffff");
  // Wins because its link contains "fanart" (60 against 20). It is also the link between the
  // others: a1 and a3 differ in 6 bits and are not near each other, but both are near a2.
  row("a2", "cover", "https://fanart.example/2.jpg", "", "ffffffffffffffe0");  // best, 5 bits
  row("a3", "cover", "https://x.example/3.jpg", "", "ffffffffffffffc0");       // 1 bit from a2
  row("a4", "cover", "https://x.example/4.jpg", "", nullptr);
  // Has the same hash as a1 but another kind, so it must not join the group.
  row("a5", "backdrop", "https://x.example/5.jpg", "", "ffffffffffffffff");
  row("a6", "cover", "https://x.example/6.jpg", "", "0000000000000000");
  // The 'old' time marks selections that have not been rewritten. The e2 row points at a picture
  // of e1, which shows that selections are moved by artwork id and not by entity.
  exec(
      "INSERT INTO artwork_selections(entity_id,slot,artwork_id,source,updated_at) VALUES"
      "('e1','primary','a1','user','old'),('e1','thumb','a3','auto','old'),"
      "('e2','primary','a1','user','old'),('e1','backdrop','a5','auto','old')");

  ASSERT_FALSE(store().artworks().CollapseArtworkDuplicates(ctx(), "e1"));
  EXPECT_EQ(rows("SELECT id FROM artwork WHERE entity_id='e1' ORDER BY id"),
            (std::vector<std::string>{"a2", "a4", "a5", "a6"}));
  // The last column is 1 for a moved selection and 0 for an untouched one. A move keeps the
  // recorded source, so a user's choice remains the user's.
  EXPECT_EQ(rows("SELECT entity_id,slot,artwork_id,source,updated_at<>'old' "
                 "FROM artwork_selections ORDER BY entity_id,slot"),
            (std::vector<std::string>{"e1|backdrop|a5|auto|0", "e1|primary|a2|user|1",
                                      "e1|thumb|a2|auto|1", "e2|primary|a2|user|1"}));

  // Nothing near is left: a second pass changes nothing.
  ASSERT_FALSE(store().artworks().CollapseArtworkDuplicates(ctx(), "e1"));
  EXPECT_EQ(one("SELECT COUNT(*) FROM artwork"), "4");
  // The one selection still marked 'old' is the backdrop's, whose picture was not removed.
  EXPECT_EQ(one("SELECT COUNT(*) FROM artwork_selections WHERE updated_at='old'"), "1");
  EXPECT_FALSE(store().artworks().CollapseArtworkDuplicates(ctx(), " "));
}

TEST_F(ArtworkStoreTest, StoredURIStaysWhileClientsSeeItRedacted) {
  add(art("https://img.example/a.jpg?api_key=s3cret"));
  EXPECT_EQ(one("SELECT uri FROM artwork"), "https://img.example/a.jpg?api_key=s3cret");
  core::Artwork read;
  // The alias passed to artworkRowColumns must be the one in the FROM clause, and scanArtworkRow
  // reads the columns that this helper lists.
  base::Error err = db().QueryRow(ctx(), "SELECT " + artworkRowColumns("a") + " FROM artwork a", {},
                                  [&](const base::sqlite::Row& r) {
                                    read = scanArtworkRow(r);
                                    return base::Error();
                                  });
  ASSERT_FALSE(err) << err.message();
  // Reading a row does not redact it. Code that sends a record to a client has to go through
  // redactArtworkURI or WriteJSONForClient.
  EXPECT_EQ(read.uri, "https://img.example/a.jpg?api_key=s3cret");
  // The candidate had no source URI, so the column was filled from the uri and holds the key as
  // well.
  EXPECT_EQ(read.sourceUri, "https://img.example/a.jpg?api_key=s3cret");
  EXPECT_EQ(redactArtworkURI(read.uri), "https://img.example/a.jpg?api_key=REDACTED");
}

}  // namespace
}  // namespace orvane::graph

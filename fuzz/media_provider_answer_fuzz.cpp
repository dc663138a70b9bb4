// Answers of any shape from the online services of films, shows, games,
// comics, books and podcasts, the Wikimedia sites and the tag normaliser's
// endpoint, read by each provider's own decoding over loopback
// (provider_answers.h): TMDb, IGDB, the IMDb, MobyGames and Grand Comics
// Database pages, Open Library, the podcast directory, Wikidata, Wikipedia
// and its genre pages, the tag normaliser. A call answers an outcome or an
// error, never a crash, and a found outcome holds its result. Each answer
// is also read as the tag normaliser reads a model's answer: validating
// the validated answer changes nothing.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "enrich/secure_client.h"
#include "enrich/tagnorm.h"
#include "enrich/testing/page_clock.h"
#include "fuzz/provider_answers.h"
#include "mediaproviders/gcd_provider.h"
#include "mediaproviders/igdb_provider.h"
#include "mediaproviders/imdb_web_provider.h"
#include "mediaproviders/mobygames_provider.h"
#include "mediaproviders/openlibrary_provider.h"
#include "mediaproviders/podcast_directory_provider.h"
#include "mediaproviders/testing/fake_gcd.h"
#include "mediaproviders/testing/fake_igdb.h"
#include "mediaproviders/testing/fake_imdb_web.h"
#include "mediaproviders/testing/fake_mobygames.h"
#include "mediaproviders/testing/fake_openlibrary.h"
#include "mediaproviders/testing/fake_podcast_directory.h"
#include "tmdb/provider.h"
#include "tmdb/testing/fake_tmdb.h"
#include "wikimedia/genre_provider.h"
#include "wikimedia/wikidata_provider.h"
#include "wikimedia/wikipedia_provider.h"

namespace {

using namespace orvane;
using fuzz::AnswerService;
using fuzz::Entity;
using fuzz::ID;

// Builds the HTTP client from the answer service's own fake, with the secure client options and
// the same-host redirect rule. It serves the Wikimedia providers and the tag normaliser, which are
// wired up by hand in factories(); the others take a useFake... option that is given s.fake()
// directly.
std::shared_ptr<httpclient::Client> loopbackClient(const AnswerService& s) {
  return s.fake().client(
      enrich::SecureClientOptions(std::chrono::seconds(15), enrich::SameHostRedirectPolicy));
}

// Makes the option shared by the Wikipedia and genre providers. The returned closure holds its own
// client pointer and its own copy of the origin, so it keeps no reference to s and can be applied
// after this function has returned.
wikimedia::wikiOption wikiAt(const AnswerService& s) {
  return [client = loopbackClient(s), origin = s.origin()](wikimedia::wikiProvider& p) {
    p.httpClient = client;
    // All three bases get the same origin, so article, Wikidata and Commons requests alike are
    // answered by the one service under test. A base missed here would keep whatever the provider
    // set for itself, and its requests could leave loopback.
    p.baseURL = origin;
    p.wikidataBase = origin;
    p.commonsBase = origin;
  };
}

// The list is built on the first call and kept for the life of the process, so the reference
// returned stays valid and later inputs pay nothing for it. The factories capture nothing:
// everything tied to one input comes in through s, and a provider is made only when its factory is
// called.
const std::vector<fuzz::ProviderFactory>& factories() {
  namespace mp = mediaproviders;
  static const std::vector<fuzz::ProviderFactory> all = {
      [](const AnswerService& s) {
        return tmdb::NewTMDbProvider("key", {tmdb::testing::useFakeTMDb(s.fake())});
      },
      [](const AnswerService& s) {
        return mp::NewIGDBProvider("id", "secret", {mp::testing::useFakeIGDB(s.fake())});
      },
      [](const AnswerService& s) {
        // The three providers that read web pages, this one, MobyGames and Grand Comics Database,
        // take a page clock besides the fake. A new page provider needs both arguments here.
        return mp::NewIMDbWebProvider(
            {mp::testing::useFakeIMDbWeb(s.fake(), enrich::testing::instantPageClock())});
      },
      [](const AnswerService& s) {
        return mp::NewMobyGamesProvider(
            {mp::testing::useFakeMobyGames(s.fake(), enrich::testing::instantPageClock())});
      },
      [](const AnswerService& s) {
        return mp::NewGCDProvider(
            {mp::testing::useFakeGCD(s.fake(), enrich::testing::instantPageClock())});
      },
      [](const AnswerService& s) {
        return mp::NewOpenLibraryProvider({mp::testing::useFakeOpenLibrary(s.fake())});
      },
      [](const AnswerService& s) {
        return mp::NewPodcastDirectoryProvider({mp::testing::useFakePodcastDirectory(s.fake())});
      },
      [](const AnswerService& s) {
        // Wikidata has an option type of its own, so wikiAt cannot be used. Its apiURL is the full
        // endpoint, origin plus "/w/api.php", where wikiAt sets bare origins.
        return wikimedia::NewWikidataProvider(
            {[client = loopbackClient(s), origin = s.origin()](wikimedia::wikidataProvider& p) {
              p.httpClient = client;
              p.apiURL = origin + "/w/api.php";
            }});
      },
      [](const AnswerService& s) { return wikimedia::NewWikipediaProvider({wikiAt(s)}); },
      [](const AnswerService& s) { return wikimedia::NewGenreWikipediaProvider({wikiAt(s)}); },
      [](const AnswerService& s) -> std::shared_ptr<const enrich::Provider> {
        // The endpoint is a constructor argument here, not an option, and carries its full path;
        // the loopback client is passed beside it.
        return enrich::NewTagNormProvider(s.origin() + "/v1/chat/completions", "", "",
                                          loopbackClient(s));
      },
  };
  return all;
}

// The entities looked up, built once like the factories. Titles recur with and without ids: the
// first film has its title alone, the second the same title with three ids, so a provider meets
// both kinds of input. An empty {} in fourth place means no extra facts and lets the ids follow.
const std::vector<enrich::Input>& entities() {
  static const std::vector<enrich::Input> all = {
      Entity("movies", "movies.movie", "The Quiet Harbour"),
      Entity("movies", "movies.movie", "The Quiet Harbour", {},
             {ID("imdb", "tt0111161"), ID("tmdb", "278"), ID("wikidata", "Q172241")}),
      Entity("movies", "movies.person", "Ada Stone", {}, {ID("tmdb.person", "31")}),
      Entity("tv", "tv.show", "Northern Lines", {}, {ID("tmdb.tv", "1396")}),
      Entity("tv", "tv.season", "Season 2", {{"show", "Northern Lines"}, {"season", 2}},
             {ID("tmdb.tv", "1396")}),
      Entity("tv", "tv.episode", "Pilot",
             {{"show", "Northern Lines"}, {"season", 1}, {"episode", 1}},
             {ID("tmdb.tv", "1396"), ID("imdb", "tt0959621")}),
      Entity("games", "games.game", "Star Courier", {{"platform", "SNES"}}),
      Entity("games", "games.game", "Star Courier", {},
             {ID("igdb", "1942"), ID("mobygames", "1234")}),
      Entity("comics", "comics.issue", "Night Watch #3", {{"series", "Night Watch"}, {"issue", 3}}),
      Entity("comics", "comics.series", "Night Watch", {}, {ID("gcd", "series/1234")}),
      Entity("audiobooks", "audiobooks.book", "The Long Road", {{"author", "Mara Lind"}}),
      Entity("podcasts", "podcasts.podcast", "Harbour Talk", {{"author", "Sea Radio"}}),
      Entity("music", "music.genre", "Shoegaze"),
      Entity("music", "music.artist", "Marlow Reed", {}, {ID("wikidata", "Q1299")}),
      Entity("music", "music.album", "Harbour Lights", {{"artist", "Marlow Reed"}}),
  };
  return all;
}

// What the tag normaliser keeps of a model's answer validates as itself.
void checkTagNormValidation(std::string_view body) {
  // The body is first unwrapped as a model's answer, then parsed as JSON. Text that does not
  // parse, or JSON that ReadJSON cannot read into the answer type (it returns an error, which
  // tests true), is no failure: there is nothing to validate.
  auto value = base::ParseJson(enrich::extractLLMContent(body));
  if (!value) return;
  enrich::tagNormOutput answer;
  if (enrich::ReadJSON(*value, answer)) return;
  const enrich::ValidatedTagNorm once = enrich::validateTagNorm(answer);
  // The second pass gets the first one's output, not the raw answer. A rule whose result another
  // rule would still alter, such as a cut that leaves a space to trim, shows up as a difference
  // between the two. The useful flag is compared too, since it could flip while the output stays
  // equal.
  const enrich::ValidatedTagNorm twice = enrich::validateTagNorm(once.output);
  if (!(twice.output == once.output) || twice.useful != once.useful) {
    fuzz::Fail("media_provider_answer_fuzz", "validating a validated answer changed it");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The text checked starts at the third byte: an input of 10 bytes gives 8, one of 2 gives an
  // empty text. Without the guard, size - 2 would wrap round to a huge length for shorter inputs,
  // as size is unsigned.
  if (size >= 2) checkTagNormValidation(fuzz::AsText(data + 2, size - 2));
  // Gets the whole input, leading bytes included, and runs for inputs under two bytes as well.
  fuzz::RunProviderAnswer("media_provider_answer_fuzz", data, size, factories(), entities());
  return 0;
}

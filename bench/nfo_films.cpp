// The generated film folders of the NFO benchmarks.
#include "nfo_films.h"

#include <fstream>

namespace orvane::bench {
namespace {

namespace fs = std::filesystem;

// Holds both the films folder and the completion marker, so removing it clears the two together.
const fs::path kTreeRoot = "/tmp/orvane-nfo-bench";

// Years run from 1950 to 2019 and then repeat: film 75 gives 75 % 70 = 5, so 1955. Folder name and
// sidecar both take the year from here and so agree.
int filmYear(int i) { return 1950 + i % 70; }

// The text depends on i alone, so a rebuilt tree is identical. Film 75 gets a runtime of 80 + 15 =
// 95, Studio 35 and Director 75.
std::string sidecar(int i) {
  std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<movie>\n";
  s += "  <title>Film " + std::to_string(i) + "</title>\n";
  s += "  <originaltitle>Film " + std::to_string(i) + "</originaltitle>\n";
  s += "  <sorttitle>Film " + std::to_string(i) + "</sorttitle>\n";
  s += "  <year>" + std::to_string(filmYear(i)) + "</year>\n";
  s += "  <premiered>" + std::to_string(filmYear(i)) + "-05-12</premiered>\n";
  s += "  <runtime>" + std::to_string(80 + i % 60) + "</runtime>\n";
  s += "  <plot>";
  for (int k = 0; k < 8; ++k) s += "A long description of what happens &amp; why. ";
  s += "</plot>\n  <outline>Short.</outline>\n  <tagline>One line.</tagline>\n";
  s += "  <mpaa>Rated PG-13</mpaa>\n  <country>USA</country><country>France</country>\n";
  s += "  <rating name=\"imdb\" max=\"10\" default=\"true\"><value>7.4</value>"
       "<votes>12345</votes></rating>\n";
  // The third genre repeats the first in another case, which gives the reader a duplicate to deal
  // with.
  s += "  <genre>Drama</genre><genre>Crime</genre><genre>drama</genre>\n";
  s += "  <studio>Studio " + std::to_string(i % 40) + "</studio>\n";
  s += "  <director>Director " + std::to_string(i % 300) + "</director>\n";
  s += "  <credits>Writer A</credits><writer>Writer B</writer>\n";
  for (int a = 0; a < 10; ++a) {
    // The cast is a sliding window that wraps at 2000: film 1995 has actors 1995 to 1999 and then
    // 0 to 4.
    s += "  <actor><name>Actor " + std::to_string((i + a) % 2000) + "</name><role>Role " +
         std::to_string(a) + "</role><order>" + std::to_string(a) + "</order></actor>\n";
  }
  // Both pictures are named relative to the film's folder and must match the files NFOFilmTree
  // writes there.
  s += "  <thumb aspect=\"poster\">poster.jpg</thumb>\n";
  s += "  <fanart><thumb>fanart.jpg</thumb></fanart>\n";
  // Adding 1000000 keeps the number at seven digits for every film, from tt1000000 to tt1009999.
  s += "  <uniqueid type=\"imdb\" default=\"true\">tt" + std::to_string(1000000 + i) +
       "</uniqueid>\n  <uniqueid type=\"tmdb\">" + std::to_string(i) + "</uniqueid>\n";
  s += "  <tag>bench</tag>\n</movie>\n";
  return s;
}

}  // namespace

fs::path NFOFilmFolder(int i) {
  return kTreeRoot / "films" /
         ("Film " + std::to_string(i) + " (" + std::to_string(filmYear(i)) + ")");
}

fs::path NFOFilmFile(int i) { return NFOFilmFolder(i) / ("Film " + std::to_string(i) + ".mkv"); }

fs::path NFOFilmTree() {
  const fs::path root = kTreeRoot / "films";
  // The marker records only that the tree was finished, not what it holds. After a change to the
  // sidecar text or the names, kTreeRoot has to be deleted by hand to get new files.
  if (fs::exists(kTreeRoot / ".complete")) return root;
  fs::remove_all(kTreeRoot);
  for (int i = 0; i < kNFOFilms; ++i) {
    const fs::path dir = NFOFilmFolder(i);
    fs::create_directories(dir);
    std::ofstream(NFOFilmFile(i), std::ios::binary) << "x";
    std::ofstream(dir / "poster.jpg", std::ios::binary) << "x";
    std::ofstream(dir / "fanart.jpg", std::ios::binary) << "x";
    const std::string name = i % 2 == 0 ? "Film " + std::to_string(i) + ".nfo" : "movie.nfo";
    std::ofstream(dir / name, std::ios::binary) << sidecar(i);
  }
  // Must stay the last write, since an interrupted run is recognised by the marker's absence.
  std::ofstream(kTreeRoot / ".complete") << "1";
  return root;
}

}  // namespace orvane::bench

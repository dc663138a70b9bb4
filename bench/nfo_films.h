// The generated film folders the NFO benchmarks read: 10,000 folders under
// /tmp/orvane-nfo-bench/films (made once, then reused), each with a 1-byte
// "Film <i>.mkv", a poster and a fanart picture and a sidecar of about
// 2 KiB (a plot, genres, cast, a director, identifiers and the two
// pictures): even films carry their own "Film <i>.nfo", odd ones a
// "movie.nfo".
#pragma once

#include <filesystem>
#include <string>

namespace orvane::bench {

inline constexpr int kNFOFilms = 10000;

// The folder of film i (0 <= i < kNFOFilms): "Film <i> (<year>)".
std::filesystem::path NFOFilmFolder(int i);
// The video file of film i, inside its folder.
std::filesystem::path NFOFilmFile(int i);
// The folder of every film folder, made on first use (a marker file says
// the tree is complete; an incomplete one is made again).
std::filesystem::path NFOFilmTree();

}  // namespace orvane::bench

// Game name parsing and platform recognition over the fixed tables of the
// games mode.
#include "mode/games/parse.h"

#include <re2/re2.h>

#include <cstdlib>
#include <initializer_list>
#include <utility>

#include "base/text.h"
#include "mode/scanframe/paths.h"

namespace orvane::mode::games {
namespace {

struct Patterns {
  // The group ends at the first ")", so nesting is not understood: "(a (b) c)" yields "a (b".
  RE2 parenGroup{R"(\(([^)]*)\))"};
  RE2 bracketGroup{R"(\[([^\]]*)\])"};
  // The whole tag must match, in any case. The \b after the words keeps "Revenge" from counting as
  // "rev", while "Rev 1" and "Beta" pass; "v" needs a digit right after it. Disc numbers count as
  // versions too, which keeps the discs of one game apart.
  RE2 versionTag{
      R"((?i)^(rev\b.*|v\d[\w.]*|prg\d+|disc\s*\d+|disk\s*\d+|beta\b.*|proto\b.*|alpha\b.*|demo\b.*)$)"};
  // Codes have exactly two letters and no spaces between them: "En,Fr,De" and "en+ja" match, "En,
  // Fr" does not.
  RE2 languageList{R"(^[A-Za-z]{2}([,+][A-Za-z]{2})*$)"};
};

// The patterns are compiled once, on the first call, and C++ makes that initialisation safe across
// threads. The object is never deleted, so it stays usable while other statics are destroyed at
// exit.
const Patterns& patterns() {
  static const Patterns* p = [] {
    auto* made = new Patterns;
    for (const RE2* re :
         {&made->parenGroup, &made->bracketGroup, &made->versionTag, &made->languageList}) {
      if (!re->ok()) std::abort();  // fixed patterns: a compile failure is a bug
    }
    return made;
  }();
  return *p;
}

using Pair = std::pair<std::string_view, std::string_view>;

// Keys must be lower case and without a dot, the form normalizeExt produces, because lookup
// compares them exactly.
constexpr Pair kCartridges[] = {
    {"nes", "NES"},
    {"fds", "NES"},
    {"sfc", "SNES"},
    {"smc", "SNES"},
    {"gb", "Game Boy"},
    {"gbc", "Game Boy Color"},
    {"gba", "Game Boy Advance"},
    {"n64", "Nintendo 64"},
    {"z64", "Nintendo 64"},
    {"v64", "Nintendo 64"},
    {"md", "Genesis"},
    {"gen", "Genesis"},
    {"smd", "Genesis"},
    {"sms", "Master System"},
    {"gg", "Game Gear"},
    {"pce", "TurboGrafx-16"},
    {"ws", "WonderSwan"},
    {"wsc", "WonderSwan"},
    {"a26", "Atari 2600"},
};

// These extensions say nothing about the platform by themselves, so platformFor turns to the
// folders for them.
constexpr std::string_view kDiscAndArchive[] = {"iso", "chd", "cue", "bin", "zip"};

// Ordered: longer, more specific keys first; the first key found wins.
constexpr Pair kFolderPlatforms[] = {
    {"game boy advance", "Game Boy Advance"},
    {"gameboy advance", "Game Boy Advance"},
    {"game boy color", "Game Boy Color"},
    {"gameboy color", "Game Boy Color"},
    {"game boy", "Game Boy"},
    {"gameboy", "Game Boy"},
    {"gba", "Game Boy Advance"},
    {"gbc", "Game Boy Color"},
    {"master system", "Master System"},
    {"game gear", "Game Gear"},
    {"megadrive", "Genesis"},
    {"mega drive", "Genesis"},
    {"genesis", "Genesis"},
    {"turbografx", "TurboGrafx-16"},
    {"pc engine", "TurboGrafx-16"},
    {"pcengine", "TurboGrafx-16"},
    {"nintendo 64", "Nintendo 64"},
    {"wonderswan", "WonderSwan"},
    {"atari 2600", "Atari 2600"},
    {"atari2600", "Atari 2600"},
    {"snes", "SNES"},
    {"super nintendo", "SNES"},
    {"nes", "NES"},
    {"n64", "Nintendo 64"},
    {"tg16", "TurboGrafx-16"},
    {"psx", "PlayStation"},
    {"playstation", "PlayStation"},
    {"gamecube", "GameCube"},
    {"dreamcast", "Dreamcast"},
    {"saturn", "Saturn"},
    {"gb", "Game Boy"},
    {"md", "Genesis"},
    {"gg", "Game Gear"},
    {"sms", "Master System"},
    {"ws", "WonderSwan"},
};

// A tag must equal a key as a whole. That makes one-letter keys such as "u" workable, and it is
// why "usa, europe" needs a row of its own: "(Europe, USA)" has none and yields no region.
constexpr Pair kRegions[] = {
    {"usa", "USA"},
    {"us", "USA"},
    {"u", "USA"},
    {"na", "USA"},
    {"europe", "Europe"},
    {"eur", "Europe"},
    {"e", "Europe"},
    {"eu", "Europe"},
    {"japan", "Japan"},
    {"jpn", "Japan"},
    {"jp", "Japan"},
    {"j", "Japan"},
    {"world", "World"},
    {"w", "World"},
    {"korea", "Korea"},
    {"kor", "Korea"},
    {"k", "Korea"},
    {"china", "China"},
    {"chn", "China"},
    {"brazil", "Brazil"},
    {"bra", "Brazil"},
    {"france", "France"},
    {"germany", "Germany"},
    {"spain", "Spain"},
    {"italy", "Italy"},
    {"australia", "Australia"},
    {"usa, europe", "USA, Europe"},
    {"japan, usa", "Japan, USA"},
    {"asia", "Asia"},
    {"taiwan", "Taiwan"},
    {"netherlands", "Netherlands"},
    {"sweden", "Sweden"},
    {"canada", "Canada"},
};

// derivedGenre reads this table to find genres, and derivedDeveloper reads it to turn genre
// folders away. A new row therefore also stops a folder of that name from being a developer.
constexpr Pair kGenres[] = {
    {"rpg", "RPG"},
    {"role playing", "RPG"},
    {"role-playing", "RPG"},
    {"jrpg", "RPG"},
    {"platformer", "Platformer"},
    {"platform", "Platformer"},
    {"shooter", "Shooter"},
    {"shmup", "Shooter"},
    {"fps", "Shooter"},
    {"fighting", "Fighting"},
    {"fighter", "Fighting"},
    {"puzzle", "Puzzle"},
    {"racing", "Racing"},
    {"sports", "Sports"},
    {"adventure", "Adventure"},
    {"action", "Action"},
    {"strategy", "Strategy"},
    {"beat em up", "Beat 'em up"},
    {"beat-em-up", "Beat 'em up"},
    {"metroidvania", "Metroidvania"},
    {"simulation", "Simulation"},
};

// Keys are compared with the output of normalizeTitle, so they may hold only a-z, 0-9 and single
// spaces. A key with a hyphen or an accent could never match.
constexpr Pair kFranchises[] = {
    {"super mario", "Super Mario"},
    {"mario", "Mario"},
    {"the legend of zelda", "The Legend of Zelda"},
    {"legend of zelda", "The Legend of Zelda"},
    {"zelda", "The Legend of Zelda"},
    {"metroid", "Metroid"},
    {"final fantasy", "Final Fantasy"},
    {"dragon quest", "Dragon Quest"},
    {"dragon warrior", "Dragon Quest"},
    {"mega man", "Mega Man"},
    {"megaman", "Mega Man"},
    {"sonic", "Sonic the Hedgehog"},
    {"castlevania", "Castlevania"},
    {"kirby", "Kirby"},
    {"donkey kong", "Donkey Kong"},
    {"pokemon", "Pokemon"},
    {"street fighter", "Street Fighter"},
    {"contra", "Contra"},
    {"metal gear", "Metal Gear"},
    {"chrono", "Chrono"},
};

// An empty view means "not found", so no row may have an empty label. The result points at the
// table's string literals and stays valid after the call.
template <std::size_t N>
std::string_view lookup(const Pair (&table)[N], std::string_view key) {
  for (const Pair& p : table) {
    if (p.first == key) return p.second;
  }
  return {};
}

std::string_view cartridgePlatform(std::string_view ext) { return lookup(kCartridges, ext); }

bool isDiscOrArchive(std::string_view ext) {
  for (std::string_view e : kDiscAndArchive) {
    if (e == ext) return true;
  }
  return false;
}

// Only one dot is dropped: ".GBA" becomes "gba", but "..gba" keeps a dot and matches no table.
std::string normalizeExt(std::string_view ext) {
  if (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
  return base::AsciiLower(ext);
}

// Letters and digits (and any non-ASCII byte, part of a letter as a rule)
// make up words; everything else separates them.
bool wordByte(char c) {
  // char may be signed, in which case bytes from 0x80 up would be negative and fail the last test
  // without the cast. Upper-case letters are not word bytes here, so the text must be lower-cased
  // beforehand.
  auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u >= 0x80;
}

// True when key occurs in the lower-cased name with no word character right
// before or after it.
bool containsWord(std::string_view name, std::string_view key) {
  // A hit inside a longer word does not end the search. In "windows ws" the key "ws" is first
  // found at 5, after an "o", and rejected; the search resumes at 6 and accepts the hit at 8.
  for (std::size_t pos = name.find(key); pos != std::string_view::npos;
       pos = name.find(key, pos + 1)) {
    bool startOk = pos == 0 || !wordByte(name[pos - 1]);
    std::size_t end = pos + key.size();
    bool endOk = end == name.size() || !wordByte(name[end]);
    if (startOk && endOk) return true;
  }
  return false;
}

// Calls fn with the trimmed first capture of every match of re in text.
template <typename Fn>
void eachGroup(const RE2& re, std::string_view text, Fn&& fn) {
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece inner;
  // FindAndConsume moves input past each match, which is what ends the loop. The capture points
  // into text, so fn must copy what it wants to keep.
  while (RE2::FindAndConsume(&input, re, &inner)) {
    std::string_view t = base::TrimSpace(std::string_view(inner.data(), inner.size()));
    // A blank group such as "[ ]" is dropped, so fn never sees an empty tag.
    if (!t.empty()) fn(t);
  }
}

}  // namespace

bool recognizedExtension(std::string_view ext) {
  std::string e = normalizeExt(ext);
  return !cartridgePlatform(e).empty() || isDiscOrArchive(e);
}

std::string platformFromFolder(const std::vector<std::string>& folders) {
  // Folder depth comes before table order: the innermost folder is tried against all keys before
  // the next one out. For {"Saturn", "Sega CD"} the inner folder has no key, so the outer one
  // decides.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    std::string lower = base::ToLowerSimple(*it);
    // "Game Boy Advance" also contains "game boy" as whole words, so the result is right only
    // because the longer key stands earlier in the table.
    for (const Pair& p : kFolderPlatforms) {
      if (containsWord(lower, p.first)) return std::string(p.second);
    }
  }
  return {};
}

bool looksLikePlatformFolder(std::string_view name) {
  if (!platformFromFolder({std::string(name)}).empty()) return true;
  std::string lower = base::AsciiLower(name);
  return lower == "nes" || lower == "snes";
}

std::string platformFor(std::string_view ext, const std::vector<std::string>& folders) {
  std::string e = normalizeExt(ext);
  // A cartridge extension settles the matter before the folders are looked at: an .sfc below "PSX"
  // is still SNES.
  if (std::string_view p = cartridgePlatform(e); !p.empty()) return std::string(p);
  if (isDiscOrArchive(e)) {
    std::string p = platformFromFolder(folders);
    if (!p.empty()) return p;
  }
  // Reached by disc and archive files whose folders name no platform, and by extensions outside
  // both tables, so "7z" stays unknown even below "PSX".
  return std::string(kUnknownPlatform);
}

std::vector<std::string> pathSegs(std::string_view path) { return scanframe::SplitSegs(path); }

std::string titleLang(std::string_view code) {
  std::string t(base::TrimSpace(code));
  if (t.size() == 2) {
    auto upper = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; };
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    t[0] = upper(t[0]);
    t[1] = lower(t[1]);
  }
  return t;
}

std::string cleanTitle(std::string_view name) {
  // Everything from the first bracket on is dropped, including plain text after a tag: "Game (USA)
  // Extra" gives "Game".
  std::size_t cut = name.find_first_of("([");
  std::string s(cut == std::string_view::npos ? name : name.substr(0, cut));
  for (char& c : s) {
    if (c == '_') c = ' ';
  }
  s = std::string(base::TrimSpace(s));
  // Only the part after the last ", " is tested, and it must be an article and nothing else.
  // "Legend of Zelda, The" becomes "The Legend of Zelda", but "Legend of Zelda, The - A Link to
  // the Past" stays as it is.
  if (std::size_t comma = s.rfind(", "); comma != std::string::npos) {
    std::string_view word = base::TrimSpace(std::string_view(s).substr(comma + 2));
    std::string lw = base::AsciiLower(word);
    if (lw == "a" || lw == "an" || lw == "the") {
      // word is a view into s. The new string is built completely before it is assigned, so the
      // view is still valid while it is read.
      s = std::string(word) + " " +
          std::string(base::TrimSpace(std::string_view(s).substr(0, comma)));
    }
  }
  return scanframe::JoinFields(s);
}

std::string normalizeTitle(std::string_view title) {
  std::string lower = base::ToLowerSimple(title);
  std::string out;
  // A separator is only remembered here and written when the next kept character arrives. Runs
  // therefore shrink to one space, and none appears at either end. The bytes of an "é" count as
  // one such run, which turns "Pokémon" into "pok mon".
  bool pendingSpace = false;
  for (char c : lower) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!keep) {
      pendingSpace = true;
      continue;
    }
    if (pendingSpace && !out.empty()) out += ' ';
    pendingSpace = false;
    out += c;
  }
  return out;
}

parsedGameName parseFilename(std::string_view name) {
  const Patterns& p = patterns();
  std::string_view stem = name;
  // The ending is cut only when it is a known extension. In "Game (v1.1)" the last dot is followed
  // by "1)", which is none, so the tag survives. A dot at position 0 would leave an empty stem and
  // is ignored.
  if (std::size_t dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) {
    std::string ext = base::AsciiLower(name.substr(dot + 1));
    if (!cartridgePlatform(ext).empty() || isDiscOrArchive(ext)) stem = name.substr(0, dot);
  }
  parsedGameName out;
  eachGroup(p.bracketGroup, stem, [&](std::string_view t) { out.flags.emplace_back(t); });
  // Each tag is tried as region, then version, then language list, and dropped if it is none of
  // these, like "(Unl)". The order matters: "(Jp)" also fits the language pattern but must become
  // Japan.
  eachGroup(p.parenGroup, stem, [&](std::string_view t) {
    std::string lower = base::ToLowerSimple(t);
    if (std::string_view region = lookup(kRegions, lower); !region.empty()) {
      // The first region wins. The return stands outside the check so that a second region is not
      // tried as a version or language: the "(USA)" in "(Japan) (USA)" is simply ignored.
      if (out.region.empty()) out.region = std::string(region);
      return;
    }
    if (RE2::FullMatch(t, p.versionTag)) {
      if (out.version.empty()) out.version = std::string(t);
      return;
    }
    if (RE2::FullMatch(t, p.languageList) && out.languages.empty()) {
      // The list matched, so "," and "+" are its only separators.
      std::size_t start = 0;
      // i runs one past the last character so that the final code, with no separator after it, is
      // stored too. For "En,Fr" the pushes happen at i = 2 and i = 5. Testing for the end first
      // keeps t[i] within bounds.
      for (std::size_t i = 0; i <= t.size(); ++i) {
        if (i == t.size() || t[i] == ',' || t[i] == '+') {
          out.languages.push_back(titleLang(t.substr(start, i - start)));
          start = i + 1;
        }
      }
    }
  });
  out.title = cleanTitle(stem);
  return out;
}

// The innermost folder is the candidate, and its parent must look like a platform. {"roms",
// "SNES", "Capcom"} gives "Capcom"; with "RPG" innermost the genre check rejects it, and {"roms",
// "Capcom"} fails on the parent.
std::string derivedDeveloper(const std::vector<std::string>& folders) {
  if (folders.size() < 2) return {};
  std::string inner(base::TrimSpace(folders.back()));
  if (inner.empty() || looksLikePlatformFolder(inner)) return {};
  if (!lookup(kGenres, base::ToLowerSimple(inner)).empty()) return {};
  if (!looksLikePlatformFolder(folders[folders.size() - 2])) return {};
  return inner;
}

std::string derivedGenre(const std::vector<std::string>& folders) {
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    // The whole folder name must equal a key, unlike platform keys, which may be words within a
    // name: "Action" is a genre, "Action Games" is not.
    std::string key = base::ToLowerSimple(base::TrimSpace(*it));
    if (std::string_view g = lookup(kGenres, key); !g.empty()) return std::string(g);
  }
  return {};
}

std::string derivedFranchise(std::string_view title) {
  std::string norm = normalizeTitle(title);
  for (const Pair& p : kFranchises) {
    if (norm == p.first) return std::string(p.second);
    // A key counts only if it ends at a word boundary. "mario kart" has a space at index 5 and
    // matches "mario"; "marios quest" has an "s" there and does not. The size check comes first so
    // that the index is valid.
    if (norm.size() > p.first.size() && norm.compare(0, p.first.size(), p.first) == 0 &&
        norm[p.first.size()] == ' ') {
      return std::string(p.second);
    }
  }
  return {};
}

}  // namespace orvane::mode::games

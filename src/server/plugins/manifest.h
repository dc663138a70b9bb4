// Plug-in records: the manifest of a plug-in folder ("plugin.json") with its
// entry files and the media modes it declares; the plug-in as discovered;
// the decoding and validation of a manifest and of a mode rules file; and
// the helpers through which every plug-in file is read without leaving its
// folder.
//
// A plug-in is one folder inside the plug-in folder, named by its id. Its
// faults are data: decoding and validation errors become the plug-in's
// error text, never a failure of the discovery of other plug-ins.
//
// Everything here is stateless (the id rule is compiled once) and safe from
// any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/vocabulary.h"

namespace orvane::server::plugins {

// The rule of plug-in and mode ids, as messages print it.
inline constexpr std::string_view kIDPattern = "^[a-z0-9][a-z0-9._-]{1,63}$";
// True when id satisfies the rule as given (no trimming).
bool validID(std::string_view id);

// The cap of "plugin.json" and of every rules file; a file of exactly this
// size is read.
inline constexpr int64_t kMaxRulesFileBytes = 262144;

// The plug-in's entry files, relative to its folder; each empty when unset.
struct Entry {
  std::string rules{};    // mode rules or provider rules
  std::string wasm{};     // a WebAssembly module
  std::string js{};       // a script module the web client imports
  std::string css{};      // a style sheet the web client links
  std::string assets{};   // a file, or a folder whose files are served
  std::string sidecar{};  // an executable run as a processor

  friend bool operator==(const Entry&, const Entry&) = default;
};

// How a declared mode turns files into items.
struct ScannerRules {
  std::string entityType{};     // the entity type of imported items
  std::string detectedType{};   // the detected type written on each file
  std::string titlePattern{};   // RE2 with named groups, on the name without extension
  std::string titleTemplate{};  // a template of the title
  std::map<std::string, std::string> attrs{};  // attribute name to template

  friend bool operator==(const ScannerRules&, const ScannerRules&) = default;
};

// One media mode a plug-in declares.
struct ModeDeclaration {
  std::string id{};                       // must satisfy the id rule as written
  std::string name{};                     // must not be blank
  std::vector<std::string> extensions{};  // with or without a leading dot, any case
  std::vector<core::LibraryTypeDef> libraryTypes{};
  std::vector<core::EntityTypeDef> entityTypes{};  // the first is the items' default type
  std::vector<core::RelationshipTypeDef> relationshipTypes{};
  std::vector<core::NavSection> nav{};
  ScannerRules scanner{};

  friend bool operator==(const ModeDeclaration&, const ModeDeclaration&) = default;
};

// The decoded "plugin.json". Every key is optional to the reader; keys the
// record does not name are ignored.
struct Manifest {
  std::string id{};       // trimmed
  std::string name{};     // trimmed
  std::string version{};  // trimmed
  std::string type{};     // normalizeType'd
  std::string description{};
  std::string author{};
  std::string homepage{};
  std::vector<std::string> permissions{};
  Entry entry{};
  std::vector<ModeDeclaration> modes{};
  bool enabledByDefault = false;  // shown only: it enables nothing

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// One plug-in as discovered. A plug-in whose error is not empty is never
// active.
struct Plugin {
  // The decoded manifest, or, when "plugin.json" was unreadable or did not
  // decode, a minimal one whose id and name are the folder's name.
  Manifest manifest{};
  std::string dir{};  // the plug-in folder joined with the folder's name; never serialised
  bool enabled = false;
  std::string error{};

  friend bool operator==(const Plugin&, const Plugin&) = default;
};

// The written forms: a manifest always has id, name, version, type and
// entry (an object without its empty members) and leaves description,
// author, homepage, permissions, modes and enabledByDefault out when empty
// or false; a declaration always has id, name and scanner; a plug-in is
// {"manifest", "enabled", "error" (left out when empty)}.
void WriteJSON(base::JsonWriter& w, const Entry& v);
void WriteJSON(base::JsonWriter& w, const ScannerRules& v);
void WriteJSON(base::JsonWriter& w, const ModeDeclaration& v);
void WriteJSON(base::JsonWriter& w, const Manifest& v);
void WriteJSON(base::JsonWriter& w, const Plugin& v);
base::Error ReadJSON(const base::JsonValue& v, Entry& out);
base::Error ReadJSON(const base::JsonValue& v, ScannerRules& out);
base::Error ReadJSON(const base::JsonValue& v, ModeDeclaration& out);
base::Error ReadJSON(const base::JsonValue& v, Manifest& out);

// The type trimmed and lower-cased, with "scraper" as "provider",
// "analyzer" as "processor" and "widget" as "ui".
std::string normalizeType(std::string_view type);
// True for "ui", "theme", "visualizer" and "content-pack".
bool isClientType(std::string_view type);
// True when the manifest lists permission (each entry trimmed, compared
// exactly).
bool hasPermission(const Manifest& m, std::string_view permission);

// The manifest in bytes, with id, name and version trimmed and the type
// normalised; the reader's error when the JSON does not decode.
base::Result<Manifest> decodeManifest(std::string_view bytes);
// Every rule the manifest breaks, in a fixed order, joined by "; " into one
// error; none when it is valid.
base::Error ValidateManifest(std::string_view folderName, const Manifest& m);

// The declarations of a mode rules file (an object {"modes": [...]} with
// at least one member, else a bare list): "unconfined rules path", "rules
// path escapes plugin directory", readSmallFile's errors, or the reader's.
base::Result<std::vector<ModeDeclaration>> loadModeRules(std::string_view pluginDir,
                                                         std::string_view rulesPath);
// The test discovery applies to declarations from a rules file: the first
// failure as "mode rules: mode id must match <pattern>" or "mode rules:
// mode name is required"; empty when all pass.
std::string checkRulesDeclarations(const std::vector<ModeDeclaration>& decls);

// The cleaned relative form of a path a manifest or a request names
// (backslashes as slashes, lexically cleaned); nullopt for a blank path,
// one that begins with "/", and one that is "." or climbs out with "..".
std::optional<std::string> cleanRelPath(std::string_view path);
// The real location (every link resolved) of the existing file or folder
// rel (a cleanRelPath result) under root; nullopt when it does not exist or
// lies outside root. Callers open or serve this resolved path.
std::optional<std::string> confinedPath(std::string_view root, std::string_view rel);
// The whole content of the file at path (a confinedPath result, opened so
// that a link swapped in meanwhile is refused) when it holds at most limit
// bytes, else "file too large"; errors of opening and reading unchanged.
// Reads at most limit + 1 bytes.
base::Result<std::string> readSmallFile(std::string_view path, int64_t limit);
// The first text that is not blank after trimming, trimmed; "" for none.
std::string firstNonEmpty(std::initializer_list<std::string_view> texts);

}  // namespace orvane::server::plugins

// The migrate subcommand: its flags, the three steps over files and a
// catalogue, and the JSON it prints.
#include "migration/command.h"

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "graph/store.h"
#include "migration/apply.h"
#include "migration/dryrun.h"
#include "migration/path_map.h"
#include "migration/plex.h"
#include "migration/read_helpers.h"
#include "migration/roon.h"

namespace orvane::migration {

namespace {

// A token is a few dozen bytes; anything far larger is not a token file.
constexpr int64_t kCommandTokenFileMaxBytes = 64 << 10;

// The flags of one subcommand, parsed the way Go's flag package parses a
// command line: "-name value", "-name=value" (or with "--"); parsing stops
// at the first argument that is not a flag and after "--". Every flag takes
// a text value; a plain flag keeps the last value given, a list flag every
// one in order.
class CommandFlags {
 public:
  void Text(std::string name, std::string* field) {
    flags_.push_back({std::move(name), [field](std::string v) { *field = std::move(v); }});
  }
  void List(std::string name, std::vector<std::string>* field) {
    flags_.push_back({std::move(name), [field](std::string v) { field->push_back(std::move(v)); }});
  }

  // Parses args from index first on; the error of the first bad argument.
  base::Error Parse(const std::vector<std::string>& args, std::size_t first) const {
    std::size_t i = first;
    while (i < args.size()) {
      const std::string& s = args[i];
      if (s.size() < 2 || s[0] != '-') return base::Error();
      std::size_t minuses = 1;
      if (s[1] == '-') {
        if (s.size() == 2) return base::Error();  // "--" ends the flags
        minuses = 2;
      }
      std::string name = s.substr(minuses);
      if (name.empty() || name[0] == '-' || name[0] == '=') {
        return base::errorf("bad flag syntax: {}", s);
      }
      ++i;
      std::optional<std::string> value;
      if (auto eq = name.find('=', 1); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
      }
      const Flag* flag = find(name);
      if (flag == nullptr) {
        if (name == "help" || name == "h") return base::Error::New("flag: help requested");
        return base::errorf("flag provided but not defined: -{}", name);
      }
      if (!value) {
        if (i == args.size()) return base::errorf("flag needs an argument: -{}", name);
        value = args[i++];
      }
      flag->set(std::move(*value));
    }
    return base::Error();
  }

 private:
  struct Flag {
    std::string name;
    std::function<void(std::string)> set;
  };
  const Flag* find(std::string_view name) const {
    for (const Flag& f : flags_) {
      if (f.name == name) return &f;
    }
    return nullptr;
  }

  std::vector<Flag> flags_;
};

// The text the command prints for v: two-space indented JSON with <, > and
// & escaped, then a newline.
template <typename T>
std::string commandJSONText(const T& v) {
  base::JsonWriter w;
  w.Write(v);
  std::string text = IndentCanonicalJSON(w.str());
  text.push_back('\n');
  return text;
}

base::Error commandPrint(std::ostream& out, std::string_view text) {
  out << text;
  out.flush();
  if (!out) return base::Error::New("migration: writing the output failed");
  return base::Error();
}

// Opens the catalogue at dbPath as the server does, runs step on it and
// closes it on every way out: the step's error, else the close's.
base::Error commandWithStore(const std::string& dbPath,
                             const std::function<base::Error(graph::Store&)>& step) {
  auto opened = graph::Store::Open(dbPath);
  if (!opened) return opened.error();
  std::unique_ptr<graph::Store> store = std::move(*opened);
  base::Error err = step(*store);
  base::Error closed = store->Close();
  return err ? err : closed;
}

// The Plex token: the trimmed content of the owner-only token file when one
// is named, else the trimmed environment value.
base::Result<std::string> commandPlexToken(const std::string& tokenFile,
                                           const std::string& envToken) {
  if (tokenFile.empty()) return std::string(base::TrimSpace(envToken));
  std::string text;
  if (auto err = ReadOwnerOnlyFile(tokenFile, kCommandTokenFileMaxBytes, text)) {
    if (err.Is(kErrNotOwnerOnly)) return base::Error::New("token file must be owner-only");
    if (err.Is(kErrNotRegularFile) || err.Is(kErrFileTooLarge)) {
      return base::wrap(err, "token file");
    }
    return err;
  }
  return std::string(base::TrimSpace(text));
}

// The comma-separated parts of text, trimmed, empty ones dropped.
std::vector<std::string> commandSections(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    const std::size_t comma = text.find(',');
    std::string_view part = base::TrimSpace(text.substr(0, comma));
    if (!part.empty()) out.emplace_back(part);
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

// Summary of a written manifest, as snapshot prints it.
struct CommandSnapshotSummary {
  std::string snapshotHash;
  int64_t items = 0;
  int64_t collections = 0;
  std::string path;
};
void WriteJSON(base::JsonWriter& w, const CommandSnapshotSummary& s) {
  w.BeginObject();
  w.Member("snapshotHash", s.snapshotHash);
  w.Member("items", s.items);
  w.Member("collections", s.collections);
  w.Member("path", s.path);
  w.EndObject();
}

base::Error commandSnapshot(const base::Context& ctx, const std::vector<std::string>& args,
                            std::ostream& out, const CommandOptions& opts) {
  std::string source, outPath, url, tokenFile, sections, input;
  std::string profile = "default";
  CommandFlags flags;
  flags.Text("source", &source);
  flags.Text("out", &outPath);
  flags.Text("url", &url);
  flags.Text("token-file", &tokenFile);
  flags.Text("sections", &sections);
  flags.Text("input", &input);
  flags.Text("profile", &profile);
  if (auto err = flags.Parse(args, 1)) return err;
  if (outPath.empty()) return base::Error::New("-out is required");

  Manifest m;
  if (source == kSourcePlex) {
    auto token = commandPlexToken(tokenFile, opts.envPlexToken);
    if (!token) return token.error();
    PlexSnapshotOptions plex;
    plex.serverURL = url;
    plex.token = std::move(*token);
    plex.sections = commandSections(sections);
    plex.targetProfileId = profile;
    plex.clock = opts.clock;
    auto snapshot = SnapshotPlex(ctx, plex);
    if (!snapshot) return snapshot.error();
    m = std::move(*snapshot);
  } else if (source == kSourceRoon) {
    if (input.empty()) return base::Error::New("-input is required for Roon browse migration");
    if (auto err = SnapshotRoonExport(input, profile, m, SealOptions{.clock = opts.clock})) {
      return err;
    }
  } else {
    return base::Error::New("-source must be plex or roon");
  }
  if (auto err = WriteManifest(outPath, m, SealOptions{.clock = opts.clock})) return err;
  return commandPrint(out, commandJSONText(CommandSnapshotSummary{
                               .snapshotHash = m.snapshotHash,
                               .items = static_cast<int64_t>(m.items.size()),
                               .collections = static_cast<int64_t>(m.collections.size()),
                               .path = outPath,
                           }));
}

}  // namespace

base::Result<std::vector<PathMap>> ParseCommandPathMaps(const std::vector<std::string>& values) {
  std::vector<PathMap> maps;
  maps.reserve(values.size());
  for (const std::string& v : values) {
    const std::size_t eq = v.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == v.size()) {
      return base::Error::New("path map must be source=orvane");
    }
    maps.push_back(PathMap{.sourceRoot = v.substr(0, eq), .orvaneRoot = v.substr(eq + 1)});
  }
  return maps;
}

namespace {

// The inputs dry-run and apply share: the catalogue and the manifest.
struct CommandCatalogueInputs {
  std::string db;
  std::string manifest;
  void Register(CommandFlags& flags) {
    flags.Text("db", &db);
    flags.Text("manifest", &manifest);
  }
  base::Error Check() const {
    if (base::TrimSpace(db).empty() || base::TrimSpace(manifest).empty()) {
      return base::Error::New("-db and -manifest are required");
    }
    return base::Error();
  }
};

base::Error commandDryRun(const base::Context& ctx, const std::vector<std::string>& args,
                          std::ostream& out, const CommandOptions& opts) {
  CommandCatalogueInputs in;
  std::string outPath;
  std::vector<std::string> pathMapValues;
  CommandFlags flags;
  in.Register(flags);
  flags.Text("out", &outPath);
  flags.List("path-map", &pathMapValues);
  if (auto err = flags.Parse(args, 1)) return err;
  if (auto err = in.Check()) return err;
  auto maps = ParseCommandPathMaps(pathMapValues);
  if (!maps) return maps.error();
  Manifest m;
  if (auto err = ReadManifest(in.manifest, m)) return err;

  std::string text;
  if (auto err = commandWithStore(in.db, [&](graph::Store& store) {
        auto report = DryRun(ctx, store, *maps, m, DryRunOptions{.clock = opts.clock});
        if (!report) return report.error();
        text = commandJSONText(*report);
        return base::Error();
      })) {
    return err;
  }
  if (!outPath.empty()) return WritePrivateFile(outPath, text);
  return commandPrint(out, text);
}

base::Error commandApply(const base::Context& ctx, const std::vector<std::string>& args,
                         std::ostream& out, const CommandOptions& opts) {
  CommandCatalogueInputs in;
  std::string runId;
  CommandFlags flags;
  in.Register(flags);
  flags.Text("run", &runId);
  if (auto err = flags.Parse(args, 1)) return err;
  if (auto err = in.Check()) return err;
  Manifest m;
  if (auto err = ReadManifest(in.manifest, m)) return err;

  std::string text;
  if (auto err = commandWithStore(in.db, [&](graph::Store& store) {
        auto result = Apply(ctx, store, runId, m, ApplyOptions{.clock = opts.clock});
        if (!result) return result.error();
        text = commandJSONText(*result);
        return base::Error();
      })) {
    return err;
  }
  return commandPrint(out, text);
}

}  // namespace

base::Error RunCommand(const base::Context& ctx, const std::vector<std::string>& args,
                       std::ostream& out, const CommandOptions& opts) {
  if (args.empty()) {
    return base::Error::New("usage: orvaned migrate snapshot|dry-run|apply [options]");
  }
  const std::string& command = args[0];
  if (command == "snapshot") return commandSnapshot(ctx, args, out, opts);
  if (command == "dry-run") return commandDryRun(ctx, args, out, opts);
  if (command == "apply") return commandApply(ctx, args, out, opts);
  return base::errorf("unknown migration command {}", base::Quote(command));
}

}  // namespace orvane::migration

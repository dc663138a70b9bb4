// The tool table, scopes, the dispatcher and the visibility filters.
#include <algorithm>
#include <unordered_set>

#include "agentapi/internal.h"
#include "agentapi/service.h"
#include "base/format.h"
#include "base/text.h"

namespace orvane::agentapi {

using base::Error;

namespace {

// The answer of an operation as the JSON value Call hands back.
template <typename T>
base::Result<base::JsonValue> toolsAnswer(const base::Result<T>& r) {
  if (!r) return r.error();
  // The value is written to JSON text and parsed again, so records of different types all leave
  // Call as one base::JsonValue. It needs a ToJSON form for T; an error from the round trip
  // becomes the tool's answer.
  return base::ParseJson(base::ToJSON(*r));
}

// Decodes the tool's arguments into its record; empty and "null" read as
// the empty object.
template <typename T>
Error toolsDecode(const base::RawJson& arguments, T& out) {
  std::string_view text = arguments.text;
  // The comparison is exact, so null with spaces around it is not replaced here. Text such as " {}
  // " goes to the parser with its spaces.
  if (text.empty() || text == "null") text = "{}";
  auto parsed = base::ParseJson(text);
  if (!parsed) return parsed.error();
  // Decoding rejects wrong types but not a missing id: for "{}" it is the operation itself that
  // answers "id required".
  return ReadJSON(*parsed, out);
}

// These are the two tools ListTools hides when AllowPlayerControl is off. radio_feedback shares
// their playback scope but is not one of them, so it stays listed. Call does not consult this
// function; Playback and ListPlayers test the flag themselves, so a further player tool needs
// both.
bool toolsIsPlayerTool(std::string_view name) {
  return name == "playback" || name == "list_players";
}

}  // namespace

void WriteJSON(base::JsonWriter& w, const Tool& v) {
  w.BeginObject();
  w.Member("name", v.name);
  w.Member("description", v.description);
  w.Member("scope", v.scope);
  w.EndObject();
}

// Row order is the order ListTools returns, and names are matched with their letter case. Each row
// also needs a branch in Call, or a call to it ends in "unimplemented tool". The table is built on
// first use and lives until the program ends, so the reference can be kept.
const std::vector<Tool>& ToolTable() {
  static const std::vector<Tool> table = {
      {"search_library", "Search or filter library entities.", "read"},
      {"semantic_search", "Rank entities by semantic text or seed similarity.", "read"},
      {"find_similar", "Find items similar to a seed entity.", "read"},
      {"traverse_graph", "Follow a bounded sequence of typed graph relationships.", "read"},
      {"execute_query_plan", "Execute a validated cross-media graph and similarity plan.", "read"},
      {"facet_browse", "Count buckets for a facet.", "read"},
      {"get_entity", "Fetch an entity with optional relationships, artwork, and features.", "read"},
      {"features", "Fetch local scalar and vector feature availability for an entity.", "read"},
      {"build_playlist", "Build and save a system playlist from an intent.", "read"},
      {"radio_feedback", "Persist thumbs up/down feedback for radio and discovery ranking.",
       "playback"},
      {"playback", "Publish client-side playback commands.", "playback"},
      {"list_players", "List connected playback clients.", "playback"},
  };
  return table;
}

ScopeSet::ScopeSet(std::initializer_list<std::string> words)
    : ScopeSet(std::set<std::string>(words)) {}

// Words are lower-cased on the way in and Has lower-cases its argument, so "Read" and "READ" are
// the same scope. Storing a word as given would make it unreachable.
ScopeSet::ScopeSet(const std::set<std::string>& words) {
  for (const auto& w : words) words_.insert(base::AsciiLower(w));
}

// Clearing present_ means that no set was given, and Has then says yes to every scope. That is the
// opposite of a set that was given but is empty, which says no to every scope.
ScopeSet ScopeSet::All() {
  ScopeSet s;
  s.present_ = false;
  return s;
}

bool ScopeSet::Has(std::string_view scope) const {
  return !present_ || words_.count(base::AsciiLower(scope)) > 0;
}

// Splits on white space, so " READ\tPlayback " grants two scopes. Blank text gives a present,
// empty set that grants nothing; it does not turn into All().
ScopeSet NewScopeSet(std::string_view text) {
  std::set<std::string> words;
  for (auto field : base::Fields(text)) words.insert(std::string(field));
  return ScopeSet(std::move(words));
}

// Argument order is precedence, and the chosen text comes back trimmed: {"  ", " a b ", "c"} gives
// "a b". When all are blank, or there are none, the answer is "".
std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    std::string_view v = base::TrimSpace(t);
    if (!v.empty()) return std::string(v);
  }
  return "";
}

// Filters what is shown, not what may run: Call checks the scope again for itself. With the scope
// "playback" and no player control, only radio_feedback remains.
std::vector<Tool> Service::ListTools(const ScopeSet& scopes) {
  std::vector<Tool> out;
  for (const auto& tool : ToolTable()) {
    if (!AllowPlayerControl && toolsIsPlayerTool(tool.name)) continue;
    if (!scopes.Has(tool.scope)) continue;
    out.push_back(tool);
  }
  return out;
}

base::Result<base::JsonValue> Service::Call(const base::Context& ctx, std::string_view name,
                                            const base::RawJson& arguments,
                                            const ScopeSet& scopes) {
  const auto& table = ToolTable();
  auto row =
      std::find_if(table.begin(), table.end(), [&](const Tool& t) { return t.name == name; });
  if (row == table.end()) return base::errorf("unknown tool {}", base::Quote(name));
  // The scope is checked before the arguments are decoded, so a caller without it gets this error
  // even when the JSON is bad.
  if (!scopes.Has(row->scope)) {
    return base::errorf("missing {} scope", base::AsciiLower(row->scope));
  }

  if (name == "search_library") {
    SearchRequest req;
    if (auto err = toolsDecode(arguments, req)) return err;
    return toolsAnswer(SearchLibrary(ctx, req));
  }
  if (name == "semantic_search") {
    SemanticRequest req;
    if (auto err = toolsDecode(arguments, req)) return err;
    // ProfileID comes first so that a caller bound to a profile can't pick another through the
    // arguments: "A" here beats "B" in the request. The argument counts only when ProfileID is
    // blank. The other tools that carry a profile follow the same rule.
    req.profileId = firstNonEmpty({ProfileID, req.profileId});
    return toolsAnswer(SemanticSearch(ctx, req));
  }
  if (name == "find_similar") {
    SimilarRequest req;
    if (auto err = toolsDecode(arguments, req)) return err;
    req.profileId = firstNonEmpty({ProfileID, req.profileId});
    return toolsAnswer(FindSimilar(ctx, req));
  }
  if (name == "traverse_graph") {
    core::GraphTraversal req;
    if (auto err = toolsDecode(arguments, req)) return err;
    auto paths = TraverseGraph(ctx, req.startIds, req.steps, req.limit);
    if (!paths) return paths.error();
    // An empty answer is a list too, not the null of a list never set.
    base::JsonWriter w;
    w.BeginArray();
    for (const auto& p : *paths) w.Write(p);
    w.EndArray();
    return base::ParseJson(w.str());
  }
  if (name == "execute_query_plan") {
    QueryPlan req;
    if (auto err = toolsDecode(arguments, req)) return err;
    return toolsAnswer(ExecuteQueryPlan(ctx, req));
  }
  if (name == "facet_browse") {
    FacetRequest req;
    if (auto err = toolsDecode(arguments, req)) return err;
    return toolsAnswer(FacetBrowse(ctx, req));
  }
  if (name == "get_entity") {
    EntityRequest req;
    if (auto err = toolsDecode(arguments, req)) return err;
    return toolsAnswer(GetEntity(ctx, req.id, req.include));
  }
  if (name == "features") {
    FeaturesRequest req;
    if (auto err = toolsDecode(arguments, req)) return err;
    return toolsAnswer(Features(ctx, req.id));
  }
  if (name == "build_playlist") {
    BuildPlaylistRequest req;
    if (auto err = toolsDecode(arguments, req)) return err;
    req.profileId = firstNonEmpty({ProfileID, req.profileId});
    return toolsAnswer(BuildPlaylist(ctx, req));
  }
  if (name == "radio_feedback") {
    FeedbackRequest req;
    if (auto err = toolsDecode(arguments, req)) return err;
    req.profileId = firstNonEmpty({ProfileID, req.profileId});
    return toolsAnswer(RecordFeedback(ctx, req));
  }
  if (name == "playback") {
    PlaybackCommand req;
    if (auto err = toolsDecode(arguments, req)) return err;
    // No test of AllowPlayerControl is needed here, as Playback refuses first thing. The caller
    // thus sees the owner-only error and not "unknown tool".
    return toolsAnswer(Playback(ctx, req));
  }
  if (name == "list_players") return toolsAnswer(ListPlayers(ctx));
  // Reached when a table row has no branch above; a name outside the table was refused earlier.
  return base::errorf("unimplemented tool {}", base::Quote(name));
}

// --- visibility ---

base::Result<std::set<std::string>> Service::visibleIDs(const base::Context& ctx,
                                                        const std::vector<std::string>& ids) {
  // With no VisibleIDs function set, every id asked about counts as visible.
  if (VisibleIDs) return VisibleIDs(ctx, ids);
  return std::set<std::string>(ids.begin(), ids.end());
}

base::Result<std::vector<core::Entity>> Service::filterEntities(
    const base::Context& ctx, std::vector<core::Entity> entities) {
  if (!VisibleIDs || entities.empty()) return entities;
  std::vector<std::string> ids;
  ids.reserve(entities.size());
  for (const auto& e : entities) ids.push_back(e.id);
  auto visible = visibleIDs(ctx, ids);
  // A failed lookup fails the whole call; the unfiltered entities are not returned in its place.
  if (!visible) return visible.error();
  // Erasing in place keeps the order of the entities that remain.
  std::erase_if(entities, [&](const core::Entity& e) { return visible->count(e.id) == 0; });
  return entities;
}

// Drops hidden entries from results and leaves the other members as they were, so BuildPlaylist
// can still read basis afterwards. Ranking order is kept.
base::Result<semantic::Response> Service::filterSemantic(const base::Context& ctx,
                                                         semantic::Response response) {
  if (!VisibleIDs || response.results.empty()) return response;
  std::vector<std::string> ids;
  ids.reserve(response.results.size());
  for (const auto& r : response.results) ids.push_back(r.id);
  auto visible = visibleIDs(ctx, ids);
  if (!visible) return visible.error();
  std::erase_if(response.results,
                [&](const semantic::Result& r) { return visible->count(r.id) == 0; });
  return response;
}

// Returns a new list in the caller's order, repeats included, since the set serves only for the
// lookup.
base::Result<std::vector<std::string>> Service::filterInputIDs(
    const base::Context& ctx, const std::vector<std::string>& ids) {
  if (!VisibleIDs || ids.empty()) return ids;
  auto visible = visibleIDs(ctx, ids);
  if (!visible) return visible.error();
  std::vector<std::string> out;
  for (const auto& id : ids) {
    if (visible->count(id) > 0) out.push_back(id);
  }
  return out;
}

// Asks once about the ids of all lists together, then trims each list in place. The lists are
// untouched until the lookup has succeeded, so on an error they still hold their input.
Error keepVisibleInputs(Service& service, const base::Context& ctx,
                        std::initializer_list<std::vector<std::string>*> lists) {
  if (!service.VisibleIDs) return Error();
  std::vector<std::string> all;
  for (const auto* list : lists) all.insert(all.end(), list->begin(), list->end());
  if (all.empty()) return Error();
  auto visible = service.visibleIDs(ctx, all);
  if (!visible) return visible.error();
  for (auto* list : lists) {
    std::erase_if(*list, [&](const std::string& id) { return visible->count(id) == 0; });
  }
  return Error();
}

// A hidden entity gets the same "entity not found" that RecordFeedback gives for a missing one, so
// the answer doesn't reveal that it exists. Without a VisibleIDs function any id passes, so
// existence has to be checked separately.
Error Service::requireVisibleID(const base::Context& ctx, std::string_view id) {
  auto visible = visibleIDs(ctx, {std::string(id)});
  if (!visible) return visible.error();
  if (visible->count(std::string(id)) == 0) return Error::New("entity not found");
  return Error();
}

}  // namespace orvane::agentapi

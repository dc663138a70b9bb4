// The agent operations that change something or reach players: playlists
// built from an intent, thumbs feedback, playback commands, the player list.
#include <algorithm>
#include <array>
#include <charconv>

#include "agentapi/internal.h"
#include "agentapi/service.h"
#include "base/text.h"
#include "core/evidence.h"
#include "graph/collections/collections.h"
#include "graph/evidence/evidence.h"
#include "graph/playstate/taste_vectors.h"
#include "graph/reads/entity_reads.h"
#include "graph/store.h"

namespace orvane::agentapi {

using base::Error;

namespace {

// Stands in for the probe text when the intent is one of the two below and the caller sent no
// probe.
constexpr std::string_view kWritesSensualProbe =
    "slow sensual intimate warm late-night R&B downtempo soul";

// Ignores letter case but not spaces, so the intent must be trimmed first, as BuildPlaylist does.
// The answer decides both the default probe and the final reordering.
bool writesIsSensual(std::string_view intent) {
  return base::EqualFold(intent, "sex") || base::EqualFold(intent, "romantic_evening");
}

// A feature's value for ordering: a number, or a text holding a JSON
// number; anything else counts as 0.
double writesFeature(const base::JsonObject& features, std::string_view key) {
  auto it = features.find(key);
  if (it == features.end()) return 0;
  const auto& v = it->value();
  if (v.is_number()) return v.to_number<double>();
  if (v.is_string()) {
    // Features can hold numbers as text: "0.1" parses to 0.1, while a word that is no JSON number
    // falls through to 0. In an ascending order a track without the feature therefore comes before
    // those with positive values.
    auto parsed = base::ParseJson(std::string_view(v.get_string().data(), v.get_string().size()));
    if (parsed && parsed->is_number()) return parsed->to_number<double>();
  }
  return 0;
}

// The id of the saved system playlist of this name, or "" when none.
base::Result<std::string> writesPlaylistNamed(const base::Context& ctx, graph::Store& store,
                                              std::string_view name) {
  auto all = store.collections().ListCollections(ctx);
  if (!all) return all.error();
  for (const auto& c : *all) {
    // Name, type and creator must all match, so that a collection of the same name made by someone
    // else is not taken for the agent's and overwritten. The first match wins.
    if (c.name == name && c.type == core::kCollectionTypeSystem &&
        c.createdBy == core::kCollectionCreatorSystem) {
      return c.id;
    }
  }
  return std::string();
}

}  // namespace

// Words beat the number, and just one word is looked at: direction if it isn't blank, else thumb.
// So " UP " with value -1 is up. An unknown word falls back to the sign of value: "sideways" with
// 2 is up, and with 0 it gives nullopt. "clear" comes only from a word, never from a value of 0.
std::optional<FeedbackThumb> feedbackThumb(std::string_view direction, std::string_view thumb,
                                           double value) {
  static constexpr std::array<std::string_view, 7> kUp = {"+1",   "up",       "like",     "liked",
                                                          "more", "thumb_up", "thumbs_up"};
  static constexpr std::array<std::string_view, 7> kDown = {
      "-1", "down", "less", "dislike", "disliked", "thumb_down", "thumbs_down"};
  static constexpr std::array<std::string_view, 3> kClear = {"none", "clear", "neutral"};
  std::string word = base::AsciiLower(firstNonEmpty({direction, thumb}));
  auto in = [&](const auto& words) {
    return std::find(words.begin(), words.end(), word) != words.end();
  };
  if (in(kUp)) return FeedbackThumb{1, "up"};
  if (in(kDown)) return FeedbackThumb{-1, "down"};
  if (in(kClear)) return FeedbackThumb{0, "clear"};
  if (value > 0) return FeedbackThumb{1, "up"};
  if (value < 0) return FeedbackThumb{-1, "down"};
  return std::nullopt;
}

base::Result<PlaylistAnswer> Service::BuildPlaylist(const base::Context& ctx,
                                                    const BuildPlaylistRequest& req) {
  if (!engine) return Error::New("agent query service unavailable");
  // The store is needed only for saving, but its absence is reported here, before the engine is
  // asked.
  if (AllLibraries && !store) return Error::New("store unavailable");
  if (auto err = checkInputIDs(req.ids)) return err;
  std::string intent = base::AsciiLower(base::TrimSpace(req.intent));
  // Zero or less means 25, and 500 is cut to 200.
  int64_t limit = req.limit <= 0 ? 25 : std::min<int64_t>(req.limit, 200);
  // length matters only while the limit stands at 25: "90 min" then gives 22 tracks, whereas a
  // limit of 30 stays 30. A 25 sent by the caller is treated like the default.
  if (limit == 25 && base::AsciiLower(req.length).find("90") != std::string::npos) limit = 22;
  std::string probeText = std::string(base::TrimSpace(req.probe));
  if (probeText.empty()) {
    // With neither probe nor intent the text stays empty and the search still runs.
    probeText = writesIsSensual(intent) ? std::string(kWritesSensualProbe) : intent;
  }
  semantic::Query query{.entityType = "music.track",
                        .modeId = "music",
                        .where = req.filters,
                        .candidateIds = req.ids,
                        .boostIds = req.boostIds,
                        .avoidIds = req.avoidIds,
                        .profileId = req.profileId,
                        .probe = semantic::Probe{.kind = std::string(semantic::kProbeText),
                                                 .text = probeText,
                                                 .space = "audio"},
                        .rank = req.rank,
                        .limit = limit};
  // Trims the copies inside query, leaving req as it was. It has to come before Search, or hidden
  // ids would still steer the ranking through the candidate, boost and avoid lists.
  if (auto err =
          keepVisibleInputs(*this, ctx, {&query.candidateIds, &query.avoidIds, &query.boostIds})) {
    return err;
  }
  // An intent inside rank wins for ranking, but the default probe and the playlist name still
  // follow req.intent. diversify is forced on whatever the request says.
  query.rank.intent = firstNonEmpty({req.rank.intent, intent});
  query.rank.diversify = true;
  auto ranked = engine->Search(ctx, query);
  if (!ranked) return ranked.error();
  // The engine can rank tracks the request never named, so its results are filtered as well as the
  // input.
  auto visible = filterSemantic(ctx, std::move(*ranked));
  if (!visible) return visible.error();
  auto& results = visible->results;
  if (writesIsSensual(intent)) {
    // Orders by rising energy, then rising bpm; the stable sort keeps the engine's order for full
    // ties. Energies of 0.9, "0.1" and 0.5 come out as "0.1", 0.5, 0.9. This runs after the search
    // limit, so it reorders the tracks found and brings in no others.
    std::stable_sort(results.begin(), results.end(),
                     [](const semantic::Result& a, const semantic::Result& b) {
                       double ea = writesFeature(a.features, "energy");
                       double eb = writesFeature(b.features, "energy");
                       if (ea != eb) return ea < eb;
                       return writesFeature(a.features, "bpm") < writesFeature(b.features, "bpm");
                     });
  }
  PlaylistAnswer out{.basis = visible->basis};
  for (const auto& r : results) out.ids.push_back(r.id);
  // Saving is for callers whose access covers every library, as creating
  // a collection over HTTP is; the others get the ranking alone.
  if (!AllLibraries) return out;

  // The name is the key by which a later build finds this playlist. It uses the trimmed,
  // lower-cased intent, so " Romantic_Evening " and "romantic_evening" share one playlist, and all
  // builds without an intent share "Agent playlist".
  core::Collection playlist{.name = intent.empty() ? "Agent playlist" : "Agent: " + intent,
                            .type = std::string(core::kCollectionTypeSystem),
                            .mediaScope = "music",
                            .createdBy = std::string(core::kCollectionCreatorSystem),
                            .createdAt = graph::now()};
  // A second build of the same intent replaces the items of the first.
  auto existing = writesPlaylistNamed(ctx, *store, playlist.name);
  if (!existing) return existing.error();
  // Empty when no such playlist exists yet. The id for the answer is therefore read after
  // SaveCollection, not before.
  playlist.id = *existing;
  for (std::size_t i = 0; i < out.ids.size(); ++i) {
    // Positions count from 0 and follow the final order, including the reordering by energy.
    playlist.items.push_back({.entityId = out.ids[i], .position = static_cast<int64_t>(i)});
  }
  if (auto err = store->collections().SaveCollection(ctx, playlist)) return err;
  out.playlistId = playlist.id;
  return out;
}

base::Result<FeedbackAnswer> Service::RecordFeedback(const base::Context& ctx,
                                                     const FeedbackRequest& req) {
  std::string entityId = firstNonEmpty({req.entityId, req.id});
  if (entityId.empty()) return Error::New("entityId required");
  if (!store) return Error::New("store unavailable");
  auto entity = store->reads().Entity(ctx, entityId);
  if (!entity) return entity.error();
  // The outer result says whether the read worked, the inner value whether the entity exists.
  // requireVisibleID can't replace this test, since without a VisibleIDs function it accepts any
  // id.
  if (!*entity) return Error::New("entity not found");
  if (auto err = requireVisibleID(ctx, entityId)) return err;
  auto thumb = feedbackThumb(req.direction, req.thumb, req.value);
  if (!thumb) return Error::New("feedback value must be thumbs up or down");
  // A caller without a profile acts as "default". Call has already put ProfileID in front of the
  // argument, so through it the two names can differ only when ProfileID is blank; a direct caller
  // of this method can differ in other cases too.
  std::string own = firstNonEmpty({ProfileID, "default"});
  std::string profile = firstNonEmpty({req.profileId, own});
  if (profile != own && !AllLibraries) {
    return Error::New("feedback for another profile requires access to every library");
  }

  base::JsonWriter json;
  json.BeginObject();
  json.Member("direction", thumb->direction);
  json.Member("source", firstNonEmpty({req.source, "agentapi"}));
  json.EndObject();
  // A clear is stored as a value of 0, not removed. The profile is part of source, so different
  // profiles keep separate thumbs on the same entity, while the source sent by the caller goes
  // into the JSON.
  core::Observation obs{.subjectType = "entity",
                        .subjectId = entityId,
                        .namespace_ = "agent.feedback",
                        .key = "thumb",
                        .valueType = "number",
                        .numValue = static_cast<double>(thumb->value),
                        .textValue = thumb->direction,
                        .jsonValue = base::RawJson{json.Take()},
                        .source = "profile:" + profile};
  auto stored = store->evidence().AddObservation(ctx, obs);
  if (!stored) return stored.error();
  // Must follow the write, so that the refreshed vectors can take the new thumb into account.
  if (auto err = store->tasteVectors().RefreshTasteVectors(ctx, profile)) return err;
  return FeedbackAnswer{
      .id = entityId, .profileId = profile, .value = thumb->value, .direction = thumb->direction};
}

base::Result<PlaybackAnswer> Service::Playback(const base::Context& ctx,
                                               const PlaybackCommand& cmd) {
  if (!AllowPlayerControl) return Error::New("player control is owner-only");
  // The cleaned word serves the check alone; the published command carries the action as the
  // caller wrote it.
  std::string action = base::AsciiLower(base::TrimSpace(cmd.action));
  if (action != "play_now" && action != "enqueue" && action != "transport" &&
      action != "start_radio") {
    return Error::New("unsupported playback action");
  }
  PlaybackCommand out = cmd;
  if (out.source.empty()) out.source = "agent";
  // One hidden id refuses the whole command, where the filters would drop it and go on. A command
  // without ids, such as a transport one, skips the lookup.
  if (!out.ids.empty()) {
    auto visible = visibleIDs(ctx, out.ids);
    if (!visible) return visible.error();
    for (const auto& id : out.ids) {
      if (visible->count(id) == 0) return Error::New("entity not found");
    }
  }
  // Having no publisher is not an error: the answer has 0 players and delivered false.
  int64_t players = PublishPlayback ? PublishPlayback(ctx, out) : 0;
  return PlaybackAnswer{.players = players, .delivered = players > 0};
}

base::Result<PlayersAnswer> Service::ListPlayers(const base::Context& ctx) {
  if (!AllowPlayerControl) return Error::New("player list is owner-only");
  if (ListPlayerItems) {
    auto items = ListPlayerItems(ctx);
    if (!items) return items.error();
    // Members in braces are set in order, so the size is read before items is moved away.
    return PlayersAnswer{.players = static_cast<int64_t>(items->size()),
                         .items = std::move(*items)};
  }
  // The bare count is used only when no list function is set; items then stays empty.
  return PlayersAnswer{.players = PlayerCount ? PlayerCount() : 0};
}

}  // namespace orvane::agentapi

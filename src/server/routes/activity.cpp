// The admin activity table, its notes from the playback paths and its
// snapshot.
#include "server/routes/activity.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "graph/evidence/file_probes.h"
#include "graph/household/household.h"
#include "graph/reads/entity_reads.h"
#include "graph/store.h"
#include "media/vocabulary.h"
#include "server/http/reply.h"

namespace orvane::server::routes {

using http::baseName;
using http::Request;

namespace {

// Gives an owned string, so the result does not depend on the lifetime of the view passed in.
std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// An attribute as trimmed text; a value of another kind in its plain text
// form, null and absent as "".
std::string attrText(const base::JsonObject& attrs, std::string_view key) {
  auto it = attrs.find(key);
  if (it == attrs.end()) return "";
  const auto& v = it->value();
  if (v.is_string()) return trimmed(std::string_view(v.get_string()));
  if (v.is_null()) return "";
  if (v.is_bool()) return v.get_bool() ? "true" : "false";
  if (v.is_int64()) return std::to_string(v.get_int64());
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  if (v.is_double()) return base::FormatJsonFloat(v.get_double());
  // Only arrays and objects get this far, and they come back as their JSON text.
  return trimmed(base::ToJSON(v));
}

// The part of the type before its first dot; "" without a dot or with one
// at the start.
std::string modeOfType(std::string_view type) {
  auto dot = type.find('.');
  if (dot == std::string_view::npos || dot == 0) return "";
  // For example, "tv.episode" gives "tv".
  return std::string(type.substr(0, dot));
}

void activityTitle(const core::Entity* entity, const core::File& file, ActivitySession& s) {
  // Without an entity the file names the session: the last part of its path, then of its uri, then
  // a fixed text, so the title is never empty on this branch.
  if (entity == nullptr) {
    std::string name = baseName(file.path);
    if (name.empty()) name = baseName(file.uri);
    s.title = name.empty() ? "Unknown item" : name;
    s.subtitle.clear();
    return;
  }
  // The first candidate that is not blank wins, from the title attribute down to the entity's id.
  for (const std::string& candidate :
       {attrText(entity->attrs, "title"), attrText(entity->attrs, "name"),
        trimmed(entity->sortName), trimmed(entity->canonicalName), trimmed(entity->id)}) {
    if (!candidate.empty()) {
      s.title = candidate;
      break;
    }
  }
  std::vector<std::string> parts;
  for (std::string_view key : {"artist", "album", "showTitle", "seriesTitle", "platform"}) {
    std::string v = attrText(entity->attrs, key);
    // A part equal to the title is skipped, and the check below drops repeats without regard to
    // case: artist "Blue" and album "BLUE" under the title "One" leave just "Blue".
    if (v.empty() || v == s.title) continue;
    const bool seen = std::any_of(parts.begin(), parts.end(),
                                  [&](const std::string& p) { return base::EqualFold(p, v); });
    if (!seen) parts.push_back(std::move(v));
  }
  s.subtitle = fmt::format("{}", fmt::join(parts, " \u00b7 "));
}

// Whether the stream's disposition marks it as an attached picture (cover
// art inside the file, not a video to show).
bool attachedPicture(const core::FileStream& st) {
  // The disposition is stored as JSON text. If it is empty, malformed or not an object, the stream
  // counts as an ordinary one.
  if (st.disposition.empty()) return false;
  auto parsed = base::ParseJson(st.disposition.text);
  if (!parsed || !parsed->is_object()) return false;
  auto it = parsed->get_object().find("attached_pic");
  if (it == parsed->get_object().end()) return false;
  // The flag is accepted as a boolean, as any number other than 0, or as the text "1" or "true" in
  // any case. Other kinds, null among them, mean no.
  const auto& v = it->value();
  if (v.is_bool()) return v.get_bool();
  if (v.is_int64()) return v.get_int64() != 0;
  if (v.is_uint64()) return v.get_uint64() != 0;
  if (v.is_double()) return v.get_double() != 0;
  if (v.is_string()) {
    const std::string t = base::AsciiLower(std::string_view(v.get_string()));
    return t == "1" || t == "true";
  }
  return false;
}

const core::FileStream* firstVideo(const std::vector<core::FileStream>& streams) {
  for (const auto& st : streams) {
    // Cover art is stored as a video stream, so without the second test a music file with a cover
    // would be labelled as video. The pointer returned here and in firstAudio points into streams
    // and must not outlive it.
    if (st.streamType == "video" && !attachedPicture(st)) return &st;
  }
  return nullptr;
}

const core::FileStream* firstAudio(const std::vector<core::FileStream>& streams) {
  for (const auto& st : streams) {
    if (st.streamType == "audio") return &st;
  }
  return nullptr;
}

std::string codecLabel(const core::FileStream& st, std::string_view fallback) {
  // The normalized name comes first, then the stored one as it is, then the caller's fallback, so
  // the label is not empty as long as the fallback is not.
  std::string label = media::normalizeCodec(st.codec);
  if (label.empty()) label = trimmed(st.codec);
  if (label.empty()) label = fallback;
  return base::ToUpperSimple(label);
}

// Rounds to the nearest whole number with halves away from zero: 127500 bits per second give 128.
int64_t kbps(double bitsPerSecond) { return std::llround(bitsPerSecond / 1000.0); }

}  // namespace

std::string genericActivityQuality(std::string_view hint,
                                   const std::vector<core::FileStream>& streams,
                                   const core::File& file) {
  // The sources go from most to least specific, and the first that applies decides. A hint
  // overrides all that is known about the file.
  if (!hint.empty()) return base::ToUpperSimple(hint);
  // A video of height 1080 gives "1080p"; without a height its codec is the label. The audio is
  // not consulted once there is a video stream.
  if (const auto* video = firstVideo(streams)) {
    if (video->height > 0) return fmt::format("{}p", video->height);
    return codecLabel(*video, "Video");
  }
  if (const auto* audio = firstAudio(streams)) {
    std::string label = codecLabel(*audio, "Audio");
    // An audio bitrate of 256000 adds "256 kbps" after the codec; an unknown one leaves the codec
    // alone.
    if (audio->bitrate > 0) {
      label = fmt::format("{} {} kbps", label, kbps(static_cast<double>(audio->bitrate)));
    }
    return label;
  }
  // Without usable streams the extension serves, stripped of spaces and dots, so ".flac" reads
  // "FLAC".
  const std::string_view ext = base::TrimFunc(base::TrimSpace(std::string_view(file.extension)),
                                              [](char32_t cp) { return cp == '.'; });
  if (!ext.empty()) return base::ToUpperSimple(ext);
  return "Original";
}

int64_t genericActivityBitrateKbps(const std::vector<core::FileStream>& streams,
                                   const core::File& file) {
  int64_t sum = 0;
  for (const auto& st : streams) {
    // Unknown bitrates, stored as 0 or less, are left out. One known stream is enough for the sum
    // to be used in place of the estimate below.
    if (st.bitrate > 0) sum += st.bitrate;
  }
  if (sum >= 1) return kbps(static_cast<double>(sum));
  if (file.size < 1) return 0;
  int64_t videoMs = 0;
  int64_t audioMs = 0;
  for (const auto& st : streams) {
    if (st.streamType == "video") videoMs = std::max(videoMs, st.durationMs);
    if (st.streamType == "audio") audioMs = std::max(audioMs, st.durationMs);
  }
  // The longest video stream gives the duration, and audio counts only when no video duration is
  // known. If neither is known the result is 0, which also avoids a division by zero.
  const int64_t durationMs = videoMs > 0 ? videoMs : audioMs;
  if (durationMs <= 0) return 0;
  const double seconds = static_cast<double>(durationMs) / 1000.0;
  // The average over the whole file: 1000000000 bytes in 4000 seconds are 2000000 bits per second,
  // so 2000.
  return kbps(static_cast<double>(file.size) * 8.0 / seconds);
}

void WriteJSON(base::JsonWriter& w, const AdminActivitySession& v) {
  // The profile name comes from the view and the rest from the session. The session's userAgent is
  // not written, so it stays on the server. Members written with MemberOmitEmpty are absent when
  // not known, and readers must allow for that.
  const ActivitySession& s = v.session;
  w.BeginObject();
  w.Member("id", s.id);
  w.Member("profileId", s.profileId);
  w.Member("profileName", v.profileName);
  w.Member("entityId", s.entityId);
  w.Member("title", s.title);
  w.MemberOmitEmpty("subtitle", s.subtitle);
  w.MemberOmitEmpty("type", s.type);
  w.MemberOmitEmpty("modeId", s.modeId);
  w.MemberOmitEmpty("fileId", s.fileId);
  w.MemberOmitEmpty("filePath", s.filePath);
  w.Member("decision", s.decision);
  w.MemberOmitEmpty("delivery", s.delivery);
  w.MemberOmitEmpty("quality", s.quality);
  w.MemberOmitEmpty("bitrateKbps", s.bitrateKbps);
  w.MemberOmitEmpty("videoCodec", s.videoCodec);
  w.MemberOmitEmpty("audioCodec", s.audioCodec);
  w.MemberOmitEmpty("container", s.container);
  w.Member("startedAt", s.startedAt);
  w.Member("lastSeenAt", s.lastSeenAt);
  w.MemberOmitEmpty("positionSec", s.positionSec);
  w.MemberOmitEmpty("durationSec", s.durationSec);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const AdminActivitySummary& v) {
  w.BeginObject();
  w.Member("total", v.total);
  w.Member("directPlay", v.directPlay);
  w.Member("remux", v.remux);
  w.Member("transcode", v.transcode);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const AdminActivityResponse& v) {
  w.BeginObject();
  w.MemberArray("sessions", v.sessions);
  w.Member("summary", v.summary);
  w.EndObject();
}

ActivityTracker::ActivityTracker(ActivityOptions opts) : opts_(std::move(opts)) {}

std::string ActivityTracker::activeProfile(const Request& r) const {
  // Without the callback the profile is empty, which the callers below turn into "default".
  return opts_.activeProfile ? opts_.activeProfile(r) : std::string();
}

ActivitySession ActivityTracker::baseActivitySession(const Request& r, std::string_view entityId,
                                                     const core::Entity* entity,
                                                     const core::File& file) {
  ActivitySession s;
  std::string profile = activeProfile(r);
  // upsertActivity and endActivity apply the same default. All three must agree, or a session
  // could be noted under one key and ended under another.
  if (profile.empty()) profile = "default";
  s.profileId = profile;
  s.entityId = std::string(entityId);
  // One profile has one session per entity, so the same title played on two devices of a profile
  // shares a row.
  s.id = s.profileId + "|" + s.entityId;
  if (entity != nullptr) {
    s.type = entity->type;
    // An entity without a mode of its own takes it from its type, as the part before the first
    // dot.
    s.modeId = entity->modeId.empty() ? modeOfType(entity->type) : entity->modeId;
  }
  activityTitle(entity, file, s);
  s.fileId = file.id;
  s.filePath = file.path;
  // The clock can be replaced through the options. Both times start equal, and upsertActivity puts
  // back the older start when it merges.
  const base::Time now = opts_.now ? opts_.now() : base::Time::Now();
  s.startedAt = now;
  s.lastSeenAt = now;
  s.userAgent = trimmed(r.headers.Get("User-Agent"));
  return s;
}

std::optional<ActivitySession> ActivityTracker::activityForEntity(const Request& r,
                                                                  std::string_view rawId,
                                                                  const core::Entity* entity) {
  const std::string entityId = trimmed(rawId);
  if (entityId.empty()) return std::nullopt;
  std::optional<core::Entity> loaded;
  core::File file;
  if (opts_.store != nullptr) {
    // Failed lookups count as absent: the session is noted with what is
    // known.
    if (entity == nullptr) {
      auto got = opts_.store->reads().Entity(r.ctx, entityId);
      if (got && got->has_value()) loaded = std::move(**got);
    }
    auto found = opts_.store->reads().FileForEntityInLibraries(r.ctx, entityId, nullptr);
    if (found) file = std::move(*found);
  }
  // The pointer refers to the local loaded, which is fine because baseActivitySession copies what
  // it needs before this function returns.
  if (entity == nullptr && loaded) entity = &*loaded;
  return baseActivitySession(r, entityId, entity, file);
}

void ActivityTracker::noteGenericStreamActivity(const Request& r, std::string_view rawId,
                                                const core::Entity* entity,
                                                std::string_view decision,
                                                std::string_view qualityHint,
                                                const core::File& file) {
  const std::string entityId = trimmed(rawId);
  if (entityId.empty()) return;
  std::vector<core::FileStream> streams;
  // Streams are looked up only for a file with an id. Without them the quality and bitrate fall
  // back on the file's extension and size.
  if (opts_.store != nullptr && !file.id.empty()) {
    auto got = opts_.store->fileProbes().FileStreams(r.ctx, file.id);
    if (got) streams = std::move(*got);  // a failure counts as no streams
  }
  ActivitySession s = baseActivitySession(r, entityId, entity, file);
  // The decision may be empty here; upsertActivity then keeps the earlier one or settles on
  // "direct_play".
  s.decision = trimmed(decision);
  s.delivery = "stream";
  s.quality = genericActivityQuality(qualityHint, streams, file);
  s.bitrateKbps = genericActivityBitrateKbps(streams, file);
  if (const auto* video = firstVideo(streams)) s.videoCodec = media::normalizeCodec(video->codec);
  if (const auto* audio = firstAudio(streams)) s.audioCodec = media::normalizeCodec(audio->codec);
  s.container = media::normalizeContainer(file.extension, "");
  upsertActivity(std::move(s));
}

void ActivityTracker::notePlaybackPlanActivity(const Request& r,
                                               const playback::playbackPlan& plan,
                                               const core::File& file) {
  const std::string entityId = trimmed(plan.entityId);
  if (entityId.empty()) return;
  std::optional<core::Entity> entity;
  if (opts_.store != nullptr) {
    auto got = opts_.store->reads().Entity(r.ctx, entityId);
    if (got && got->has_value()) entity = std::move(**got);  // a failure counts as absent
  }
  ActivitySession s = baseActivitySession(r, entityId, entity ? &*entity : nullptr, file);
  s.decision = plan.playMethod;
  s.delivery = plan.protocol;
  // A plan without an output height leaves the quality empty, so the merge keeps what an earlier
  // note said.
  if (plan.output.height > 0) s.quality = fmt::format("{}p", plan.output.height);
  int64_t bitrate = plan.output.videoBitrate + plan.output.audioBitrate;
  // When the plan sets no output bitrates, the source's video and audio streams are added up in
  // their place; subtitles and other kinds do not count.
  if (bitrate <= 0) {
    bitrate = 0;
    for (const auto& st : plan.source.streams) {
      if (st.type == "video" || st.type == "audio") bitrate += st.bitrate;
    }
  }
  // Left at 0 when nothing is known, which upsertActivity reads as keep the old value. Otherwise
  // 5128000 becomes 5128.
  if (bitrate > 0) s.bitrateKbps = static_cast<int64_t>(std::llround(bitrate / 1000.0));
  s.videoCodec = plan.output.videoCodec;
  s.audioCodec = plan.output.audioCodec;
  s.container = plan.output.container;
  s.durationSec = plan.durationSec;
  upsertActivity(std::move(s));
}

void ActivityTracker::notePlaybackProgressActivity(const Request& r, const core::Entity* entity,
                                                   const core::PlaybackProgress& progress) {
  // Finished playback removes the row at once, without waiting for it to expire. An empty profile
  // is passed on as it is, since endActivity applies the default.
  if (progress.completed) {
    endActivity(activeProfile(r), progress.entityId);
    return;
  }
  auto s = activityForEntity(r, progress.entityId, entity);
  if (!s) return;
  // Left empty so that the merge keeps how the session was being played.
  s->decision.clear();
  s->delivery.clear();
  // Progress reports bring only the position and duration. Quality, codecs, container and bitrate
  // are unset in s as well, so the merge keeps those from the note made when playback began.
  s->positionSec = progress.positionSec;
  s->durationSec = progress.durationSec;
  upsertActivity(std::move(*s));
}

void ActivityTracker::notePlaybackEventActivity(const Request& r, const core::Entity* entity,
                                                std::string_view entityId,
                                                std::string_view eventType, double positionSec,
                                                double durationSec) {
  // These four types count as signs of life and go through the progress path; "skip" and
  // "complete" end the session. Any other type leaves the table untouched.
  if (eventType == "play" || eventType == "start" || eventType == "repeat" ||
      eventType == "progress") {
    core::PlaybackProgress p;
    p.entityId = std::string(entityId);
    p.positionSec = positionSec;
    p.durationSec = durationSec;
    notePlaybackProgressActivity(r, entity, p);
  } else if (eventType == "skip" || eventType == "complete") {
    endActivity(activeProfile(r), entityId);
  }
}

void ActivityTracker::upsertActivity(ActivitySession s) {
  s.entityId = trimmed(s.entityId);
  if (s.entityId.empty()) return;
  if (s.profileId.empty()) s.profileId = "default";
  // The id is rebuilt from the trimmed parts, so a caller's own id cannot put the session under a
  // different key.
  s.id = s.profileId + "|" + s.entityId;
  const base::Time now = opts_.now ? opts_.now() : base::Time::Now();
  if (s.startedAt.IsZero()) s.startedAt = now;
  if (s.lastSeenAt.IsZero()) s.lastSeenAt = now;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(s.id);
    // Only a session seen within kLive is continued. An older one is overwritten whole, with a new
    // start time and nothing carried over, even if no snapshot has removed it yet.
    if (it != sessions_.end() && now.Sub(it->second.lastSeenAt) <= kLive) {
      const ActivitySession& old = it->second;
      s.startedAt = old.startedAt;
      // A new value wins unless it is empty, in which case the previous one stays. The chosen text
      // is trimmed in either case.
      auto keep = [](std::string& fresh, const std::string& previous) {
        fresh = trimmed(fresh.empty() ? previous : fresh);
      };
      keep(s.title, old.title);
      keep(s.subtitle, old.subtitle);
      keep(s.type, old.type);
      keep(s.modeId, old.modeId);
      keep(s.fileId, old.fileId);
      keep(s.filePath, old.filePath);
      keep(s.decision, old.decision);
      keep(s.delivery, old.delivery);
      keep(s.quality, old.quality);
      keep(s.videoCodec, old.videoCodec);
      keep(s.audioCodec, old.audioCodec);
      keep(s.container, old.container);
      keep(s.userAgent, old.userAgent);
      if (s.bitrateKbps <= 0) s.bitrateKbps = old.bitrateKbps;
      // Zero means not known: after a position of 120, a note without one keeps 120.
      if (s.positionSec <= 0 && old.positionSec > 0) s.positionSec = old.positionSec;
      if (s.durationSec <= 0 && old.durationSec > 0) s.durationSec = old.durationSec;
    }
    // These defaults must come after the merge. Set earlier, they would hide the old values, and a
    // progress note would turn a running "transcode" into "direct_play".
    if (s.decision.empty()) s.decision = "direct_play";
    if (s.delivery.empty()) s.delivery = "stream";
    // The key is copied out before s is moved into the map, so it does not depend on which side of
    // the assignment is evaluated first.
    std::string id = s.id;
    sessions_[std::move(id)] = std::move(s);
  }
  // This runs after the block above has released mu_, because activitySnapshot locks it again. It
  // also keeps the store lookups and the publishing outside the lock.
  publishActivitySnapshot();
}

void ActivityTracker::endActivity(std::string_view profileId, std::string_view rawEntityId) {
  const std::string entityId = trimmed(rawEntityId);
  if (entityId.empty()) return;
  const std::string profile = profileId.empty() ? "default" : std::string(profileId);
  {
    std::lock_guard lk(mu_);
    // Erasing an unknown key does nothing, so ending a session twice does no harm. The snapshot is
    // published either way.
    sessions_.erase(profile + "|" + entityId);
  }
  publishActivitySnapshot();
}

// Besides copying the table this removes expired sessions, so they go when somebody looks and no
// timer is needed for it.
std::vector<ActivitySession> ActivityTracker::activitySnapshot(base::Time now) {
  std::vector<ActivitySession> out;
  {
    std::lock_guard lk(mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      // A session exactly kLive old still counts, in line with the <= test in upsertActivity.
      if (now.Sub(it->second.lastSeenAt) > kLive) {
        it = sessions_.erase(it);
        continue;
      }
      out.push_back(it->second);
      ++it;
    }
  }
  // The oldest start comes first and equal starts go by title, so rows keep their places between
  // snapshots instead of following the map's keys.
  std::sort(out.begin(), out.end(), [](const ActivitySession& a, const ActivitySession& b) {
    if (int c = a.startedAt.Compare(b.startedAt); c != 0) return c < 0;
    return a.title < b.title;
  });
  return out;
}

base::Result<AdminActivityResponse> ActivityTracker::adminActivityPayload(
    const base::Context& ctx) {
  // "default" has a name even without a store; a stored profile with that id replaces it.
  std::map<std::string, std::string, std::less<>> names{{"default", "Default"}};
  if (opts_.store != nullptr) {
    auto profiles = opts_.store->household().ListProfiles(ctx);
    // A failed profile list fails the whole payload, unlike the lookups made for a note, which
    // carry on without their data.
    if (!profiles) return profiles.error();
    for (const auto& p : *profiles) names[p.id] = p.name;
  }
  AdminActivityResponse out;
  const base::Time now = opts_.now ? opts_.now() : base::Time::Now();
  for (auto& s : activitySnapshot(now)) {
    AdminActivitySession view;
    auto it = names.find(s.profileId);
    if (it != names.end()) view.profileName = trimmed(it->second);
    // A session whose profile is gone or has a blank name shows the profile id instead.
    if (view.profileName.empty()) view.profileName = s.profileId;
    ++out.summary.total;
    // "direct_stream" is counted as remux, and each decision other than these two as direct play.
    // Every session falls in exactly one group, so the three counts add up to total.
    if (s.decision == "transcode") {
      ++out.summary.transcode;
    } else if (s.decision == "direct_stream") {
      ++out.summary.remux;
    } else {
      ++out.summary.directPlay;
    }
    // s is moved only after its profile id and decision have been read above.
    view.session = std::move(s);
    out.sessions.push_back(std::move(view));
  }
  return out;
}

void ActivityTracker::publishActivitySnapshot() {
  if (opts_.live == nullptr) return;
  // Publishing uses a background context, so it is not cut short when the request that caused it
  // ends.
  auto payload = adminActivityPayload(base::Context::Background());
  if (!payload) {
    // A failure is reported to diag when one is set, and nothing is published. The table has
    // already changed by then, so the next successful snapshot includes this change.
    if (opts_.diag) {
      opts_.diag("activity", false, base::JsonObject{{"error", payload.error().message()}});
    }
    return;
  }
  // The payload is written as text and parsed back so that the live channel gets a JSON value with
  // the same members that WriteJSON gives.
  auto value = base::ParseJson(base::ToJSON(*payload));
  if (!value) return;  // our own writer's output always parses
  opts_.live->Publish("activity", *value);
}

}  // namespace orvane::server::routes

// The owner's settings screen: GET and PUT /api/settings. The answer says
// for every outside-service credential only whether one is configured and
// where it comes from, never its value. A PUT is validated whole before
// anything is written, and what was validated is exactly what is stored.
#include "server/routes/routes_settings.h"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "graph/settings/settings.h"
#include "graph/store.h"
#include "server/http/events.h"
#include "server/http/reply.h"
#include "server/kernel/services.h"
#include "server/schedule/maintenance_config.h"

namespace orvane::server::routes {

using http::Request;
using http::ResponseWriter;
using maintenance::MetadataMaintenanceView;
using pipeline::keySource;
using pipeline::keySourceWithBundled;
using pipeline::truthy;
using scan::libraryScanViewOf;
using scan::localTime;
using schedule::kMaintenanceModeMessage;
using schedule::MaintenanceConfig;
using schedule::maintenanceConfigFrom;
using schedule::maintenanceModeOf;
using schedule::validateMetadataMaintenanceConfig;

namespace {

constexpr std::size_t kSettingsBodyLimit = 16 * 1024;
// What the settings answer says of a stored secret that cannot be opened.
constexpr std::string_view kSecretCannotOpen = "cannot be opened, enter it again";

std::string settingOf(const std::map<std::string, std::string>& s, const std::string& key) {
  auto it = s.find(key);
  return it == s.end() ? std::string() : it->second;
}

// "off", "daily" or "interval" after trimming and lower-casing.
std::optional<std::string> libraryScanModeOf(std::string_view text) {
  std::string v = base::AsciiLower(base::TrimSpace(text));
  if (v == "off" || v == "daily" || v == "interval") return v;
  return std::nullopt;
}

// --- the settings patch ---

struct MaintenancePatch {
  std::optional<std::string> mode;
  std::optional<bool> fillMissingOnly;
  std::optional<bool> enabled;
  std::optional<int64_t> startHour, endHour, batchSize, refreshDays, missingArtworkRetryDays;
};

struct LibraryScanPatch {
  std::optional<std::string> mode;
  std::optional<int64_t> hour, intervalHours;
};

// The text members in the order of their keys.
struct TextMember {
  const char* member;
  const char* key;
};
constexpr TextMember kTextMembers[] = {
    {"tmdbApiKey", "tmdb_api_key"},
    {"igdbClientId", "igdb_client_id"},
    {"igdbClientSecret", "igdb_client_secret"},
    {"lastfmApiKey", "lastfm_api_key"},
    {"discogsToken", "discogs_token"},
    {"fanarttvApiKey", "fanarttv_api_key"},
    {"setlistfmApiKey", "setlistfm_api_key"},
    {"llmEndpoint", "llm_endpoint"},
    {"llmApiKey", "llm_api_key"},
    {"llmModel", "llm_model"},
    {"embeddingEndpoint", "embedding_endpoint"},
    {"embeddingApiKey", "embedding_api_key"},
    {"embeddingModel", "embedding_model"},
    {"acousticbrainzDump", "acousticbrainz_dump"},
    {"allmusicEnabled", "allmusic_enabled"},
    {"acoustidApiKey", "acoustid_api_key"},
};

// The credential keys whose change queues missing metadata, in test order.
constexpr const char* kCredentialKeys[] = {
    "tmdb_api_key",   "acoustid_api_key", "igdb_client_id",   "igdb_client_secret",
    "lastfm_api_key", "discogs_token",    "fanarttv_api_key", "setlistfm_api_key",
};

struct SettingsPatch {
  std::map<std::string, std::string> texts;  // settings key -> value as sent
  std::optional<bool> showHidden;
  std::optional<MaintenancePatch> maintenance;
  std::optional<LibraryScanPatch> libraryScan;
};

base::Error typeError(std::string_view member, std::string_view want) {
  return base::errorf("json: member {} must be {}", base::Quote(member), want);
}

base::Error readString(const base::JsonObject& o, std::string_view k,
                       std::optional<std::string>& out) {
  auto it = o.find(k);
  if (it == o.end() || it->value().is_null()) return {};
  if (!it->value().is_string()) return typeError(k, "a string");
  out = std::string(it->value().as_string());
  return {};
}

base::Error readBool(const base::JsonObject& o, std::string_view k, std::optional<bool>& out) {
  auto it = o.find(k);
  if (it == o.end() || it->value().is_null()) return {};
  if (!it->value().is_bool()) return typeError(k, "a boolean");
  out = it->value().as_bool();
  return {};
}

// The flag for alternate versions: a boolean, or a text that is on when
// truthy accepts it ("1", "on", "yes", "true" or "enabled", trimmed, any
// case) and off otherwise. Either way it is stored as "true" or "false"
// only: the browse index's triggers compare the stored value without
// trimming, so a stored " Yes " would hide versions that the settings
// answer reports as shown.
base::Error readShowHidden(const base::JsonObject& o, std::optional<bool>& out) {
  constexpr std::string_view k = "showHiddenTracksAndAlbums";
  auto it = o.find(k);
  if (it != o.end() && it->value().is_string()) {
    out = truthy(it->value().as_string());
    return {};
  }
  return readBool(o, k, out);
}

base::Error readInt(const base::JsonObject& o, std::string_view k, std::optional<int64_t>& out) {
  auto it = o.find(k);
  if (it == o.end() || it->value().is_null()) return {};
  const auto& v = it->value();
  if (v.is_int64()) {
    out = v.as_int64();
  } else if (v.is_uint64() && v.as_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(v.as_uint64());
  } else {
    return typeError(k, "an integer");
  }
  return {};
}

// Decodes the first JSON value of the body's first 16 KiB; anything after
// it is not read, unknown members are ignored.
base::Result<SettingsPatch> decodePatch(std::string_view body) {
  if (body.size() > kSettingsBodyLimit) body = body.substr(0, kSettingsBodyLimit);
  if (base::TrimSpace(body).empty()) return base::Error::New("EOF");
  auto parsed = base::ParseJsonPrefix(body);
  // A body that ends inside its first value (cut off at the limit, too).
  if (!parsed && parsed.error().Is(base::kErrJsonIncomplete)) {
    return base::Error::New("unexpected EOF");
  }
  if (!parsed) return base::errorf("invalid JSON: {}", parsed.error().message());
  base::JsonValue v = std::move(*parsed);
  if (!v.is_object()) return base::Error::New("json: settings patch must be an object");
  const auto& o = v.as_object();
  SettingsPatch patch;
  for (const auto& m : kTextMembers) {
    std::optional<std::string> text;
    if (auto err = readString(o, m.member, text)) return err;
    if (text) patch.texts[m.key] = *text;
  }
  if (auto err = readShowHidden(o, patch.showHidden)) return err;
  if (auto it = o.find("metadataMaintenance"); it != o.end() && !it->value().is_null()) {
    if (!it->value().is_object()) return typeError("metadataMaintenance", "an object");
    const auto& mo = it->value().as_object();
    MaintenancePatch mp;
    if (auto err = readString(mo, "mode", mp.mode)) return err;
    if (auto err = readBool(mo, "fillMissingOnly", mp.fillMissingOnly)) return err;
    if (auto err = readBool(mo, "enabled", mp.enabled)) return err;
    if (auto err = readInt(mo, "startHour", mp.startHour)) return err;
    if (auto err = readInt(mo, "endHour", mp.endHour)) return err;
    if (auto err = readInt(mo, "batchSize", mp.batchSize)) return err;
    if (auto err = readInt(mo, "refreshDays", mp.refreshDays)) return err;
    if (auto err = readInt(mo, "missingArtworkRetryDays", mp.missingArtworkRetryDays)) {
      return err;
    }
    patch.maintenance = mp;
  }
  if (auto it = o.find("libraryScan"); it != o.end() && !it->value().is_null()) {
    if (!it->value().is_object()) return typeError("libraryScan", "an object");
    const auto& lo = it->value().as_object();
    LibraryScanPatch lp;
    if (auto err = readString(lo, "mode", lp.mode)) return err;
    if (auto err = readInt(lo, "hour", lp.hour)) return err;
    if (auto err = readInt(lo, "intervalHours", lp.intervalHours)) return err;
    patch.libraryScan = lp;
  }
  return patch;
}

std::string boolText(bool b) { return b ? "true" : "false"; }

// The settings rows a valid patch writes, or the 400 message of an invalid
// one. Nothing is written before the whole patch passed.
base::Result<std::map<std::string, std::string>> plannedWrites(
    const SettingsPatch& patch, const std::map<std::string, std::string>& current) {
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : patch.texts) out[key] = std::string(base::TrimSpace(value));
  if (patch.showHidden) out["show_hidden_tracks_albums"] = boolText(*patch.showHidden);

  if (patch.maintenance) {
    const MaintenancePatch& mp = *patch.maintenance;
    MaintenanceConfig c = maintenanceConfigFrom(current);
    if (mp.mode) {
      auto mode = maintenanceModeOf(*mp.mode);
      if (!mode) return base::Error::New(std::string(kMaintenanceModeMessage));
      c.mode = *mode;
    } else if (mp.enabled) {
      // Disabling always switches maintenance off; enabling wakes an "off"
      // schedule and keeps a running mode as it is.
      if (!*mp.enabled) {
        c.mode = "off";
      } else if (c.mode == "off") {
        c.mode = "scheduled";
      }
    }
    if (mp.fillMissingOnly) c.fillMissingOnly = *mp.fillMissingOnly;
    if (mp.startHour) c.startHour = *mp.startHour;
    if (mp.endHour) c.endHour = *mp.endHour;
    if (mp.batchSize) c.batchSize = *mp.batchSize;
    if (mp.refreshDays) c.refreshDays = *mp.refreshDays;
    if (mp.missingArtworkRetryDays) c.missingArtworkRetryDays = *mp.missingArtworkRetryDays;
    if (auto err = validateMetadataMaintenanceConfig(c)) return err;
    if (mp.mode || mp.enabled) {
      out["metadata_maintenance_mode"] = c.mode;
      out["metadata_maintenance_enabled"] = boolText(c.mode != "off");
    }
    if (mp.fillMissingOnly) out["metadata_fill_missing_only"] = boolText(c.fillMissingOnly);
    if (mp.startHour) out["metadata_maintenance_start_hour"] = std::to_string(c.startHour);
    if (mp.endHour) out["metadata_maintenance_end_hour"] = std::to_string(c.endHour);
    if (mp.batchSize) out["metadata_maintenance_batch_size"] = std::to_string(c.batchSize);
    if (mp.refreshDays) out["metadata_refresh_days"] = std::to_string(c.refreshDays);
    if (mp.missingArtworkRetryDays) {
      out["missing_artwork_retry_days"] = std::to_string(c.missingArtworkRetryDays);
    }
  }

  if (patch.libraryScan) {
    const LibraryScanPatch& lp = *patch.libraryScan;
    if (lp.mode) {
      auto mode = libraryScanModeOf(*lp.mode);
      if (!mode) return base::Error::New("library scan mode must be off, daily or interval");
      out["library_scan_mode"] = *mode;
    }
    if (lp.hour) {
      if (*lp.hour < 0 || *lp.hour > 23) {
        return base::Error::New("library scan hour must be between 0 and 23");
      }
      out["library_scan_hour"] = std::to_string(*lp.hour);
    }
    if (lp.intervalHours) {
      if (*lp.intervalHours < 1 || *lp.intervalHours > 168) {
        return base::Error::New("library scan interval must be between 1 and 168 hours");
      }
      out["library_scan_interval_hours"] = std::to_string(*lp.intervalHours);
    }
  }
  return out;
}

void writeSource(base::JsonWriter& j, std::string_view name,
                 const std::pair<bool, std::string>& s) {
  j.Member(std::string(name) + "Configured", s.first);
  j.Member(std::string(name) + "Source", s.second);
}

}  // namespace

// --- shared helpers ---

int64_t countSMBShares(std::string_view stored) {
  std::string_view v = base::TrimSpace(stored);
  if (v.empty()) return 0;
  auto parsed = base::ParseJson(v);
  if (!parsed || !parsed->is_array()) return 0;
  return static_cast<int64_t>(parsed->as_array().size());
}

// --- handlers ---

void SettingsRoutes::getSettings(ResponseWriter& w, Request& r) {
  if (Store == nullptr) {
    writeErr(w, 500, "settings: no catalogue");
    return;
  }
  // A secret sealed under a key this catalogue no longer has counts as
  // unset below and is named at the end, instead of failing the document.
  auto all = Store->settings().GetSettingsSkippingUnopened(r.ctx);
  if (!all) {
    writeErr(w, 500, all.error());
    return;
  }
  const auto& s = all->values;
  const ProviderKeyEnv& env = providerKeys_;
  auto src = [&](const char* key, const std::string& envValue) {
    return keySource(settingOf(s, key), envValue);
  };
  auto bundled = [&](const char* key, const std::string& envValue, const std::string& def) {
    return keySourceWithBundled(settingOf(s, key), envValue, def);
  };

  base::JsonWriter j;
  j.BeginObject();
  writeSource(j, "tmdb", bundled("tmdb_api_key", env.TMDBAPIKey, env.BundledTMDBAPIKey));
  auto igdbId = src("igdb_client_id", env.IGDBClientID);
  auto igdbSecret = src("igdb_client_secret", env.IGDBClientSecret);
  bool igdb = igdbId.first && igdbSecret.first;
  writeSource(j, "igdb", {igdb, igdb ? igdbId.second : "none"});
  writeSource(j, "lastfm", src("lastfm_api_key", env.LastFMAPIKey));
  writeSource(j, "discogs", bundled("discogs_token", env.DiscogsToken, env.BundledDiscogsToken));
  writeSource(j, "fanarttv", src("fanarttv_api_key", env.FanartTVAPIKey));
  writeSource(j, "setlistfm", src("setlistfm_api_key", env.SetlistFMAPIKey));
  writeSource(j, "llm", src("llm_endpoint", env.LLMEndpoint));
  writeSource(j, "embedding", src("embedding_endpoint", env.EmbeddingEndpoint));
  writeSource(j, "acousticbrainz", src("acousticbrainz_dump", env.AcousticBrainzDump));
  auto acoustid = bundled("acoustid_api_key", env.AcoustIDAPIKey, env.BundledAcoustIDKey);
  writeSource(j, "acoustid", acoustid);
  const std::string storedAllmusic = settingOf(s, "allmusic_enabled");
  std::string allmusic(base::TrimSpace(storedAllmusic));
  if (allmusic.empty()) allmusic = env.AllMusicEnabled;
  j.Member("allmusicEnabled", truthy(allmusic));
  j.Member("smbShareCount", countSMBShares(settingOf(s, "smb_shares")));
  j.Member("showHiddenTracksAndAlbums", truthy(settingOf(s, "show_hidden_tracks_albums")));

  j.Key("metadataMaintenance");
  if (tasks_.maintenanceView) {
    j.Write(tasks_.maintenanceView(r.ctx));
  } else {
    j.Write(MetadataMaintenanceView{.config = maintenanceConfigFrom(s)});
  }

  // The library scan schedule view, its next run on the schedule's clock.
  base::Time now = schedule_ != nullptr ? schedule_->Now() : localTime(base::Time::Now());
  j.Member("libraryScan", libraryScanViewOf(s, now));
  if (!all->unopened.empty()) {
    // By the member that PUT takes for the key, else by the key itself.
    j.Key("unreadableSecrets");
    j.BeginObject();
    for (const std::string& key : all->unopened) {
      std::string member = key;
      for (const auto& m : kTextMembers) {
        if (key == m.key) member = m.member;
      }
      j.Member(member, kSecretCannotOpen);
    }
    j.EndObject();
  }
  j.EndObject();
  writeJSONText(w, 200, j.str());
}

void SettingsRoutes::putSettings(ResponseWriter& w, Request& r) {
  if (Store == nullptr) {
    writeErr(w, 500, "settings: no catalogue");
    return;
  }
  auto patch = decodePatch(r.Body(kSettingsBodyLimit));
  if (!patch) {
    writeErr(w, 400, patch.error());
    return;
  }
  // A failed read counts as empty previous values, except that the
  // maintenance configuration must be readable before it is changed. A
  // secret that cannot be opened counts as unset.
  std::map<std::string, std::string> before;
  if (auto all = Store->settings().GetSettingsSkippingUnopened(r.ctx)) {
    before = std::move(all->values);
  } else if (patch->maintenance) {
    writeErr(w, 500, all.error());
    return;
  }
  auto writes = plannedWrites(*patch, before);
  if (!writes) {
    writeErr(w, 400, writes.error());
    return;
  }
  if (auto err = Store->settings().SetSettings(r.ctx, *writes)) {
    writeErr(w, 500, err);
    return;
  }

  bool credentialChanged = false;
  for (const char* key : kCredentialKeys) {
    auto it = writes->find(key);
    if (it == writes->end() || it->second.empty()) continue;
    if (it->second != settingOf(before, key)) {
      credentialChanged = true;
      break;
    }
  }
  if (patch->libraryScan && schedule_ != nullptr) schedule_->Wake();
  if (patch->maintenance && tasks_.wake) tasks_.wake("metadata_enrichment");
  // Every save rebuilds the enrichment registry, so that a saved key or
  // endpoint serves the next job.
  if (tasks_.reloadEnrich) tasks_.reloadEnrich(r.ctx);
  if (credentialChanged) {
    // The backfill runs after the answer; its event carries what it queued.
    if (tasks_.credentialBackfill) {
      tasks_.credentialBackfill();
    } else if (diag_) {
      diag_("metadata_credential_backfill", false,
            {{"error", std::string(kErrNotAvailable.message())}});
    }
  }
  getSettings(w, r);
}

}  // namespace orvane::server::routes

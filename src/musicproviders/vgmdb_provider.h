// The VGMdb provider ("vgmdb"): a description for music artists, composers
// and albums that already hold a VGMdb identifier. It reads the artist or
// album record from a JSON information service that mirrors the VGMdb
// database, takes the first substantial description, notes or biography
// text of the answer and returns it as the entity's overview, one text
// block and a link to the record's page on the VGMdb web site. It never
// searches.
//
// Requests: at most one per call, bounded by the client's 12 s time-out and
// a 1 MiB answer, paced by the call's request pacer (the pipeline's
// "vgmdb" bucket). A 404 is not found; any other status outside 2xx is an
// error.
//
// Thread safety: read-only after construction; any number of calls may run
// at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "core/catalog.h"
#include "enrich/provider.h"
#include "httpclient/httpclient.h"

namespace orvane::musicproviders {

// The host name of the JSON information service; its errors begin with it.
inline constexpr std::string_view kVGMdbInfoHost = "vgmdb.info";
// The public origin of the JSON information service.
inline constexpr std::string_view kVGMdbInfoOrigin = "https://vgmdb.info";
// The VGMdb web site, whose record pages the answers link to.
inline constexpr std::string_view kVGMdbWebOrigin = "https://vgmdb.net";
inline constexpr std::chrono::seconds kVGMdbTimeout{12};
// The most one answer may hold: 1 MiB.
inline constexpr int64_t kVGMdbMaxBytes = 1 << 20;
// The deepest level of an answer searched for a text (the top is 0).
inline constexpr int kVGMdbMaxDepth = 6;
// The fewest words a text must have to be taken.
inline constexpr std::size_t kVGMdbMinWords = 8;

struct vgmdbProvider {
  // The guarded client (12 s); absent after the options: the provider
  // makes one.
  std::shared_ptr<httpclient::Client> httpClient{};
  // An http(s) origin, no path; blank: kVGMdbInfoOrigin.
  std::string infoBaseURL{kVGMdbInfoOrigin};
  // An origin, no path; blank: kVGMdbWebOrigin.
  std::string webBaseURL{kVGMdbWebOrigin};
};

using VGMdbOption = std::function<void(vgmdbProvider&)>;

class VGMdbProvider : public enrich::Provider,
                      public enrich::InputFilter,
                      public enrich::VersionedProvider {
 public:
  explicit VGMdbProvider(vgmdbProvider record);

  // Mode "music", types "music.artist", "music.composer" and "music.album"
  // holding a VGMdb record path (vgmdbPathFromIDs); anything else is not
  // found without a request. Found when the record holds a text
  // (extractVGMdbJSONText): the overview, one text block ("review" for an
  // album, "bio" otherwise; source "VGMdb", the page URL) and the link
  // "VGMdb". A 404 is not found. Errors: transport and pacer errors
  // unchanged, "vgmdb.info: unsupported URL scheme" for an info base that
  // is not http(s), "vgmdb.info http status <code>", "vgmdb.info response
  // too large", the decoding error of a malformed answer.
  base::Result<enrich::Outcome> Enrich(const base::Context& ctx,
                                       const enrich::Input& in) const override;
  // True for exactly "music".
  bool ForMode(std::string_view mode) const override { return mode == "music"; }
  std::string ID() const override { return "vgmdb"; }
  // The inputs Enrich looks up.
  bool WantsInput(const enrich::Input& in) const override;
  // "2": outcomes cached under another version are fetched again.
  std::string ProviderVersion() const override { return "2"; }

 private:
  vgmdbProvider p_;
};

// A provider with the guarded client and the public origins, then each
// option applied in order (empty ones skipped).
std::shared_ptr<const enrich::Provider> NewVGMdbProvider(
    const std::vector<VGMdbOption>& options = {});

struct VGMdbPath {
  std::string path{};     // "/album/79"; empty when there is none
  std::string pageURL{};  // the record's page on kVGMdbWebOrigin
};

// The record path of the first identifier of kind "vgmdb", "vgmdb.artist"
// or "vgmdb.album" (exact letter case) with a usable URL or value: the
// path of its URL when that has one, else its value trimmed of white space
// and "/", given the prefix "artist/" (kind "vgmdb.artist", or an artist or
// composer) or "album/" (kind "vgmdb.album", or an album) when it holds no
// "/". Only a path of the form /(album|artist|org|product|event)/<digits>
// is a record path; any other gives none.
VGMdbPath vgmdbPathFromIDs(const std::vector<core::ExternalID>& ids, std::string_view entityType);

// The first text of at least kVGMdbMinWords words under a description,
// notes or biography key (normalizeVGMdbJSONKey: "description",
// "descriptionen", "notes", "notesen", "bio", "biography", "profile",
// "summary", "about") of value, searched depth-first to kVGMdbMaxDepth
// (an object's own members before its children, in the object's order),
// cleaned by cleanVGMdbText; empty when there is none.
std::string extractVGMdbJSONText(const base::JsonValue& value);

// A key in comparison form: trimmed, ASCII lower case, without "_", "-"
// and blanks ("Description_EN" gives "descriptionen").
std::string normalizeVGMdbJSONKey(std::string_view key);

// Plain text of a markup text: script and style elements and every other
// tag each made one blank, character references decoded, no-break spaces
// made blanks, runs of white space made one blank, trimmed.
std::string cleanVGMdbText(std::string_view text);

}  // namespace orvane::musicproviders

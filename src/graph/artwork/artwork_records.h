// The rules by which the catalogue keeps one artwork row per picture and
// entity: the link identity of a picture, the perceptual distance between two
// hashes, the priority of a picture's source, the better of two candidates,
// the in-place replacement of a stored row by a better candidate, and the
// reader of stored artwork rows. Artworks::AddArtwork, the scan writer and
// the entity merge all apply these same rules.
//
// Also the client form of an artwork record: its uri with credential-like
// query values redacted. Every writer of artwork JSON for clients uses
// WriteJSONForClient (or redactArtworkURI on the uri) rather than
// core::WriteJSON, so that signed or keyed links never leave the server.
//
// All functions are pure or run one statement on the executor they are
// given; they take no lock. Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sqlite/sqlite.h"
#include "core/catalog.h"

namespace orvane::graph {

// Two pictures are near when their hashes differ in at most this many bits.
inline constexpr int kArtworkNearDistance = 5;

// The link identity: the lower-case hexadecimal SHA-256 of the normalised
// locator (the source URI trimmed, else the URI trimmed; a leading "file://"
// removed; lower-cased; for http and https links the fragment and the cache,
// credential and signature parameters t, cb, key, cache, token, apikey,
// api_key, expires and signature dropped). "" when the artwork has no
// locator.
std::string artworkIdentity(const core::Artwork& artwork);

// The number of bits in which two perceptual hashes (hexadecimal, trimmed)
// differ; nullopt when either does not parse as a 64-bit hexadecimal number.
std::optional<int> artworkHashDistance(std::string_view a, std::string_view b);
// True when both hashes parse and differ in at most kArtworkNearDistance bits.
bool artworkHashesNear(std::string_view a, std::string_view b);

// The priority of a picture's origin, from its source word and its locator
// (user choices 100 down to thumbnails 5; 20 when nothing is recognised).
int artworkSourcePriority(const core::Artwork& artwork);

// True when candidate should take the place of existing: the one materialised
// of the two, else the higher source priority, else the larger area, else the
// candidate only when its kind sorts strictly before the existing kind.
bool artworkBetter(const core::Artwork& candidate, const core::Artwork& existing);

// The candidate in the form the artwork table stores: the source URI filled
// in from the URI when blank, the perceptual hash trimmed and lower-cased, and
// blank captions, dates, authors, licenses and labels made empty.
core::Artwork artworkStoredForm(core::Artwork artwork);

// Overwrites the stored row existingId with candidate in one statement: kind,
// uri and transparency always the candidate's; the texts (source, source URI,
// identity, perceptual hash, caption, date, author, license, label) the
// candidate's unless empty; width and height the candidate's when positive;
// materialised when either is. The caller holds the writer lock (or runs
// inside its transaction). A unique-key error (the candidate's kind and uri
// belong to another row of the entity) leaves the row unchanged.
base::Error replaceArtworkCandidate(const base::Context& ctx, base::sqlite::Executor& db,
                                    std::string_view existingId, std::string_view identity,
                                    const core::Artwork& candidate);

// The sixteen columns scanArtworkRow reads, in its order, each prefixed with
// alias and a dot when alias is not empty.
std::string artworkRowColumns(std::string_view alias = {});

// Reads the sixteen columns of artworkRowColumns, starting at column first,
// into a record: NULL texts read "", NULL numbers 0, the two flags true only
// for a non-NULL non-zero value. selected and selectionSource stay empty.
core::Artwork scanArtworkRow(const base::sqlite::Row& row, int first = 0);

// uri with the values of the query parameters key, token, apikey, api_key
// and signature (names compared ignoring case and percent-escapes) replaced
// by "REDACTED"; other parameters, the fragment and texts without a scheme
// or a query stay as they are. The stored value is never changed.
std::string redactArtworkURI(std::string_view uri);

// The artwork as clients receive it: core::WriteJSON of the record with its
// uri passed through redactArtworkURI.
void WriteJSONForClient(base::JsonWriter& w, const core::Artwork& artwork);

}  // namespace orvane::graph

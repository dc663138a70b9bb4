/*
 * Turns a manifest into one fixed JSON text, hashes that text, and reads manifests back from text
 * or files. The write helpers share one member order, and the digests of items and of the whole
 * manifest are taken over their output, so the layout decides the hashes. Seal normalises a
 * manifest in place and fills its hashes, first for each item and then for the whole. Validate
 * seals a copy and compares the result with the stored hash. WriteManifest seals before it writes,
 * while ReadManifest decodes first and then validates.
 */
#include "migration/manifest.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "base/crypto.h"
#include "base/format.h"
#include "base/json_reader.h"
#include "base/text.h"
#include "migration/read_helpers.h"

namespace orvane::migration {

// --- canonical writing ---

namespace {

// The order of the calls is the order of bytes in the hashed text. Moving, adding or renaming a
// member here changes the snapshotHash, so manifests sealed earlier would no longer pass Validate.
// The same holds for the other write helpers that feed manifestWriteManifest.
void manifestWriteSource(base::JsonWriter& w, const Source& s) {
  w.BeginObject();
  w.Member("type", s.type);
  w.Member("instanceId", s.instanceId);
  w.MemberOmitEmpty("apiVersion", s.apiVersion);
  w.Member("adapterVersion", s.adapterVersion);
  w.Member("normalizerVersion", s.normalizerVersion);
  w.EndObject();
}

void manifestWritePart(base::JsonWriter& w, const Part& p) {
  w.BeginObject();
  w.Member("path", p.path);
  w.MemberOmitEmpty("size", p.size);
  w.MemberOmitEmpty("durationSec", p.durationSec);
  w.MemberOmitEmpty("contentHash", p.contentHash);
  w.EndObject();
}

void manifestWriteUserState(base::JsonWriter& w, const UserState& u) {
  w.BeginObject();
  w.MemberOmitEmpty("rating", u.rating);
  w.MemberOmitEmpty("watched", u.watched);
  w.MemberOmitEmpty("positionSec", u.positionSec);
  w.MemberOmitEmpty("durationSec", u.durationSec);
  w.Member("updatedAt", u.updatedAt);
  w.EndObject();
}

// A map member written as null when empty (the form of a map never set).
template <typename Map>
void manifestMapMember(base::JsonWriter& w, std::string_view key, const Map& m) {
  w.Key(key);
  // The key is written in both cases, so an empty map gives "counts":null rather than {} or a
  // missing member; the three forms would hash differently.
  if (m.empty()) {
    w.Null();
  } else {
    w.Write(m);
  }
}

void manifestWriteItem(base::JsonWriter& w, const Item& it, bool withParts) {
  w.BeginObject();
  w.Member("key", it.key);
  w.MemberOmitEmpty("parentKey", it.parentKey);
  w.Member("type", it.type);
  w.Member("title", it.title);
  w.MemberOmitEmpty("artist", it.artist);
  w.MemberOmitEmpty("album", it.album);
  w.MemberOmitEmpty("year", it.year);
  w.MemberOmitEmpty("season", it.season);
  w.MemberOmitEmpty("episode", it.episode);
  w.MemberOmitEmpty("disc", it.disc);
  w.MemberOmitEmpty("track", it.track);
  w.MemberOmitEmpty("durationSec", it.durationSec);
  w.MemberOmitEmpty("externalIds", it.externalIds);
  // An empty parts list and withParts == false give the same text, with no "parts" member at all.
  if (withParts && !it.parts.empty()) {
    w.Key("parts");
    w.BeginArray();
    for (const auto& p : it.parts) manifestWritePart(w, p);
    w.EndArray();
  }
  // A user state that is present but holds only default values is still written as an object, so
  // it hashes differently from an absent one.
  if (it.userState) {
    w.Key("userState");
    manifestWriteUserState(w, *it.userState);
  }
  w.MemberOmitEmpty("fieldPresent", it.fieldPresent);
  w.Member("payloadHash", it.payloadHash);
  w.EndObject();
}

void manifestWriteCollection(base::JsonWriter& w, const Collection& c) {
  w.BeginObject();
  w.Member("key", c.key);
  w.Member("name", c.name);
  w.Member("kind", c.kind);
  w.Member("itemKeys", c.itemKeys);  // null when empty
  w.EndObject();
}

void manifestWriteLibrary(base::JsonWriter& w, const SourceLibrary& l) {
  w.BeginObject();
  w.Member("key", l.key);
  w.Member("name", l.name);
  w.Member("type", l.type);
  w.MemberOmitEmpty("folders", l.folders);
  w.EndObject();
}

void manifestWriteShare(base::JsonWriter& w, const Share& s) {
  w.BeginObject();
  w.MemberOmitEmpty("externalId", s.externalId);
  w.MemberOmitEmpty("email", s.email);
  w.MemberOmitEmpty("username", s.username);
  w.Member("libraryKeys", s.libraryKeys);  // null when empty
  w.EndObject();
}

// A list member of records: left out when empty if omitEmpty, else null.
template <typename T, typename Fn>
void manifestListMember(base::JsonWriter& w, std::string_view key, const std::vector<T>& v,
                        bool omitEmpty, Fn&& writeOne) {
  // For an empty v the two modes give different text: items passes false and yields "items":null,
  // while shares passes true and yields nothing.
  if (v.empty()) {
    if (!omitEmpty) {
      w.Key(key);
      w.Null();
    }
    return;
  }
  w.Key(key);
  w.BeginArray();
  for (const auto& x : v) writeOne(w, x);
  w.EndArray();
}

void manifestWriteManifest(base::JsonWriter& w, const Manifest& m) {
  w.BeginObject();
  w.Member("schemaVersion", m.schemaVersion);
  w.Key("source");
  manifestWriteSource(w, m.source);
  w.Member("snapshotAt", m.snapshotAt);
  manifestMapMember(w, "capabilities", m.capabilities);
  w.Member("targetProfileId", m.targetProfileId);
  // The lambda fixes withParts to true, because the list helper passes only the writer and the
  // record. Part paths, sizes and hashes therefore count towards snapshotHash.
  manifestListMember(w, "items", m.items, false,
                     [](base::JsonWriter& ww, const Item& it) { manifestWriteItem(ww, it, true); });
  manifestListMember(w, "collections", m.collections, true, manifestWriteCollection);
  manifestListMember(w, "libraries", m.libraries, true, manifestWriteLibrary);
  manifestListMember(w, "shares", m.shares, true, manifestWriteShare);
  manifestMapMember(w, "counts", m.counts);
  w.Member("snapshotHash", m.snapshotHash);
  w.EndObject();
}

// Returns the same "null" for an empty map that manifestMapMember writes inside a manifest, so a
// map hashed alone and one embedded there have the same text.
template <typename Map>
std::string manifestMapText(const Map& m) {
  if (m.empty()) return "null";
  auto w = CanonicalWriter();
  w.Write(m);
  return w.Take();
}

}  // namespace

// A supplied clock's value is returned as it comes, without conversion to UTC; Seal does that
// conversion itself.
base::Time ClockNow(const Clock& clock) { return clock ? clock() : base::Time::Now().UTC(); }

base::JsonWriter CanonicalWriter() {
  return base::JsonWriter(/*escape_html=*/true, base::JsonControlEscapes::kHex);
}

std::string CanonicalJSON(const Manifest& m) {
  auto w = CanonicalWriter();
  manifestWriteManifest(w, m);
  return w.Take();
}

std::string CanonicalJSON(const Item& item) {
  auto w = CanonicalWriter();
  manifestWriteItem(w, item, true);
  return w.Take();
}

// payloadHash is still written here. On a sealed item that hash was taken over the text with
// parts, so this text still varies with the parts unless the caller clears payloadHash first.
std::string CanonicalJSONWithoutParts(const Item& item) {
  auto w = CanonicalWriter();
  manifestWriteItem(w, item, false);
  return w.Take();
}

std::string CanonicalJSON(const UserState& state) {
  auto w = CanonicalWriter();
  manifestWriteUserState(w, state);
  return w.Take();
}

std::string CanonicalJSON(const Collection& c) {
  auto w = CanonicalWriter();
  manifestWriteCollection(w, c);
  return w.Take();
}

std::string CanonicalJSON(const std::map<std::string, std::string>& m) {
  return manifestMapText(m);
}
std::string CanonicalJSON(const std::map<std::string, bool>& m) { return manifestMapText(m); }
std::string CanonicalJSON(const std::map<std::string, int64_t>& m) { return manifestMapText(m); }

std::string CanonicalJSON(const base::JsonValue& v) {
  auto w = CanonicalWriter();
  w.Value(v);
  return w.Take();
}

std::string IndentCanonicalJSON(std::string_view compact) { return base::IndentJSON(compact); }

// --- digests ---

std::string HashBytes(std::string_view bytes) { return base::HexLower(base::Sha256(bytes)); }

namespace {
// Feeds the parts to one running SHA-256 with a zero byte between neighbours, so the boundaries
// count: {"ab", "c"} hashes ab\0c and {"a", "bc"} hashes a\0bc, which differ. Both TargetHash
// overloads come here, so equal strings give equal hashes whichever container holds them.
template <typename Range>
std::string manifestTargetHash(const Range& parts) {
  base::Sha256Hasher h;
  bool first = true;
  for (const auto& p : parts) {
    // The length 1 is needed, since a string_view built from "\0" alone would stop at the zero
    // byte and be empty. The flag, rather than a test for earlier text, keeps the separator after
    // an empty first part: {"", "a"} hashes \0a, not a.
    if (!first) h.Update(std::string_view("\0", 1));
    first = false;
    h.Update(p);
  }
  return base::HexLower(h.Finish());
}
}  // namespace

std::string TargetHash(std::initializer_list<std::string_view> parts) {
  return manifestTargetHash(parts);
}
std::string TargetHash(const std::vector<std::string>& parts) { return manifestTargetHash(parts); }

// The order of the four values is part of the identifier. Since snapshotHash is one of them, an
// unsealed manifest would give an identifier that does not depend on its content.
std::string RunID(const Manifest& m) {
  return TargetHash({m.source.type, m.source.instanceId, m.snapshotHash, m.targetProfileId})
      .substr(0, 32);
}

// --- sealing and checking ---

namespace {

base::Error manifestCheckSource(const Source& s) {
  if (s.type != kSourcePlex && s.type != kSourceRoon) {
    return base::errorf("migration manifest: unsupported source {}", base::Quote(s.type));
  }
  // Only the test is made on the trimmed text; instanceId itself keeps its surrounding spaces, and
  // they enter the hashes. The type above must match exactly, including case.
  if (base::TrimSpace(s.instanceId).empty()) {
    return base::Error::New("migration manifest: source instance is required");
  }
  return base::Error();
}

// The sort key of a share: the first of email, username and externalId that is not blank, trimmed.
// A share with email "  " and username "ann" sorts as "ann". The view points into s, so it must
// not outlive the share. With all three blank it is empty and sorts first.
std::string_view manifestShareIdentity(const Share& s) {
  for (const std::string* v : {&s.email, &s.username, &s.externalId}) {
    const std::string_view t = base::TrimSpace(*v);
    if (!t.empty()) return t;
  }
  return {};
}

// Sorts the positions and moves each record once: a record is large, and
// a stable sort of the records themselves moves each of them many times.
template <typename T>
void manifestSortByKey(std::vector<T>& v) {
  std::vector<std::size_t> order(v.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Only positions are sorted here, so v stays intact while the comparison reads its keys; records
  // are moved out afterwards. Stability keeps equal keys in input order: keys b, a, b give the
  // order 1, 0, 2.
  std::stable_sort(order.begin(), order.end(),
                   [&v](std::size_t a, std::size_t b) { return v[a].key < v[b].key; });
  std::vector<T> sorted;
  sorted.reserve(v.size());
  for (std::size_t i : order) sorted.push_back(std::move(v[i]));
  v = std::move(sorted);
}

}  // namespace

// Every step that changes content comes before the hash that covers it: defaults and time, then
// trimmed and sorted items, their payload hashes, the other lists, the counts, and snapshotHash
// last. A step moved after its hash would make a later Seal of the same manifest give a different
// result.
base::Error Seal(Manifest& m, const SealOptions& opts) {
  if (m.schemaVersion == 0) m.schemaVersion = kManifestSchemaVersion;
  if (m.source.adapterVersion.empty()) m.source.adapterVersion = "1";
  if (m.source.normalizerVersion.empty()) m.source.normalizerVersion = "1";
  if (m.targetProfileId.empty()) m.targetProfileId = "default";
  if (m.snapshotAt.IsZero()) m.snapshotAt = ClockNow(opts.clock).UTC();

  // Trimming must precede the sort, so that " a" and "a" become equal keys and end up side by side
  // for the duplicate check.
  for (auto& it : m.items) it.key = std::string(base::TrimSpace(it.key));
  manifestSortByKey(m.items);

  // Sorted, so an item's duplicates follow it directly.
  std::vector<Item> kept;
  kept.reserve(m.items.size());
  for (auto& it : m.items) {
    // An empty key sorts before all others, so this can return only on the first pass, before any
    // item has been moved into kept.
    if (it.key.empty()) return base::Error::New("migration manifest: empty item key");
    // The writer puts payloadHash out even when it is empty, so the hash is taken over text that
    // ends with "payloadHash":"". Without the clear, an old hash would feed into the new one and
    // sealing twice would give two results.
    it.payloadHash.clear();
    it.payloadHash = HashBytes(CanonicalJSON(it));
    if (!kept.empty() && kept.back().key == it.key) {
      // The hash covers the whole item, parts and user state included, so duplicates that differ
      // only in updatedAt still conflict. By this return earlier items have been moved out of
      // m.items, so m can no longer be used.
      if (kept.back().payloadHash != it.payloadHash) {
        return base::errorf("migration manifest: conflicting duplicate item {}",
                            base::Quote(it.key));
      }
      // The first of the equal items stays in kept, and this one is dropped when m.items is
      // replaced.
      continue;
    }
    kept.push_back(std::move(it));
  }
  m.items = std::move(kept);

  // Collections and libraries are only sorted: their keys are not trimmed, and entries with equal
  // keys are all kept, in input order. That order therefore affects snapshotHash.
  manifestSortByKey(m.collections);
  manifestSortByKey(m.libraries);
  std::stable_sort(m.shares.begin(), m.shares.end(), [](const Share& a, const Share& b) {
    return manifestShareIdentity(a) < manifestShareIdentity(b);
  });

  // Replaces whatever counts held before, and runs after duplicates are dropped: three identical
  // items with one key count as 1.
  m.counts = {
      {"items", static_cast<int64_t>(m.items.size())},
      {"collections", static_cast<int64_t>(m.collections.size())},
      {"libraries", static_cast<int64_t>(m.libraries.size())},
      {"shares", static_cast<int64_t>(m.shares.size())},
  };

  // Cleared for the same reason as payloadHash: the member is always written, so the hash is taken
  // with it empty. It covers the counts and each item's payloadHash, which must be final by now.
  m.snapshotHash.clear();
  m.snapshotHash = HashBytes(CanonicalJSON(m));
  // Checked last, so an error from here leaves m already filled, sorted and hashed.
  return manifestCheckSource(m.source);
}

base::Error Validate(const Manifest& m) {
  // This must look at m before sealing, because Seal turns version 0 into 1; a manifest with
  // version 0 is refused here.
  if (m.schemaVersion != kManifestSchemaVersion) {
    return base::errorf("migration manifest: unsupported schema {}", m.schemaVersion);
  }
  if (auto err = manifestCheckSource(m.source)) return err;
  // Seal changes its argument, so it works on a full copy, which for a large manifest means
  // holding its records twice.
  Manifest copy = m;
  if (auto err = Seal(copy)) return err;
  // Seal has recomputed the payload hashes, counts and order in the copy, so the comparison rests
  // on those new values and not on the ones stored in m.
  if (m.snapshotHash.empty() || m.snapshotHash != copy.snapshotHash) {
    return base::Error::New("migration manifest: snapshot hash mismatch");
  }
  return base::Error();
}

// --- decoding ---

namespace {

template <typename T>
base::Error manifestReadOptional(const base::JsonObject& obj, std::string_view key,
                                 std::optional<T>& out) {
  auto it = obj.find(key);
  // A missing member and an explicit null both leave out as it was, so the caller should pass an
  // empty optional. A stored 0 or false goes on to be read and becomes a present value.
  if (it == obj.end() || it->value().is_null()) return base::Error();
  // Read into a local first, so a failed read does not leave out holding a default value.
  T v{};
  if (auto err = base::ReadMember(obj, key, v)) return err;
  out = v;
  return base::Error();
}

}  // namespace

// The record readers are found by argument-dependent lookup from the list
// and record helpers of base/json.h.
base::Error ReadJSON(const base::JsonValue& v, Part& out) {
  if (!v.is_object()) return base::JsonNotAnObject("part");
  const auto& o = v.get_object();
  return base::MemberReader(o)
      .Read("path", out.path)
      .Read("size", out.size)
      .Read("durationSec", out.durationSec)
      .Read("contentHash", out.contentHash)
      .err();
}

base::Error ReadJSON(const base::JsonValue& v, UserState& out) {
  if (!v.is_object()) return base::JsonNotAnObject("userState");
  const auto& o = v.get_object();
  // rating and watched go through the optional helper so that absence survives decoding; in the
  // writer a present 0 and an absent rating give different text, and thus different hashes.
  if (auto err = manifestReadOptional(o, "rating", out.rating)) return err;
  if (auto err = manifestReadOptional(o, "watched", out.watched)) return err;
  return base::MemberReader(o)
      .Read("positionSec", out.positionSec)
      .Read("durationSec", out.durationSec)
      .Read("updatedAt", out.updatedAt)
      .err();
}

// payloadHash is taken as stored and not checked against the item here. The two maps are read
// after the chain, so they stay untouched when one of its members fails.
base::Error ReadJSON(const base::JsonValue& v, Item& out) {
  if (!v.is_object()) return base::JsonNotAnObject("item");
  const auto& o = v.get_object();
  if (auto err = base::MemberReader(o)
                     .Read("key", out.key)
                     .Read("parentKey", out.parentKey)
                     .Read("type", out.type)
                     .Read("title", out.title)
                     .Read("artist", out.artist)
                     .Read("album", out.album)
                     .Read("year", out.year)
                     .Read("season", out.season)
                     .Read("episode", out.episode)
                     .Read("disc", out.disc)
                     .Read("track", out.track)
                     .Read("durationSec", out.durationSec)
                     .List("parts", out.parts)
                     .Record("userState", out.userState)
                     .Read("payloadHash", out.payloadHash)
                     .err()) {
    return err;
  }
  if (auto err = ReadMemberMap(o, "externalIds", out.externalIds)) return err;
  return ReadMemberMap(o, "fieldPresent", out.fieldPresent);
}

base::Error ReadJSON(const base::JsonValue& v, Collection& out) {
  if (!v.is_object()) return base::JsonNotAnObject("collection");
  return base::MemberReader(v.get_object())
      .Read("key", out.key)
      .Read("name", out.name)
      .Read("kind", out.kind)
      .Read("itemKeys", out.itemKeys)
      .err();
}

base::Error ReadJSON(const base::JsonValue& v, SourceLibrary& out) {
  if (!v.is_object()) return base::JsonNotAnObject("library");
  return base::MemberReader(v.get_object())
      .Read("key", out.key)
      .Read("name", out.name)
      .Read("type", out.type)
      .Read("folders", out.folders)
      .err();
}

base::Error ReadJSON(const base::JsonValue& v, Share& out) {
  if (!v.is_object()) return base::JsonNotAnObject("share");
  return base::MemberReader(v.get_object())
      .Read("externalId", out.externalId)
      .Read("email", out.email)
      .Read("username", out.username)
      .Read("libraryKeys", out.libraryKeys)
      .err();
}

base::Error ReadJSON(const base::JsonValue& v, Source& out) {
  if (!v.is_object()) return base::JsonNotAnObject("source");
  return base::MemberReader(v.get_object())
      .Read("type", out.type)
      .Read("instanceId", out.instanceId)
      .Read("apiVersion", out.apiVersion)
      .Read("adapterVersion", out.adapterVersion)
      .Read("normalizerVersion", out.normalizerVersion)
      .err();
}

// Decodes structure only: an unsupported schema number or source type is accepted here and refused
// later by Validate. snapshotHash and counts are likewise taken as stored.
base::Error ReadJSON(const base::JsonValue& v, Manifest& out) {
  if (!v.is_object()) return base::JsonNotAnObject("manifest");
  const auto& o = v.get_object();
  if (auto err = base::MemberReader(o)
                     .Read("schemaVersion", out.schemaVersion)
                     .Record("source", out.source)
                     .Read("snapshotAt", out.snapshotAt)
                     .Read("targetProfileId", out.targetProfileId)
                     .List("items", out.items)
                     .List("collections", out.collections)
                     .List("libraries", out.libraries)
                     .List("shares", out.shares)
                     .Read("snapshotHash", out.snapshotHash)
                     .err()) {
    return err;
  }
  if (auto err = ReadMemberMap(o, "capabilities", out.capabilities)) return err;
  return ReadMemberMap(o, "counts", out.counts);
}

base::Error DecodeManifest(std::string_view text, Manifest& out) {
  // Decoding fills a local, which is moved to out only on success. On failure out is reset, so the
  // caller sees neither half-read records nor its earlier content.
  Manifest m;
  if (auto err = base::FromJSONInArena(text, m)) {
    out = Manifest{};
    return err;
  }
  out = std::move(m);
  return base::Error();
}

// --- files ---

base::Error WriteManifest(const std::string& path, Manifest& m, const SealOptions& opts) {
  // Sealing comes first, so the text below contains the final hashes and a failure returns before
  // the file is touched. The caller's m stays sealed even if the write then fails.
  if (auto err = Seal(m, opts)) return err;
  // The hashes cover the compact text, not this indented one. Reading back parses the file and
  // builds the compact form again, so the indentation and the final newline do not affect
  // validation.
  std::string text = IndentCanonicalJSON(CanonicalJSON(m));
  text.push_back('\n');
  return WritePrivateFile(path, text);
}

base::Error ReadManifest(const std::string& path, Manifest& out) {
  std::string text;
  if (auto err = ReadWholeFile(path, kManifestMaxBytes, text)) {
    // Clears out on this path because DecodeManifest, which does so for decoding errors, is not
    // reached.
    out = Manifest{};
    if (err.Is(kErrNotRegularFile)) {
      return base::Error::New("migration manifest: not a regular file");
    }
    if (err.Is(kErrFileTooLarge)) {
      return base::Error::New("migration manifest: file larger than 2 GiB");
    }
    return err;
  }
  if (auto err = DecodeManifest(text, out)) return err;
  // out is not cleared when validation fails, so a caller must check the returned error and not
  // take a filled out as proof of a valid manifest.
  return Validate(out);
}

}  // namespace orvane::migration

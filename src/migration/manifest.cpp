#include "migration/manifest.h"

namespace orvane::migration {

namespace {
base::Error manifestNotYet() { return base::Error::New("migration manifest: not implemented"); }
}  // namespace

base::Time ClockNow(const Clock& clock) { return clock ? clock() : base::Time::Now().UTC(); }

std::string CanonicalJSON(const Manifest&) { return {}; }
std::string CanonicalJSON(const Item&) { return {}; }
std::string CanonicalJSONWithoutParts(const Item&) { return {}; }
std::string CanonicalJSON(const UserState&) { return {}; }
std::string CanonicalJSON(const std::map<std::string, std::string>&) { return {}; }
std::string CanonicalJSON(const std::map<std::string, bool>&) { return {}; }
std::string CanonicalJSON(const std::map<std::string, int64_t>&) { return {}; }
std::string CanonicalJSON(const base::JsonValue&) { return {}; }
base::JsonWriter CanonicalWriter() { return base::JsonWriter(); }
std::string IndentCanonicalJSON(std::string_view compact) { return std::string(compact); }
std::string HashBytes(std::string_view) { return {}; }
std::string TargetHash(std::initializer_list<std::string_view>) { return {}; }
std::string TargetHash(const std::vector<std::string>&) { return {}; }
std::string RunID(const Manifest&) { return {}; }
base::Error Seal(Manifest&, const SealOptions&) { return manifestNotYet(); }
base::Error Validate(const Manifest&) { return manifestNotYet(); }
base::Error WriteManifest(const std::string&, Manifest&, const SealOptions&) {
  return manifestNotYet();
}
base::Error ReadManifest(const std::string&, Manifest& out) {
  out = Manifest{};
  return manifestNotYet();
}
base::Error DecodeManifest(std::string_view, Manifest& out) {
  out = Manifest{};
  return manifestNotYet();
}

}  // namespace orvane::migration

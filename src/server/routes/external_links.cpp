// The detail answer's external links; see external_links.h.
#include "server/routes/external_links.h"

#include <string>

#include "graph/reads/reads.h"

namespace orvane::server::routes {
namespace {

// Gives empty text for a member that is missing or of another type, so {"label": 7} reads as an
// empty label and the element still counts as a link.
std::string textMember(const base::JsonObject& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->value().is_string()) return "";
  return std::string(it->value().as_string());
}

base::JsonValue linksValue(const std::vector<enrich::ExternalLink>& links) {
  base::JsonArray out;
  for (const auto& link : links) {
    base::JsonObject obj;
    obj["label"] = link.label;
    obj["url"] = link.url;
    // An empty provider is left out, which reads back as the same empty text.
    if (!link.provider.empty()) obj["provider"] = link.provider;
    out.emplace_back(std::move(obj));
  }
  return out;
}

}  // namespace

std::vector<enrich::ExternalLink> attrExternalLinks(const base::JsonValue* value) {
  std::vector<enrich::ExternalLink> out;
  if (value == nullptr || !value->is_array()) return out;
  for (const auto& element : value->as_array()) {
    if (!element.is_object()) continue;
    const auto& obj = element.as_object();
    out.push_back({textMember(obj, "label"), textMember(obj, "url"), textMember(obj, "provider")});
  }
  return out;
}

void ensureExternalLinks(graph::EntityDetail* detail) {
  if (detail == nullptr || detail->entity.attrs.empty()) return;
  base::JsonObject& attrs = detail->entity.attrs;
  auto links = attrExternalLinks(attrs.if_contains("externalLinks"));
  // A list without any object stops here and stays stored, whereas one whose links the cleaning
  // all rejects becomes [].
  if (links.empty()) return;
  auto cleaned = enrich::CleanExternalLinks(links, kMaxEntityLinks);
  // The comparison sees just label, url and provider, in list order; other members neither cause a
  // rewrite nor survive one.
  if (cleaned != links) attrs["externalLinks"] = linksValue(cleaned);
}

}  // namespace orvane::server::routes

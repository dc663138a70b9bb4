// The plug-in metadata providers; see declarative_provider.h.
#include "server/plugins/declarative_provider.h"

#include <re2/re2.h>

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "base/html_entities.h"
#include "base/log.h"
#include "base/text.h"
#include "base/url.h"
#include "enrich/pacing.h"
#include "enrich/schema.h"
#include "enrich/secure_client.h"
#include "server/plugins/wasm_provider.h"

namespace orvane::server::plugins {
namespace {

constexpr std::chrono::milliseconds kProviderTimeout{12000};
constexpr std::string_view kProviderAccept = "application/json,text/html;q=0.8,*/*;q=0.5";

// A link rule of the rules file.
struct ProviderLinkRule {
  std::string label;
  FieldSelector url;
  std::string provider;
};

// The decoded rules file; the selectors' patterns compiled.
struct ProviderRules {
  std::string urlTemplate;
  std::vector<std::string> modes;
  std::vector<std::string> entityTypes;
  std::string id;
  FieldSelector overview, year, rating, genres, labels, studios;
  std::vector<ProviderLinkRule> externalLinks;
  std::vector<std::pair<std::string, FieldSelector>> attrs;  // in the file's order
};

base::Result<base::JsonObject> providerObject(const base::JsonValue& v, std::string_view what,
                                              std::initializer_list<std::string_view> names) {
  if (!v.is_object()) return base::errorf("json: cannot decode {} from a non-object", what);
  return base::FoldMemberNames(v.get_object(), names);
}

base::Error providerSelector(const base::JsonObject& obj, std::string_view key,
                             FieldSelector& out) {
  auto it = obj.find(boost::json::string_view(key.data(), key.size()));
  if (it == obj.end() || it->value().is_null()) return base::Error();
  return base::wrapf(ReadJSON(it->value(), out), "json: member {}", key);
}

base::Error providerReadFields(const base::JsonValue& v, ProviderRules& out) {
  auto obj = providerObject(
      v, "provider fields",
      {"overview", "year", "rating", "genres", "labels", "studios", "externalLinks", "attrs"});
  if (!obj) return obj.error();
  for (auto [key, sel] : {std::pair{"overview", &out.overview},
                          {"year", &out.year},
                          {"rating", &out.rating},
                          {"genres", &out.genres},
                          {"labels", &out.labels},
                          {"studios", &out.studios}}) {
    if (auto err = providerSelector(*obj, key, *sel)) return err;
  }
  if (auto it = obj->find("externalLinks"); it != obj->end() && !it->value().is_null()) {
    if (!it->value().is_array())
      return base::Error::New("json: member externalLinks is not an array");
    for (const auto& e : it->value().get_array()) {
      auto rule = providerObject(e, "external link rule", {"label", "url", "provider"});
      if (!rule) return rule.error();
      ProviderLinkRule link;
      if (auto err = base::ReadMember(*rule, "label", link.label)) return err;
      if (auto err = base::ReadMember(*rule, "provider", link.provider)) return err;
      if (auto err = providerSelector(*rule, "url", link.url)) return err;
      out.externalLinks.push_back(std::move(link));
    }
  }
  if (auto it = obj->find("attrs"); it != obj->end() && !it->value().is_null()) {
    if (!it->value().is_object()) return base::Error::New("json: member attrs is not an object");
    for (const auto& kv : it->value().get_object()) {
      FieldSelector sel;
      if (auto err = base::wrapf(ReadJSON(kv.value(), sel), "json: member attrs.{}",
                                 std::string_view(kv.key()))) {
        return err;
      }
      out.attrs.emplace_back(std::string(kv.key()), std::move(sel));
    }
  }
  return base::Error();
}

base::Error providerReadRules(const base::JsonValue& v, ProviderRules& out) {
  auto obj =
      providerObject(v, "provider rules", {"urlTemplate", "modes", "entityTypes", "id", "fields"});
  if (!obj) return obj.error();
  if (auto err = base::ReadMember(*obj, "urlTemplate", out.urlTemplate)) return err;
  if (auto err = base::ReadMember(*obj, "modes", out.modes)) return err;
  if (auto err = base::ReadMember(*obj, "entityTypes", out.entityTypes)) return err;
  if (auto err = base::ReadMember(*obj, "id", out.id)) return err;
  if (auto it = obj->find("fields"); it != obj->end() && !it->value().is_null()) {
    if (auto err = providerReadFields(it->value(), out)) return err;
  }
  return base::Error();
}

// Yes for an empty list, else when an entry, trimmed, equals want.
bool providerListAllows(const std::vector<std::string>& list, std::string_view want) {
  if (list.empty()) return true;
  for (const auto& e : list) {
    if (base::TrimSpace(e) == want) return true;
  }
  return false;
}

// A value as a URL query component: unreserved bytes as they are, a space
// as "+", every other byte as "%XX".
void providerQueryEscape(std::string_view s, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

// Whether name is a placeholder of in; its expansion appended to out.
bool providerPlaceholder(std::string_view name, const enrich::Input& in, std::string& out) {
  if (name == "title") {
    providerQueryEscape(in.title, out);
  } else if (name == "year") {
    out += std::to_string(in.year);
  } else if (name == "modeId") {
    providerQueryEscape(in.modeId, out);
  } else if (name == "entityType") {
    providerQueryEscape(in.entityType, out);
  } else if (name.starts_with("attrs.")) {
    const std::string_view attr = name.substr(6);
    auto it = in.attrs.find(boost::json::string_view(attr.data(), attr.size()));
    if (it == in.attrs.end()) return false;
    providerQueryEscape(textForm(it->value()), out);
  } else {
    return false;
  }
  return true;
}

// The page patterns, compiled once over bytes (a page need not be valid
// UTF-8) with the selectors' memory bound.
const RE2* providerCompilePage(const char* pattern) {
  RE2::Options opts;
  opts.set_encoding(RE2::Options::EncodingLatin1);
  opts.set_max_mem(1 << 20);
  opts.set_log_errors(false);
  auto* re = new RE2(pattern, opts);
  if (!re->ok()) std::abort();
  return re;
}

const RE2& providerTitleTag() {
  static const RE2* re = providerCompilePage(R"re((?is)<title\b[^>]*>(.*?)</title>)re");
  return *re;
}

const RE2& providerMetaTag() {
  static const RE2* re = providerCompilePage(R"re((?is)<meta\b([^>]*)>)re");
  return *re;
}

const RE2& providerLDScript() {
  static const RE2* re = providerCompilePage(
      R"re((?is)<script\b[^>]*type\s*=\s*["']application/ld\+json["'][^>]*>(.*?)</script>)re");
  return *re;
}

std::string_view providerView(re2::StringPiece s) { return {s.data(), s.size()}; }

// The objects of a JSON-LD value: an object itself, then those of its
// "@graph"; an array those of its elements in order; anything else none.
void providerFlattenJSON(const base::JsonValue& v, std::vector<base::JsonObject>& out) {
  if (v.is_object()) {
    const auto& obj = v.get_object();
    out.push_back(obj);
    if (auto it = obj.find("@graph"); it != obj.end()) providerFlattenJSON(it->value(), out);
  } else if (v.is_array()) {
    for (const auto& e : v.get_array()) providerFlattenJSON(e, out);
  }
}

// The declarative provider of one plug-in; immutable once built.
class DeclarativeProvider final : public enrich::Provider {
 public:
  DeclarativeProvider(Plugin plugin, ProviderRules rules,
                      std::shared_ptr<httpclient::Client> client)
      : plugin_(std::move(plugin)), rules_(std::move(rules)), client_(std::move(client)) {}

  std::string ID() const override { return "plugin." + plugin_.manifest.id; }

  bool ForMode(std::string_view mode) const override {
    return providerListAllows(rules_.modes, mode);
  }

  base::Result<enrich::Outcome> Enrich(const base::Context& ctx,
                                       const enrich::Input& in) const override {
    if (!providerListAllows(rules_.entityTypes, in.entityType)) return enrich::NotFound();
    if (!hasPermission(plugin_.manifest, "network")) {
      return base::Error::New("plugin provider requires network permission");
    }
    const std::string url = expandURLTemplate(rules_.urlTemplate, in);
    if (!validURL(url)) return base::Error::New("plugin provider url invalid");

    httpclient::Request req;
    req.url = url;
    req.headers = {{"Accept", std::string(kProviderAccept)},
                   {"User-Agent", "quorvex-plugin/" + plugin_.manifest.id}};
    base::Logf("plugins: provider {} fetch {}", plugin_.manifest.id, redactedURL(url));

    const base::Error tooLarge = base::Error::New("plugin provider response too large");
    ProviderDocument doc;
    auto head = enrich::PacedDo(
        ctx, *client_, req,
        [&](std::string_view chunk) -> base::Error {
          // Keeps at most one byte more than allowed: that byte proves the
          // body too large, and memory stays bounded.
          const auto room =
              static_cast<std::size_t>(kMaxProviderResponseBytes + 1) - doc.raw.size();
          doc.raw.append(chunk.substr(0, room));
          if (static_cast<int64_t>(doc.raw.size()) > kMaxProviderResponseBytes) return tooLarge;
          return base::Error();
        },
        [](const httpclient::ResponseHead& h) -> base::Error {
          if (h.status < 200 || h.status > 299) {
            return base::errorf("plugin provider http status {}", h.status);
          }
          return base::Error();
        });
    if (!head) return head.error();

    if (base::AsciiLower(head->Get("Content-Type")).find("json") != std::string::npos) {
      if (auto v = base::ParseJson(doc.raw)) doc.json = std::move(*v);
    } else {
      doc.html = parseProviderHTML(doc.raw);
    }
    enrich::Result r = fromDocument(doc);
    const bool found = resultHasData(&r);
    return enrich::Outcome{.result = std::move(r), .found = found};
  }

 private:
  static bool validURL(const std::string& url) {
    auto parsed = base::Url::Parse(url);
    if (!parsed || !parsed->HasScheme() || !parsed->HasAuthority()) return false;
    const std::string scheme = base::AsciiLower(parsed->Scheme());
    return (scheme == "http" || scheme == "https") && !parsed->EncodedHost().empty();
  }

  enrich::Result fromDocument(const ProviderDocument& doc) const {
    enrich::Result r;
    r.overview = firstString(extractField(doc, rules_.overview));
    r.year = firstInt(extractField(doc, rules_.year));
    r.rating = firstFloat(extractField(doc, rules_.rating));
    r.genres = stringSlice(extractField(doc, rules_.genres));
    r.labels = stringSlice(extractField(doc, rules_.labels));
    r.studios = stringSlice(extractField(doc, rules_.studios));
    for (const auto& [name, sel] : rules_.attrs) {
      auto values = extractField(doc, sel);
      if (values.size() == 1) {
        r.attrs[name] = std::move(values.front());
      } else if (values.size() > 1) {
        base::JsonArray texts;
        for (auto& t : stringSlice(values)) texts.emplace_back(boost::json::string_view(t));
        r.attrs[name] = std::move(texts);
      }
    }
    for (const auto& rule : rules_.externalLinks) {
      std::string url = firstString(extractField(doc, rule.url));
      if (url.empty()) continue;
      r.externalLinks.push_back({.label = firstNonEmpty({rule.label, plugin_.manifest.name}),
                                 .url = std::move(url),
                                 .provider = firstNonEmpty({rule.provider, plugin_.manifest.id})});
    }
    return r;
  }

  const Plugin plugin_;
  const ProviderRules rules_;
  const std::shared_ptr<httpclient::Client> client_;
};

}  // namespace

base::Result<std::shared_ptr<const enrich::Provider>> ProviderFor(
    const Plugin& plugin, std::shared_ptr<httpclient::Client> client, WASMRunners* runners) {
  const Entry& entry = plugin.manifest.entry;
  if (!entry.wasm.empty()) {
    if (runners == nullptr) {
      return base::Error::New("webassembly plug-ins are not available in this build");
    }
    auto module = loadWASMModule(plugin);
    if (!module) return module.error();
    auto bytes = std::make_shared<const std::string>(std::move(*module));
    return newWASMProvider(
        plugin, [bytes, runners, plugin, client](const base::Context& ctx, std::string_view input) {
          return runWASMCall(ctx, *runners, *bytes, "Enrich", input, plugin, kWASMEnrichTimeout,
                             client.get());
        });
  }
  auto rel = cleanRelPath(entry.rules);
  if (!rel) return base::Error::New("provider rules path is not confined");
  auto path = confinedPath(plugin.dir, *rel);
  if (!path) return base::Error::New("provider rules path escapes plugin directory");
  auto bytes = readSmallFile(*path, kMaxRulesFileBytes);
  if (!bytes) return bytes.error();
  auto parsed = base::ParseJson(*bytes);
  if (!parsed) return parsed.error();
  ProviderRules rules;
  if (auto err = providerReadRules(*parsed, rules)) return err;
  if (base::TrimSpace(rules.urlTemplate).empty()) {
    return base::Error::New("provider rules urlTemplate is required");
  }
  if (base::TrimSpace(rules.id).empty()) rules.id = plugin.manifest.id;
  if (!client) client = enrich::SecureHTTPClient(kProviderTimeout);
  return std::shared_ptr<const enrich::Provider>(
      std::make_shared<DeclarativeProvider>(plugin, std::move(rules), std::move(client)));
}

std::string expandURLTemplate(std::string_view tmpl, const enrich::Input& in) {
  std::string out;
  out.reserve(tmpl.size() + in.title.size() * 3);
  std::size_t i = 0;
  while (i < tmpl.size()) {
    const std::size_t open = tmpl.find("{{", i);
    if (open == std::string_view::npos) break;
    out.append(tmpl.substr(i, open - i));
    const std::size_t close = tmpl.find("}}", open + 2);
    if (close != std::string_view::npos) {
      const std::string_view inner = tmpl.substr(open + 2, close - open - 2);
      if (providerPlaceholder(inner, in, out) ||
          (inner.size() >= 2 && inner.front() == ' ' && inner.back() == ' ' &&
           providerPlaceholder(inner.substr(1, inner.size() - 2), in, out))) {
        i = close + 2;
        continue;
      }
    }
    // Not a placeholder: the brace stays, and the next one may open one.
    out += '{';
    i = open + 1;
  }
  if (i < tmpl.size()) out.append(tmpl.substr(i));
  return out;
}

ProviderHTML parseProviderHTML(std::string_view body) {
  ProviderHTML out;
  const re2::StringPiece page(body.data(), body.size());
  re2::StringPiece group;
  if (RE2::PartialMatch(page, providerTitleTag(), &group)) {
    out.title = enrich::cleanHTMLText(providerView(group));
  }
  re2::StringPiece in = page;
  while (RE2::FindAndConsume(&in, providerMetaTag(), &group)) {
    // The entry's content has its references resolved once; it is not
    // unescaped again ("&amp;lt;" stays "&lt;").
    auto entry = enrich::metaTagEntry(providerView(group));
    if (!entry) continue;
    std::string_view text = base::TrimSpace(entry->second);
    if (text.empty()) continue;
    out.meta[base::ToLowerSimple(entry->first)] = std::string(text);
  }
  in = page;
  while (RE2::FindAndConsume(&in, providerLDScript(), &group)) {
    const std::string decoded = base::UnescapeHTML(base::TrimSpace(providerView(group)));
    auto parsed = base::ParseJson(decoded);
    if (!parsed) continue;
    providerFlattenJSON(*parsed, out.jsonLD);
  }
  return out;
}

std::string redactedURL(std::string_view url) {
  // A fragment goes too: like the query it may hold what the template put
  // there.
  return std::string(url.substr(0, url.find_first_of("?#")));
}

}  // namespace orvane::server::plugins

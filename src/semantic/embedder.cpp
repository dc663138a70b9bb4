// The embedding endpoint's exchange: the request body, the two accepted
// answer shapes and the errors that name the endpoint's host.
#include "semantic/embedder.h"

#include <optional>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "base/url.h"

namespace orvane::semantic {

namespace {

// The endpoint's host for error texts; the URL itself may carry a key in
// its query, so only the host is ever named.
std::string embedderHost(std::string_view endpoint) {
  auto url = base::Url::Parse(base::TrimSpace(endpoint));
  if (!url || url->Host().empty()) return "invalid endpoint";
  return url->Host();
}

// The numbers of an embedding array; false when it is not an array of
// numbers.
bool embedderFloats(const base::JsonValue& v, std::vector<float>& out) {
  const base::JsonArray* arr = v.if_array();
  if (arr == nullptr) return false;
  out.clear();
  out.reserve(arr->size());
  for (const base::JsonValue& x : *arr) {
    if (x.is_double()) {
      out.push_back(static_cast<float>(x.get_double()));
    } else if (x.is_int64()) {
      out.push_back(static_cast<float>(x.get_int64()));
    } else if (x.is_uint64()) {
      out.push_back(static_cast<float>(x.get_uint64()));
    } else {
      return false;
    }
  }
  return true;
}

// The "model" member of an answer: absent and null read as empty; false
// when it is something other than a text.
bool embedderModel(const base::JsonObject& obj, std::string& out) {
  auto it = obj.find("model");
  if (it == obj.end() || it->value().is_null()) return true;
  if (!it->value().is_string()) return false;
  out = std::string(it->value().get_string());
  return true;
}

base::Error embedderShapeError(std::string_view what) {
  return base::errorf("json: embedding answer: {}", what);
}

// {"model", "embedding": [...]}; nullopt when the body is not that shape.
std::optional<Embedding> embedderShapeOne(const base::JsonValue& body) {
  const base::JsonObject* obj = body.if_object();
  if (obj == nullptr) return std::nullopt;
  Embedding out;
  if (!embedderModel(*obj, out.model)) return std::nullopt;
  if (auto it = obj->find("embedding"); it != obj->end() && !it->value().is_null()) {
    if (!embedderFloats(it->value(), out.vector)) return std::nullopt;
  }
  return out;
}

// {"model", "data": [{"embedding": [...]}, ...]}: the first element's
// vector (empty when it has none). Errors: a body of another shape.
base::Result<Embedding> embedderShapeTwo(const base::JsonValue& body) {
  const base::JsonObject* obj = body.if_object();
  if (obj == nullptr) return embedderShapeError("not an object");
  Embedding out;
  if (!embedderModel(*obj, out.model)) return embedderShapeError("model is not a string");
  auto data = obj->find("data");
  if (data == obj->end() || data->value().is_null()) return out;
  const base::JsonArray* items = data->value().if_array();
  if (items == nullptr) return embedderShapeError("data is not an array");
  for (const base::JsonValue& item : *items) {
    const base::JsonObject* element = item.if_object();
    if (element == nullptr) return embedderShapeError("data element is not an object");
    auto emb = element->find("embedding");
    if (emb == element->end() || emb->value().is_null()) continue;
    std::vector<float> values;
    if (!embedderFloats(emb->value(), values)) {
      return embedderShapeError("embedding is not an array of numbers");
    }
    if (&item == &items->front()) out.vector = std::move(values);
  }
  return out;
}

}  // namespace

base::Result<Embedding> APIEmbedder::EmbedText(const base::Context& ctx, std::string_view text,
                                               std::string_view space) {
  const std::string_view endpoint = base::TrimSpace(Endpoint);
  if (endpoint.empty() || Client == nullptr) return Embedding{};

  base::JsonWriter body;
  body.BeginObject();
  body.Member("model", Model);
  body.Member("input", text);
  body.Member("space", space);
  body.EndObject();

  httpclient::Request req;
  req.method = "POST";
  req.url = std::string(endpoint);
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  if (!APIKey.empty()) req.headers.push_back({"Authorization", "Bearer " + APIKey});
  req.body = body.Take();

  const std::string host = embedderHost(endpoint);
  auto resp = Client->Fetch(ctx, req, kEmbeddingMaxBody);
  if (!resp)
    return base::wrapf(resp.error(), "embedding request to {}: {}", host, resp.error().message());
  const int status = resp->head.status;
  if (status < 200 || status > 299) {
    return base::errorf("embedding http status {} from {}", status, host);
  }

  auto parsed = base::ParseJson(resp->body);
  if (!parsed) return parsed.error();
  Embedding out;
  if (auto one = embedderShapeOne(*parsed); one && !one->vector.empty()) {
    out = std::move(*one);
  } else {
    auto two = embedderShapeTwo(*parsed);
    if (!two) return two.error();
    out = std::move(*two);
  }
  if (out.model.empty()) out.model = Model;
  return out;
}

}  // namespace orvane::semantic

// The transport-free Model Context Protocol: decoder, writer, schemas and
// dispatch.
#include "agentapi/mcp.h"

#include <initializer_list>
#include <utility>

namespace orvane::agentapi {

namespace {

// One parameter of a tool's input schema.
enum class McpParamType { kString, kInteger, kStringList };

struct McpParam {
  std::string_view name;
  McpParamType type;
};

// Neither list owns its elements. The arrays behind them live as long as the static table the rows
// are braced into, so a row built as a temporary and copied out would be left with dangling lists.
struct McpSchemaRow {
  std::string_view tool;
  std::initializer_list<McpParam> properties;
  std::initializer_list<std::string_view> required;
};

constexpr McpParamType kMcpString = McpParamType::kString;
constexpr McpParamType kMcpInteger = McpParamType::kInteger;
constexpr McpParamType kMcpList = McpParamType::kStringList;

// The tools whose schema names parameters; the others take none.
const McpSchemaRow kMcpSchemas[] = {
    {"search_library",
     {{"q", kMcpString}, {"mode", kMcpString}, {"type", kMcpString}, {"limit", kMcpInteger}},
     {}},
    {"semantic_search",
     {{"text", kMcpString},
      {"seedId", kMcpString},
      {"ids", kMcpList},
      {"mode", kMcpString},
      {"type", kMcpString},
      {"k", kMcpInteger}},
     {}},
    {"find_similar", {{"seedId", kMcpString}, {"by", kMcpString}, {"k", kMcpInteger}}, {"seedId"}},
    {"facet_browse",
     {{"mode", kMcpString}, {"facet", kMcpString}, {"limit", kMcpInteger}},
     {"facet"}},
    {"get_entity", {{"id", kMcpString}, {"include", kMcpList}}, {"id"}},
    {"features", {{"id", kMcpString}}, {"id"}},
    {"build_playlist",
     {{"intent", kMcpString},
      {"probe", kMcpString},
      {"length", kMcpString},
      {"limit", kMcpInteger},
      {"ids", kMcpList}},
     {}},
    {"playback", {{"action", kMcpString}, {"ids", kMcpList}, {"cmd", kMcpString}}, {"action"}},
};

base::JsonObject mcpTypeSchema(std::string_view type) {
  base::JsonObject o;
  o["type"] = type;
  return o;
}

base::JsonObject mcpParamSchema(McpParamType type) {
  switch (type) {
    case McpParamType::kString:
      return mcpTypeSchema("string");
    case McpParamType::kInteger:
      return mcpTypeSchema("integer");
    case McpParamType::kStringList: {
      base::JsonObject o = mcpTypeSchema("array");
      o["items"] = mcpTypeSchema("string");
      return o;
    }
  }
  // Each enumerator returns inside the switch, so this is reached only by a value outside the
  // enumeration.
  return mcpTypeSchema("string");
}

void mcpWriteID(base::JsonWriter& j, const base::JsonValue& id) {
  // Numbers come back as the 64-bit floats they were decoded as.
  if (id.is_number()) {
    // Integers beyond 2^53 may be rounded here: 9007199254740993 becomes the double
    // 9007199254740992. Text ids take the other branch and keep their exact value.
    j.Double(id.to_number<double>());
  } else {
    j.Value(id);
  }
}

// The members are written by hand in alphabetical order, and the tests compare the whole text, so
// moving a block changes the expected answer. The empty tools object is what announces that tools
// are supported.
std::string mcpInitializeResult(std::string_view version) {
  base::JsonWriter j;
  j.BeginObject();
  j.Key("capabilities");
  j.BeginObject();
  j.Key("tools");
  j.BeginObject();
  j.EndObject();
  j.EndObject();
  j.Member("protocolVersion", kMCPProtocolVersion);
  j.Key("serverInfo");
  j.BeginObject();
  j.Member("name", std::string_view("quorvex"));
  j.Member("version", version);
  j.EndObject();
  j.EndObject();
  return j.Take();
}

std::string mcpToolsListResult(AgentToolService& tools, const ScopeSet& scopes) {
  base::JsonWriter j;
  j.BeginObject();
  j.Key("tools");
  j.BeginArray();
  for (const auto& tool : tools.ListTools(scopes)) {
    j.BeginObject();
    j.Member("description", tool.description);
    // The schema is looked up by name alone, so a listed tool without a row in kMcpSchemas still
    // gets a well-formed schema with no parameters.
    j.Member("inputSchema", base::JsonValue(toolSchema(tool.name)));
    j.Member("name", tool.name);
    j.EndObject();
  }
  j.EndArray();
  j.EndObject();
  return j.Take();
}

base::Result<std::string> mcpToolsCallResult(const base::Context& ctx, AgentToolService& tools,
                                             const ScopeSet& scopes, const base::RawJson& params) {
  // Tested before parsing so that absent params get their own message. An explicit null arrives as
  // the text "null", which is not empty, and fails the object check below instead.
  if (params.empty()) return base::Error::New("unexpected end of JSON input");
  base::Result<base::JsonValue> p = base::ParseJson(params.text);
  if (!p || !p->is_object()) return base::Error::New("tools/call: params must be an object");
  const base::JsonObject o = base::FoldMemberNames(p->as_object(), {"name", "arguments"});
  std::string name;
  if (auto err = base::ReadMember(o, "name", name)) return err;
  // Stays empty when the member is absent, while an explicit null becomes the text "null", so Call
  // can tell the two apart. The shape of the arguments is not checked here.
  base::RawJson arguments;
  if (auto it = o.find("arguments"); it != o.end()) {
    arguments.text = base::SerializeJson(it->value());
  }
  auto answer = tools.Call(ctx, name, arguments, scopes);
  // A tool's failure leaves as this function's error, and answerMCP turns it into a JSON-RPC error
  // rather than a result with content.
  if (!answer) return answer.error();
  base::JsonWriter j;
  j.BeginObject();
  j.Key("content");
  j.BeginArray();
  j.BeginObject();
  // The answer is serialized first and then written as a string member, so its quotes are escaped:
  // {"a":"x"} appears as "{\"a\":\"x\"}".
  j.Member("text", base::ToJSON(*answer));
  j.Member("type", std::string_view("text"));
  j.EndObject();
  j.EndArray();
  // Clients take only an object here; any other answer is in the text.
  if (answer->is_object()) j.Member("structuredContent", *answer);
  j.EndObject();
  return j.Take();
}

}  // namespace

std::optional<MCPRequest> decodeMCPRequest(std::string_view body) {
  base::Result<base::JsonValue> v = base::ParseJsonPrefix(body);
  if (!v || !v->is_object()) return std::nullopt;
  const base::JsonObject o =
      base::FoldMemberNames(v->as_object(), {"jsonrpc", "id", "method", "params"});
  MCPRequest req;
  // Only the type is tested: "1.0" passes, the number 2 rejects the whole request.
  if (auto it = o.find("jsonrpc");
      it != o.end() && !it->value().is_null() && !it->value().is_string()) {
    return std::nullopt;
  }
  // A missing or null method leaves the name empty and still decodes; handleMCP then refuses it as
  // unsupported, so the client gets an error carrying its id instead of a parse error.
  if (auto it = o.find("method"); it != o.end() && !it->value().is_null()) {
    if (!it->value().is_string()) return std::nullopt;
    req.method = std::string(it->value().as_string());
  }
  // Dropping a null id here lets callers recognise a notification by testing the optional alone.
  if (auto it = o.find("id"); it != o.end() && !it->value().is_null()) req.id = it->value();
  if (auto it = o.find("params"); it != o.end()) {
    req.params.text = base::SerializeJson(it->value());
  }
  return req;
}

std::string mcpResultText(const base::JsonValue& id, std::string_view result) {
  base::JsonWriter j;
  j.BeginObject();
  j.Member("jsonrpc", std::string_view("2.0"));
  if (!id.is_null()) {
    j.Key("id");
    mcpWriteID(j, id);
  }
  j.Key("result");
  // Inserted as JSON, not as a quoted string, so result must already be one complete JSON value,
  // as handleMCP returns.
  j.Raw(result);
  j.EndObject();
  return j.Take();
}

// The id is a pointer so that a caller whose body could not be decoded, and who has no id to give,
// can pass nullptr.
std::string mcpErrorText(const base::JsonValue* id, int64_t code, std::string_view message) {
  base::JsonWriter j;
  j.BeginObject();
  j.Member("jsonrpc", std::string_view("2.0"));
  if (id != nullptr && !id->is_null()) {
    j.Key("id");
    mcpWriteID(j, *id);
  }
  j.Key("error");
  j.BeginObject();
  j.Member("code", code);
  j.Member("message", message);
  j.EndObject();
  j.EndObject();
  return j.Take();
}

base::JsonObject toolSchema(std::string_view name) {
  base::JsonObject properties;
  // Starts as an empty array so that a tool without required parameters still shows "required":[].
  base::JsonArray required;
  for (const McpSchemaRow& row : kMcpSchemas) {
    if (row.tool != name) continue;
    // Table order does not reach the serialized schema, since base::ToJSON sorts member names: q,
    // mode, type, limit comes out as limit, mode, q, type. The required array keeps the order of
    // its row.
    for (const McpParam& p : row.properties) properties[p.name] = mcpParamSchema(p.type);
    for (std::string_view r : row.required) required.emplace_back(r);
    break;
  }
  base::JsonObject schema;
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = std::move(required);
  return schema;
}

// Method names are matched exactly, case included. No state is kept between calls, so tools/list
// and tools/call work without an earlier initialize.
base::Result<std::string> handleMCP(const base::Context& ctx, AgentToolService& tools,
                                    const ScopeSet& scopes, std::string_view method,
                                    const base::RawJson& params, std::string_view version) {
  if (method == "initialize") return mcpInitializeResult(version);
  // A liveness probe: an empty result.
  if (method == "ping") return std::string("{}");
  if (method == "tools/list") return mcpToolsListResult(tools, scopes);
  if (method == "tools/call") return mcpToolsCallResult(ctx, tools, scopes, params);
  return base::Error::New("unsupported MCP method");
}

std::string answerMCP(const base::Context& ctx, AgentToolService& tools, const ScopeSet& scopes,
                      const MCPRequest& req, std::string_view version) {
  // An absent id becomes a null value, which both writers below leave out. Notifications should
  // get no response, so callers test req.id before coming here.
  const base::JsonValue id = req.id ? *req.id : base::JsonValue();
  auto result = handleMCP(ctx, tools, scopes, req.method, req.params, version);
  // Unknown methods, bad params and tool failures all share this one code; only the message tells
  // them apart.
  if (!result) return mcpErrorText(&id, kMCPMethodError, result.error().message());
  return mcpResultText(id, *result);
}

}  // namespace orvane::agentapi

// The MCP server over standard input and output.
#include "cmd/orvaned/mcp.h"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <limits>
#include <memory>
#include <streambuf>

#include "agentapi/facet_cache.h"
#include "agentapi/mcp.h"
#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "cmd/orvaned/maintenance.h"
#include "enrich/secure_client.h"
#include "graph/settings/settings.h"
#include "graph/store.h"
#include "secrets/key_file.h"
#include "semantic/embedder.h"
#include "semantic/engine.h"

namespace orvane::orvaned {

const base::Error kErrMCPInputEnded = base::Error::Sentinel("mcp: input ended");
const base::Error kErrMCPMessageTooLarge = base::Error::Sentinel("message too large");
const base::Error kErrMCPLineTooLarge = base::Error::Sentinel("message line too large");

namespace {

// A read buffer of 4096 bytes over a file descriptor.
class FdInBuf final : public std::streambuf {
 public:
  explicit FdInBuf(int fd) : fd_(fd) {}

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    ssize_t n;
    do {
      n = ::read(fd_, buf_, sizeof(buf_));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return traits_type::eof();
    setg(buf_, buf_, buf_ + n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  int fd_;
  char buf_[4096];
};

// One header line without its line end; nullopt at the end of input.
base::Result<std::optional<std::string>> readHeaderLine(std::istream& in) {
  std::string line;
  while (true) {
    int c = in.get();
    if (c == std::char_traits<char>::eof()) {
      if (line.empty()) return std::optional<std::string>();
      return std::optional<std::string>();  // a partial header is the end of input too
    }
    if (c == '\n') break;
    if (line.size() >= kMaxMCPHeaderLine) {
      return base::errorf("header line longer than {} bytes", kMaxMCPHeaderLine);
    }
    line.push_back(static_cast<char>(c));
  }
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return std::optional<std::string>(std::move(line));
}

base::Result<int64_t> parseLength(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return base::errorf("invalid Content-Length {}", base::Quote(text));
  }
  return n;
}

}  // namespace

base::Result<base::JsonValue> NoAgentTools::Call(const base::Context&, std::string_view name,
                                                 const base::RawJson&, const ScopeSet&) {
  return base::errorf("unknown tool {}", base::Quote(name));
}

base::Result<std::string> readMCPMessage(std::istream& in) {
  std::optional<int64_t> length;
  while (true) {
    auto line = readHeaderLine(in);
    if (!line) return line.error();
    if (!*line) return kErrMCPInputEnded;
    const std::string& text = **line;
    if (text.empty()) break;
    auto colon = text.find(':');
    if (colon == std::string::npos) continue;
    if (base::AsciiLower(base::TrimSpace(std::string_view(text).substr(0, colon))) !=
        "content-length") {
      continue;
    }
    auto n = parseLength(base::TrimSpace(std::string_view(text).substr(colon + 1)));
    if (!n) return n.error();
    length = *n;  // the last header counts
  }
  if (!length || *length < 0) return base::Error::New("missing Content-Length");
  if (*length > kMaxMCPMessageBytes) {
    return base::wrapf(kErrMCPMessageTooLarge, "message too large: Content-Length {} exceeds {}",
                       *length, kMaxMCPMessageBytes);
  }
  std::string body(static_cast<std::size_t>(*length), '\0');
  in.read(body.data(), *length);
  if (in.gcount() != *length) return kErrMCPInputEnded;
  return body;
}

base::Result<MCPMessage> readMCPInput(std::istream& in) {
  // Line ends between messages are no message.
  int c = in.peek();
  while (c == '\r' || c == '\n') {
    in.get();
    c = in.peek();
  }
  if (c == std::char_traits<char>::eof()) return kErrMCPInputEnded;
  if (c != '{') {
    auto body = readMCPMessage(in);
    if (!body) return body.error();
    return MCPMessage{.body = std::move(*body), .line = false};
  }
  MCPMessage msg{.line = true};
  while (true) {
    c = in.get();
    if (c == std::char_traits<char>::eof()) return kErrMCPInputEnded;
    if (c == '\n') break;
    if (msg.body.size() >= static_cast<std::size_t>(kMaxMCPMessageBytes)) {
      // The rest of the line is passed over unkept, so the next line is
      // read afresh.
      in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
      return base::wrapf(kErrMCPLineTooLarge, "message too large: line exceeds {} bytes",
                         kMaxMCPMessageBytes);
    }
    msg.body.push_back(static_cast<char>(c));
  }
  if (!msg.body.empty() && msg.body.back() == '\r') msg.body.pop_back();
  return msg;
}

base::Error writeMCPMessage(std::ostream& out, std::string_view body) {
  out << "Content-Length: " << body.size() << "\r\n\r\n";
  out.write(body.data(), static_cast<std::streamsize>(body.size()));
  out.flush();
  if (!out) return base::Error::New("write: output closed");
  return {};
}

base::Error writeMCPLine(std::ostream& out, std::string_view body) {
  out.write(body.data(), static_cast<std::streamsize>(body.size()));
  out.put('\n');
  out.flush();
  if (!out) return base::Error::New("write: output closed");
  return {};
}

base::Error serveMCPStdio(const base::Context& ctx, std::istream& in, std::ostream& out,
                          AgentToolService& tools, const ScopeSet& scopes,
                          std::string_view version) {
  // Each answer goes out in its request's framing: a line for a line, a
  // Content-Length frame for a frame.
  bool line = false;
  auto write = [&](const std::string& text) {
    return line ? writeMCPLine(out, text) : writeMCPMessage(out, text);
  };
  while (true) {
    auto msg = readMCPInput(in);
    if (!msg) {
      if (msg.error().Is(kErrMCPLineTooLarge)) {
        line = true;
        if (auto err = write(agentapi::mcpErrorText(nullptr, agentapi::kMCPInvalidRequest,
                                                    msg.error().message()))) {
          return err;
        }
        continue;
      }
      if (msg.error().Is(kErrMCPMessageTooLarge)) {
        // The frame is refused unread; the stream cannot be resynchronised
        // without reading it, so serving ends here.
        (void)writeMCPMessage(out, agentapi::mcpErrorText(nullptr, agentapi::kMCPInvalidRequest,
                                                          msg.error().message()));
      }
      return msg.error();
    }
    line = msg->line;
    auto req = agentapi::decodeMCPRequest(msg->body);
    if (!req) {
      (void)write(agentapi::mcpErrorText(nullptr, agentapi::kMCPParseError,
                                         agentapi::kMCPParseErrorMessage));
      continue;
    }
    if (!req->id) continue;  // a notification gets no answer
    if (auto err = write(agentapi::answerMCP(ctx, tools, scopes, *req, version))) return err;
  }
}

std::string firstNonEmptyMain(const std::vector<std::string>& texts) {
  for (const auto& t : texts) {
    std::string_view v = base::TrimSpace(t);
    if (!v.empty()) return std::string(v);
  }
  return "";
}

MCPEmbedding mcpEmbeddingConfig(const base::Context& ctx, graph::Store& store) {
  // A setting, trimmed, else the trimmed environment variable; a setting
  // that cannot be read counts as unset.
  const auto pick = [&](std::string_view key, const char* variable) {
    auto setting = store.settings().GetSetting(ctx, key);
    const char* env = std::getenv(variable);
    return firstNonEmptyMain({setting ? *setting : "", env ? env : ""});
  };
  MCPEmbedding out;
  out.endpoint = pick("embedding_endpoint", "QUORVEX_EMBEDDING_ENDPOINT");
  out.apiKey = pick("embedding_api_key", "QUORVEX_EMBEDDING_API_KEY");
  out.model = firstNonEmptyMain(
      {pick("embedding_model", "QUORVEX_EMBEDDING_MODEL"), std::string(kMCPDefaultModel)});
  return out;
}

int runMCP(const Config& cfg) {
  if (auto err = makeDataDir(cfg.DBPath)) {
    base::Logf("data dir: {}", err);
    return 1;
  }
  // Bound to the store below: declared first, so that it outlives the store.
  std::unique_ptr<secrets::Sealer> sealer;
  auto opened = graph::Store::Open(cfg.DBPath);
  if (!opened) {
    base::Logf("open db: {}", opened.error());
    return 1;
  }
  std::unique_ptr<graph::Store> store = std::move(*opened);
  // The key of the catalogue's sealed secrets (the embedding key among
  // them), beside it as the server keeps it; without it sealed settings
  // read as unset.
  bool keyCreated = false;
  if (auto key = secrets::OpenKeyFile(
          (std::filesystem::path(cfg.DBPath).parent_path() / "secret.key").string(), &keyCreated)) {
    sealer = std::move(*key);
    store->BindSecretSealer(sealer.get());
  } else {
    base::Logf("mcp: secret key: {}; sealed settings are not read", key.error());
  }
  const base::Context ctx = base::Context::Background();
  const MCPEmbedding embedding = mcpEmbeddingConfig(ctx, *store);
  std::unique_ptr<httpclient::Client> client;
  semantic::APIEmbedder embedder;
  if (!embedding.endpoint.empty()) {
    client = enrich::SecureHTTPClient(std::chrono::seconds(30));
    embedder.Endpoint = embedding.endpoint;
    embedder.APIKey = embedding.apiKey;
    embedder.Model = embedding.model;
    embedder.Client = client.get();
  }
  semantic::Engine engine(store.get(), embedding.endpoint.empty() ? nullptr : &embedder);
  // One service for the whole run: no profile, no player control, every
  // entity visible, and the whole catalogue the caller's (it is the
  // catalogue's own machine).
  agentapi::FacetCache facets;
  agentapi::Service tools;
  tools.store = store.get();
  tools.engine = &engine;
  tools.AllLibraries = true;
  tools.PublishPlayback = [](const base::Context&, const agentapi::PlaybackCommand&) {
    return int64_t{0};
  };
  tools.PlayerCount = [] { return int64_t{0}; };
  tools.facetCache = &facets;
  const char* scopeEnv = std::getenv("QUORVEX_MCP_SCOPE");
  ScopeSet scopes = NewScopeSet(firstNonEmptyMain({scopeEnv ? scopeEnv : "", "read playback"}));

  FdInBuf inBuf(STDIN_FILENO);
  std::istream in(&inBuf);
  base::Error err = serveMCPStdio(ctx, in, std::cout, tools, scopes, BuildVersion());
  if (err.Is(kErrMCPInputEnded)) {
    (void)store->Close();
    return 0;
  }
  base::Logf("mcp: {}", err);
  return 1;
}

}  // namespace orvane::orvaned

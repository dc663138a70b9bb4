// The web client bundle: typing, the page policy, the worker's shell list and
// the source text the build embeds.
#include "webembed/web_bundle.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/text.h"

namespace orvane::webembed {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kShellListStart = "SHELL_ASSETS = [";

// The position of needle in text at or after from, ASCII case ignored.
std::size_t findNoCase(std::string_view text, std::string_view needle, std::size_t from) {
  if (needle.empty() || text.size() < needle.size()) return std::string_view::npos;
  for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
    bool match = true;
    for (std::size_t k = 0; k < needle.size() && match; ++k) {
      char a = text[i + k], b = needle[k];
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
      match = a == b;
    }
    if (match) return i;
  }
  return std::string_view::npos;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Whether the attributes text of an opening tag has a src attribute.
bool hasSrcAttribute(std::string_view attrs) {
  std::size_t at = 0;
  while ((at = findNoCase(attrs, "src", at)) != std::string_view::npos) {
    bool startsName = at == 0 || isSpace(attrs[at - 1]);
    std::size_t after = at + 3;
    while (after < attrs.size() && isSpace(attrs[after])) ++after;
    bool endsName = after >= attrs.size() || after > at + 3 || attrs[after] == '=' ||
                    attrs[after] == '/' || attrs[after] == '>';
    if (startsName && endsName) return true;
    at += 3;
  }
  return false;
}

bool looksLikeText(std::string_view head) {
  for (unsigned char c : head) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f') return false;
  }
  return true;
}

std::string sniff(std::string_view bytes) {
  auto head = bytes.substr(0, 512);
  if (head.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (head.starts_with("GIF87a") || head.starts_with("GIF89a")) return "image/gif";
  if (head.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (head.starts_with(std::string_view("\0asm", 4))) return "application/wasm";
  if (head.starts_with("%PDF-")) return "application/pdf";
  auto trimmed = base::TrimSpace(head);
  if (findNoCase(trimmed, "<!doctype html", 0) == 0 || findNoCase(trimmed, "<html", 0) == 0)
    return "text/html; charset=utf-8";
  return looksLikeText(head) ? "text/plain; charset=utf-8" : "application/octet-stream";
}

base::Result<std::string> readWhole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return base::errorf("web files: cannot read {}", p.string());
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return base::errorf("web files: cannot read {}", p.string());
  return out.str();
}

bool isInside(const std::string& root, const std::string& target) {
  return target.size() > root.size() && target.starts_with(root) &&
         (root.back() == '/' || target[root.size()] == '/');
}

// A C++ string literal of bytes, split into lines of adjacent literals.
void appendLiteral(std::string& out, std::string_view bytes) {
  static constexpr char kOct[] = "01234567";
  std::size_t column = 0;
  out += "\"";
  for (unsigned char c : bytes) {
    if (column >= 96) {
      out += "\"\n    \"";
      column = 0;
    }
    if (c == '\\' || c == '"') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
      column += 2;
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out.push_back(static_cast<char>(c));
      column += 1;
    } else if (c == '\n') {
      out += "\\n";
      column += 2;
    } else {
      out.push_back('\\');
      out.push_back(kOct[c >> 6]);
      out.push_back(kOct[(c >> 3) & 7]);
      out.push_back(kOct[c & 7]);
      column += 4;
    }
  }
  out += "\"";
}

}  // namespace

base::Result<std::string> InlineScriptHashSource(std::string_view page) {
  std::vector<std::string_view> inline_;
  std::size_t at = 0;
  while (at < page.size()) {
    auto comment = page.find("<!--", at);
    auto tag = findNoCase(page, "<script", at);
    if (tag == std::string_view::npos) break;
    if (comment != std::string_view::npos && comment < tag) {
      auto end = page.find("-->", comment + 4);
      if (end == std::string_view::npos) break;
      at = end + 3;
      continue;
    }
    std::size_t nameEnd = tag + 7;
    if (nameEnd < page.size() && !isSpace(page[nameEnd]) && page[nameEnd] != '>' &&
        page[nameEnd] != '/') {
      at = nameEnd;  // another element, such as <scripts>
      continue;
    }
    auto open = page.find('>', nameEnd);
    if (open == std::string_view::npos) return base::Error::New("web page: unclosed script tag");
    auto close = findNoCase(page, "</script", open + 1);
    if (close == std::string_view::npos)
      return base::Error::New("web page: script without closing tag");
    if (!hasSrcAttribute(page.substr(nameEnd, open - nameEnd)))
      inline_.push_back(page.substr(open + 1, close - open - 1));
    at = close + 8;
  }
  if (inline_.size() != 1)
    return base::errorf("web page: {} inline scripts; the page must have exactly one",
                        inline_.size());
  auto digest = base::Sha256(inline_.front());
  std::string_view raw(reinterpret_cast<const char*>(digest.data()), digest.size());
  return "'sha256-" + base::EncodeBase64(raw) + "'";
}

std::string ClientPolicy(std::string_view hashSource) {
  std::string policy;
  const std::pair<std::string_view, std::string> directives[] = {
      {"default-src", "'self'"},
      // WebAssembly decoders (the tracker engine) need 'wasm-unsafe-eval'.
      {"script-src", "'self' 'wasm-unsafe-eval' " + std::string(hashSource)},
      {"style-src", "'self' 'unsafe-inline'"},
      {"img-src", "'self' data: blob:"},
      {"media-src", "'self' blob:"},
      {"connect-src", "'self'"},
      {"font-src", "'self' data:"},
      {"worker-src", "'self'"},
      {"manifest-src", "'self'"},
      {"object-src", "'none'"},
      {"base-uri", "'self'"},
      {"frame-ancestors", "'none'"},
      {"form-action", "'self'"},
  };
  for (const auto& [name, sources] : directives) {
    if (!policy.empty()) policy += "; ";
    policy += name;
    policy += ' ';
    policy += sources;
  }
  return policy;
}

base::Result<std::string> CutShellAssets(std::string_view worker,
                                         const std::set<std::string, std::less<>>& present) {
  auto start = worker.find(kShellListStart);
  if (start == std::string_view::npos)
    return base::Error::New("sw.js: no shell asset list (SHELL_ASSETS = [...])");
  auto bodyStart = start + kShellListStart.size();
  auto end = worker.find(']', bodyStart);
  if (end == std::string_view::npos) return base::Error::New("sw.js: unclosed shell asset list");
  std::vector<std::string> kept;
  auto body = worker.substr(bodyStart, end - bodyStart);
  for (std::size_t i = 0; i < body.size(); ++i) {
    char q = body[i];
    if (q != '"' && q != '\'') continue;
    auto close = body.find(q, i + 1);
    if (close == std::string_view::npos) return base::Error::New("sw.js: unclosed asset name");
    std::string asset(body.substr(i + 1, close - i - 1));
    i = close;
    std::string_view file = asset;
    if (file.starts_with('/')) file.remove_prefix(1);
    if (file.empty()) file = "index.html";
    if (present.contains(file)) kept.push_back(std::move(asset));
  }
  std::string out(worker.substr(0, bodyStart));
  out += '\n';
  for (const auto& asset : kept) {
    out += "  \"";
    out += asset;
    out += "\",\n";
  }
  out += worker.substr(end);
  return out;
}

std::string ContentTypeFor(std::string_view path, std::string_view bytes) {
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".otf", "font/otf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    auto it = kTypes.find(base::AsciiLower(name.substr(dot)));
    if (it != kTypes.end()) return it->second;
  }
  return sniff(bytes);
}

base::Result<std::vector<BundleFile>> LoadVendorFiles(std::string_view vendorDir) {
  const fs::path root(vendorDir);
  auto list = readWhole(root / "files.txt");
  if (!list) return list.error();
  std::vector<BundleFile> files;
  std::set<std::string, std::less<>> served;
  std::istringstream lines(*list);
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) {
    auto text = base::TrimSpace(line);
    if (text.empty() || text.starts_with('#')) continue;
    std::istringstream fields{std::string(text)};
    std::string name, source, want, extra;
    if (!(fields >> name >> source >> want) || (fields >> extra))
      return base::errorf("vendor files.txt:{}: want <served name> <package file> <sha256>",
                          number);
    const fs::path namePath(name), sourcePath(source);
    auto safe = [](const fs::path& p) {
      if (p.empty() || p.is_absolute()) return false;
      for (const auto& part : p)
        if (part == ".." || part == "." || part.string().starts_with('.')) return false;
      return true;
    };
    if (!safe(namePath) || !safe(sourcePath))
      return base::errorf("vendor files.txt:{}: {} or {} leaves its folder", number, name,
                          source);
    if (!served.insert(name).second)
      return base::errorf("vendor files.txt:{}: {} is listed twice", number, name);
    auto bytes = readWhole(root / "node_modules" / sourcePath);
    if (!bytes)
      return base::errorf("vendor file {} is missing ({}); run scripts/install-deps", name,
                          (root / "node_modules" / sourcePath).string());
    auto digest = base::Sha256(*bytes);
    const std::string got = base::HexLower(digest);
    if (got != base::ToLowerSimple(want))
      return base::errorf("vendor file {} ({}) has SHA-256 {}, files.txt pins {}", name, source,
                          got, want);
    std::string path = "vendor/" + name;
    files.push_back(BundleFile{path, ContentTypeFor(path, *bytes), std::move(*bytes)});
  }
  return files;
}

namespace {

// Every regular file below dir (links only when their target stays inside
// it; hidden files skipped), typed, its path relative to dir after prefix.
base::Result<std::vector<BundleFile>> loadFolder(std::string_view dir, std::string_view prefix) {
  std::error_code ec;
  auto root = fs::canonical(fs::path(dir), ec);
  if (ec) return base::errorf("web files {}: {}", dir, ec.message());
  if (!fs::is_directory(root, ec)) return base::errorf("web files {}: not a folder", dir);
  const std::string rootText = root.string();

  std::vector<BundleFile> files;
  fs::recursive_directory_iterator it(root, ec), end;
  if (ec) return base::errorf("web files {}: {}", dir, ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return base::errorf("web files {}: {}", dir, ec.message());
    const fs::path& p = it->path();
    if (p.filename().string().starts_with('.')) {
      if (it->is_directory(ec)) it.disable_recursion_pending();
      continue;
    }
    auto target = fs::canonical(p, ec);
    if (ec || !isInside(rootText, target.string()) || !fs::is_regular_file(target, ec)) {
      ec.clear();
      continue;  // folders, links leaving the folder, devices
    }
    auto bytes = readWhole(target);
    if (!bytes) return bytes.error();
    std::string rel = std::string(prefix) + p.lexically_relative(root).generic_string();
    BundleFile file{rel, ContentTypeFor(rel, *bytes), std::move(*bytes)};
    files.push_back(std::move(file));
  }
  return files;
}

}  // namespace

base::Result<WebBundle> LoadWebBundle(std::string_view dir, std::string_view vendorDir,
                                      std::string_view builtDir) {
  WebBundle bundle;
  auto own = loadFolder(dir, "");
  if (!own) return own.error();
  bundle.files = std::move(*own);
  auto addVendored = [&](std::vector<BundleFile>& more) -> base::Error {
    for (auto& f : more) {
      for (const auto& had : bundle.files)
        if (had.path == f.path) return base::errorf("vendor file {} is served twice", f.path);
      bundle.files.push_back(std::move(f));
    }
    return base::Error();
  };
  if (!builtDir.empty()) {
    auto built = loadFolder(builtDir, "vendor/");
    if (!built) return built.error();
    if (auto twice = addVendored(*built)) return twice;
  }
  if (!vendorDir.empty()) {
    auto vendor = LoadVendorFiles(vendorDir);
    if (!vendor) return vendor.error();
    if (auto twice = addVendored(*vendor)) return twice;
  }
  std::sort(bundle.files.begin(), bundle.files.end(),
            [](const BundleFile& a, const BundleFile& b) { return a.path < b.path; });

  std::set<std::string, std::less<>> present;
  for (const auto& f : bundle.files) present.insert(f.path);
  for (auto& f : bundle.files) {
    if (f.path == "index.html") {
      auto hash = InlineScriptHashSource(f.bytes);
      if (!hash) return hash.error();
      bundle.policy = ClientPolicy(*hash);
    } else if (f.path == "sw.js") {
      auto cut = CutShellAssets(f.bytes, present);
      if (!cut) return cut.error();
      f.bytes = std::move(*cut);
    }
  }
  return bundle;
}

std::string RenderBundleSource(const WebBundle& bundle) {
  std::string out =
      "// Generated by the build from the web client's folder; do not edit.\n"
      "#include \"server/http/web_embedded.h\"\n\n"
      "namespace orvane::server::embedded {\n"
      "namespace {\n";
  for (std::size_t i = 0; i < bundle.files.size(); ++i) {
    out += "constexpr char kBytes" + std::to_string(i) + "[] =\n    ";
    appendLiteral(out, bundle.files[i].bytes);
    out += ";\n";
  }
  out += "}  // namespace\n\n";
  out += "const EmbeddedFile kFiles[] = {\n";
  for (std::size_t i = 0; i < bundle.files.size(); ++i) {
    const auto& f = bundle.files[i];
    std::string n = std::to_string(i);
    out += "    {";
    appendLiteral(out, f.path);
    out += ", ";
    appendLiteral(out, f.contentType);
    out += ", std::string_view(kBytes" + n + ", sizeof kBytes" + n + " - 1)},\n";
  }
  if (bundle.files.empty()) out += "    {},\n";
  out += "};\n";
  out += "const std::size_t kFileCount = " + std::to_string(bundle.files.size()) + ";\n";
  out += "const std::string_view kPolicy = ";
  appendLiteral(out, bundle.policy);
  out += ";\n\n}  // namespace orvane::server::embedded\n";
  return out;
}

}  // namespace orvane::webembed

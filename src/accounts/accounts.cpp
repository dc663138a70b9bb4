// The account service link: credential file, device-code linking, announce
// and access sync, token validation and Steam friends.
#include "accounts/accounts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "base/crypto.h"
#include "base/log.h"
#include "base/text.h"
#include "base/url.h"
#include "server/access/auth_middleware.h"
#include "server/http/session_context.h"

namespace orvane::accounts {
namespace {

// Links this server to a remote account service and keeps that link in a private file. StartLink
// obtains a code and starts a thread that polls until the link is approved, fails or expires; an
// approved token is saved and the announce loop is woken. Each successful announce can bring a
// server id, which access sync and token validation both need, so those two refuse until one is
// known. The mutex mu_ guards the credential, link state, cache and thread handles, and it is
// released before network calls, file writes and the joins in Stop. A 401 on an announce, access
// sync or friends request drops the credential and returns the client to the unlinked state.
constexpr std::string_view kDefaultServerName = "Orvane server";
constexpr auto kRequestTimeout = std::chrono::seconds(15);
constexpr auto kDefaultAnnounceInterval = std::chrono::seconds(60);
constexpr auto kDefaultLinkLifetime = std::chrono::minutes(10);
// How long ValidateAccountToken reuses a verdict. An accepted token may go on working from the
// cache for up to 30 seconds after the service revokes it, so raising this delays revocation.
// Transport failures and unusable replies are held for 30 seconds, clear refusals for 5 minutes.
constexpr auto kAcceptedFor = std::chrono::seconds(30);
constexpr auto kUndecidedFor = std::chrono::seconds(30);
constexpr auto kInvalidFor = std::chrono::minutes(5);
// Reply limits in bytes, handed to Fetch by way of send: 64 KiB for short replies, 1 MiB for token
// validation and the server list, 2 MiB for friends.
constexpr int64_t kSmallReply = 65536;
constexpr int64_t kTokenReply = 1048576;
constexpr int64_t kFriendsReply = 2097152;
constexpr std::size_t kLoggedBodyBytes = 512;

constexpr std::string_view kExpired = "link expired before approval";

// Serves as the cache key for account tokens, so the map does not hold the raw tokens as keys, and
// as the fingerprint of the last access projection sent.
std::string sha256Hex(std::string_view data) { return base::HexLower(base::Sha256(data)); }

std::string jsonQuoted(std::string_view s) { return base::ToJSON(s, false); }

// The reply body as a JSON object; an error for anything else.
base::Result<base::JsonObject> replyObject(std::string_view body) {
  auto parsed = base::ParseJson(body);
  if (!parsed) return parsed.error();
  // Valid JSON such as a list or a bare number is refused here, because the callers go straight on
  // to read members by name.
  if (!parsed->is_object()) return base::Error::New("reply is not a JSON object");
  return std::move(parsed->get_object());
}

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

httpclient::Request jsonRequest(std::string method, std::string url, std::string body) {
  httpclient::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = std::move(body);
  return req;
}

void addBearer(httpclient::Request& req, std::string_view token) {
  req.headers.push_back({"Authorization", "Bearer " + std::string(token)});
}

// Checks the normalised origin; the message follows "bad origin %q: ".
base::Error checkOrigin(const std::string& origin) {
  auto parsed = base::Url::Parse(origin);
  if (!parsed) return base::Error::New(parsed.error().message());
  std::string host;
  if (parsed->HostKind() == base::UrlHostKind::kIPv6) {
    host = parsed->HostIPv6();
  } else {
    // Lower-cased so that the comparison with "localhost" below ignores case.
    host = base::AsciiLower(parsed->EncodedHost());
  }
  if (host.empty()) return base::Error::New("no host");
  const std::string scheme = base::AsciiLower(parsed->Scheme());
  if (scheme == "https") return {};
  if (scheme != "http") return base::Error::New("scheme must be https");
  // The service holds the server's token and vouches for members; over
  // plain http anyone on the path could read or forge both, so plain http
  // is only for a service on this machine.
  if (host == "localhost" || server::access::isLoopbackIP(host)) return {};
  return base::Error::New("plain http is allowed only for a loopback host; use https");
}

std::string credentialJSON(const std::string& token, const std::string& origin,
                           const std::string& tokenName, const std::string& serverId,
                           base::Time linkedAt) {
  // The counterpart of loadCredential: a member renamed here must be renamed there too. The server
  // id is empty right after linking and is then left out; rememberServerID rewrites the file once
  // an announce has supplied it.
  std::string out = "{\n";
  out += "  \"token\": " + jsonQuoted(token) + ",\n";
  out += "  \"origin\": " + jsonQuoted(origin) + ",\n";
  if (!tokenName.empty()) out += "  \"tokenName\": " + jsonQuoted(tokenName) + ",\n";
  if (!serverId.empty()) out += "  \"serverId\": " + jsonQuoted(serverId) + ",\n";
  out += "  \"linkedAt\": " + base::ToJSON(linkedAt) + "\n";
  out += "}\n";
  return out;
}

// Writes data to path through a private temporary file and a rename, so a
// failed write never leaves a half-written credential behind.
base::Error writePrivateFile(const std::string& path, const std::string& data) {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(path).parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    // Only a folder created here is narrowed to its owner; one that already exists keeps its
    // permissions.
    if (!fs::exists(dir, ec)) {
      fs::create_directories(dir, ec);
      if (ec) return base::errorf("create {}: {}", dir.string(), ec.message());
      fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
      if (ec) return base::errorf("chmod {}: {}", dir.string(), ec.message());
    }
  }
  // The temporary file sits beside the target, so the rename stays within one folder. A leftover
  // from an interrupted run is truncated by the open.
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::errorf("open {}: {}", tmp, std::strerror(errno));
  std::string_view rest = data;
  // write may take fewer bytes than offered: if 100 of 300 are written, the view moves on by 100
  // and the loop offers the other 200. A call interrupted by a signal is simply repeated.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close and unlink can overwrite errno before the message is built.
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return base::errorf("write {}: {}", tmp, std::strerror(e));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The umask cannot widen 0600, but an older file of that name could be.
  if (::fchmod(fd, 0600) != 0 || ::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return base::errorf("sync {}: {}", tmp, std::strerror(e));
  }
  ::close(fd);
  // Reached only after fsync has succeeded, so the final name does not switch to data that has not
  // been flushed. Until this call an earlier credential file stays as it was.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::errorf("rename {}: {}", path, std::strerror(e));
  }
  ::chmod(path.c_str(), 0600);
  return {};
}

// Cuts before trimming, so at most 512 bytes of a service's reply reach the log.
std::string firstBytesTrimmed(std::string_view body) {
  return trimmed(body.substr(0, std::min(body.size(), kLoggedBodyBytes)));
}

}  // namespace

// --- records ---

void WriteJSON(base::JsonWriter& w, const ServerInvitationHint& v) {
  w.BeginObject();
  w.MemberOmitEmpty("email", v.email);
  w.MemberOmitEmpty("steamId", v.steamId);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const ServerAccessProjection& v) {
  w.BeginObject();
  w.MemberArray("accountIds", v.accountIds);
  w.Member("invitations", v.invitations);  // null when there is none
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const SteamFriend& v) {
  w.BeginObject();
  w.Member("steamId", v.steamId);
  w.Member("name", v.name);
  w.MemberOmitEmpty("avatarUrl", v.avatarUrl);
  w.MemberOmitEmpty("profileUrl", v.profileUrl);
  w.EndObject();
}

// Stops at the first member that fails to read and returns its error; fields read before it stay
// filled in.
base::Error ReadJSON(const base::JsonValue& v, SteamFriend& out) {
  if (!v.is_object()) return base::Error::New("friend is not an object");
  const auto& o = v.get_object();
  for (auto [key, field] : {std::pair{"steamId", &out.steamId}, std::pair{"name", &out.name},
                            std::pair{"avatarUrl", &out.avatarUrl},
                            std::pair{"profileUrl", &out.profileUrl}}) {
    if (auto err = base::ReadMember(o, key, *field)) return err;
  }
  return {};
}

std::string normalizeOrigin(std::string_view origin) {
  std::string o = trimmed(origin);
  // The request paths begin with "/", so a trailing slash kept here would double it. The stored
  // credential's origin is compared as text with this form, so a change to the normalisation would
  // make existing links look foreign.
  if (!o.empty() && o.back() == '/') o.pop_back();
  if (!o.starts_with("http://") && !o.starts_with("https://")) o = "https://" + o;
  return o;
}

// --- construction ---

base::Result<std::unique_ptr<Client>> Client::New(Options opts) {
  if (base::TrimSpace(opts.origin).empty()) return base::Error::New("accounts: empty origin");
  const std::string origin = normalizeOrigin(opts.origin);
  if (auto err = checkOrigin(origin)) {
    // Quotes the origin as the caller gave it, which is why opts.origin is overwritten only
    // further down.
    return base::wrapf(err, "accounts: bad origin {}: {}", jsonQuoted(opts.origin), err.message());
  }
  opts.tokenPath = trimmed(opts.tokenPath);
  if (opts.tokenPath.empty()) return base::Error::New("accounts: empty token path");
  opts.origin = origin;
  std::unique_ptr<Client> c(new Client(std::move(opts)));
  // Does not fail construction: with a missing, malformed or foreign credential file the client
  // simply starts unlinked.
  c->loadCredential();
  return c;
}

// Uses the caller's HTTP client without owning it, or makes its own when none is given. A cache
// capacity of 0 becomes 1, since cacheSet would otherwise look for an oldest entry to evict in an
// empty map.
Client::Client(Options opts)
    : origin_(std::move(opts.origin)),
      tokenPath_(std::move(opts.tokenPath)),
      serverName_([&] {
        std::string name = trimmed(opts.serverName);
        return name.empty() ? std::string(kDefaultServerName) : name;
      }()),
      version_(std::move(opts.version)),
      ownHttp_(opts.http ? nullptr : std::make_unique<httpclient::Client>()),
      hc_(opts.http ? opts.http : ownHttp_.get()),
      logf_(std::move(opts.logf)),
      now_(std::move(opts.now)),
      sleep_(std::move(opts.sleep)),
      cacheCapacity_(opts.cacheCapacity ? opts.cacheCapacity : 1),
      limiter_(opts.validationsPerMinute, std::chrono::seconds(60)),
      life_(base::WithCancel(base::Context::Background())) {}

// Destroying a std::thread that is still joinable ends the process, so the threads must be joined
// before the members go.
Client::~Client() { Stop(); }

void Client::Stop() {
  std::thread announce;
  std::vector<PollTask> polls;
  {
    // Takes the thread handles out under the lock and joins them after releasing it: the announce
    // and poll threads lock mu_ themselves, so joining while holding it could deadlock. Setting
    // stopped_ in the same step keeps StartLink and StartAnnounceLoop from adding a thread that
    // nobody would join. A later call finds nothing left to join.
    std::lock_guard lock(mu_);
    stopped_ = true;
    announce = std::move(announceTask_);
    polls = std::move(polls_);
  }
  life_.cancel();
  if (announce.joinable()) announce.join();
  for (auto& p : polls) {
    if (p.thread.joinable()) p.thread.join();
  }
}

void Client::logf(std::string_view line) const {
  if (logf_) {
    logf_(line);
  } else {
    base::LogLine(line);
  }
}

base::Time Client::now() const { return now_ ? now_() : base::Time::Now(); }

std::string Client::url(std::string_view path) const { return origin_ + std::string(path); }

// Runs one request under the caller's context with a further limit of 15 seconds, so a silent
// service cannot hold up the announce or poll thread indefinitely.
base::Result<httpclient::Response> Client::send(const base::Context& ctx, httpclient::Request req,
                                                int64_t maxBytes) {
  base::CancelableContext bounded = base::WithTimeout(ctx, kRequestTimeout);
  auto res = hc_->Fetch(bounded.ctx, req, maxBytes);
  bounded.cancel();
  return res;
}

// Copies both values under one lock so that they belong to the same link. An empty token means
// unlinked; a token with an empty id means linked but not yet announced.
std::pair<std::string, std::string> Client::tokenSnapshot() const {
  std::lock_guard lock(mu_);
  return {cred_ ? cred_->token : std::string(), serverID_};
}

bool Client::Linked() const {
  std::lock_guard lock(mu_);
  return cred_.has_value();
}

std::string Client::ServerID() const {
  std::lock_guard lock(mu_);
  return serverID_;
}

std::optional<LinkState> Client::Link() const {
  std::lock_guard lock(mu_);
  return link_;
}

// --- the credential ---

void Client::loadCredential() {
  std::ifstream in(tokenPath_, std::ios::binary);
  // A file that cannot be opened is the ordinary unlinked case and is not logged.
  if (!in) return;
  std::stringstream buf;
  buf << in.rdbuf();
  auto obj = replyObject(buf.str());
  Credential cred;
  bool ok = static_cast<bool>(obj);
  if (ok) {
    for (auto [key, field] : {std::pair{"token", &cred.token}, std::pair{"origin", &cred.origin},
                              std::pair{"tokenName", &cred.tokenName},
                              std::pair{"serverId", &cred.serverId}}) {
      // ReadMember returns an error that tests true on failure, so one unreadable member rejects
      // the whole file.
      if (base::ReadMember(*obj, key, *field)) ok = false;
    }
    if (base::ReadMember(*obj, "linkedAt", cred.linkedAt)) ok = false;
  }
  cred.token = trimmed(cred.token);
  if (!ok || cred.token.empty()) {
    logf(fmt::format("orvane account: ignoring malformed credential file {}", tokenPath_));
    return;
  }
  // A token is not sent to a service other than the one that issued it. The file is left on disk,
  // so going back to the former origin makes it usable again; a file naming no origin is accepted.
  if (!cred.origin.empty() && cred.origin != origin_) {
    logf(fmt::format(
        "orvane account: stored credential is for {}, not {} \u2014 ignoring it (re-link needed)",
        cred.origin, origin_));
    return;
  }
  std::lock_guard lock(mu_);
  // Copied before the move on the next line, which empties cred.
  serverID_ = cred.serverId;
  cred_ = std::move(cred);
}

base::Error Client::saveCredential(const Credential& cred) {
  // Disk first, memory second: if the write fails, the client keeps its former state and the
  // caller gets the error. The function locks mu_ itself, so it must be called without the lock
  // held.
  if (auto err = writePrivateFile(tokenPath_, credentialJSON(cred.token, cred.origin,
                                                             cred.tokenName, cred.serverId,
                                                             cred.linkedAt))) {
    return err;
  }
  std::lock_guard lock(mu_);
  cred_ = cred;
  serverID_ = cred.serverId;
  return {};
}

// Forgets the link in memory and on disk. The cached verdicts go too, as they were reached for the
// server id being dropped; without an id, ValidateAccountToken refuses before it looks at the
// cache.
void Client::clearCredential() {
  {
    std::lock_guard lock(mu_);
    cred_.reset();
    serverID_.clear();
    cache_.clear();
  }
  ::unlink(tokenPath_.c_str());  // already gone is fine
}

void Client::rememberServerID(const std::string& id) {
  if (id.empty()) return;
  std::optional<Credential> changed;
  {
    std::lock_guard lock(mu_);
    // An announce normally repeats the same id, and then nothing is written to disk. For a new id
    // the credential is copied here and saved after the lock is released, because saveCredential
    // takes it again. If saving fails, the id still holds in memory for this run.
    const bool differs = id != serverID_;
    serverID_ = id;
    if (differs && cred_) {
      changed = *cred_;
      changed->serverId = id;
    }
  }
  if (changed) {
    if (auto err = saveCredential(*changed)) {
      logf(fmt::format("orvane account: could not persist server id: {}", err));
    }
  }
}

// --- access ---

void Client::ConfigureServerAccess(AccessProvider provider) {
  std::lock_guard lock(mu_);
  accessProvider_ = std::move(provider);
  // Forgetting the last digest makes the next successful announce send the new provider's
  // projection even if its content matches what was sent before.
  accessDigest_.clear();
}

void Client::RefreshServerAccess() {
  {
    std::lock_guard lock(mu_);
    accessDigest_.clear();
  }
  (void)kick_.TrySend(true);  // one pending wake-up is enough
}

base::Error Client::SyncServerAccess(const base::Context& ctx,
                                     std::vector<std::string> accountIds,
                                     std::vector<ServerInvitationHint> invitations) {
  auto [token, serverId] = tokenSnapshot();
  // The id arrives with the first successful announce, so a call made between linking and that
  // announce ends here without a request.
  if (token.empty() || serverId.empty()) {
    return base::Error::New("Orvane server has not announced yet");
  }
  ServerAccessProjection p{std::move(accountIds), std::move(invitations)};
  auto req = jsonRequest("PUT", url("/api/servers/access"), base::ToJSON(p));
  addBearer(req, token);
  auto res = send(ctx, std::move(req), kSmallReply);
  if (!res) return base::wrapf(res.error(), "accounts: server access sync: {}", res.error());
  if (res->head.status == 401) {
    clearCredential();
    return base::Error::New("Orvane account link was revoked");
  }
  if (res->head.status != 200) {
    return base::errorf("accounts: server access sync: {}", res->head.status_text);
  }
  return {};
}

void Client::syncConfiguredAccess(const base::Context& ctx) {
  AccessProvider provider;
  {
    std::lock_guard lock(mu_);
    provider = accessProvider_;
  }
  if (!provider) return;
  // Called without the lock, so the provider may take its time or call back into this client.
  auto projection = provider(ctx);
  if (!projection) {
    logf(fmt::format("Orvane account: access projection failed: {}", projection.error()));
    return;
  }
  // Fingerprints the JSON as it would be sent. The same accounts in another order therefore count
  // as a change and are sent again.
  const std::string digest = sha256Hex(base::ToJSON(*projection));
  {
    std::lock_guard lock(mu_);
    if (digest == accessDigest_) return;
  }
  if (auto err = SyncServerAccess(ctx, projection->accountIds, projection->invitations)) {
    logf(fmt::format("Orvane account: access sync failed: {}", err));
    return;
  }
  // Recorded only after the service has accepted the projection, so a failed sync is tried again
  // at the next announce.
  std::lock_guard lock(mu_);
  accessDigest_ = digest;
}

// --- linking ---

base::Result<LinkState> Client::StartLink(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    // Asking again while a link is pending returns the same code and starts no second poll thread.
    if (link_ && link_->pending(now())) return *link_;
  }
  base::JsonWriter body;
  body.BeginObject();
  body.Member("name", serverName_);
  body.EndObject();
  auto res = send(ctx, jsonRequest("POST", url("/api/link/start"), body.Take()), kSmallReply);
  if (!res) return base::wrapf(res.error(), "accounts: link start: {}", res.error());
  if (res->head.status != 200) {
    return base::errorf("accounts: link start: {} from {}", res->head.status_text, origin_);
  }
  auto obj = replyObject(res->body);
  std::string code, pollToken, verifyUrl, expiresText;
  int64_t intervalSec = 0;
  base::Error err = obj ? base::Error() : obj.error();
  if (obj) {
    for (auto [key, field] : {std::pair{"code", &code}, std::pair{"pollToken", &pollToken},
                              std::pair{"verifyUrl", &verifyUrl},
                              std::pair{"expiresAt", &expiresText}}) {
      // Keeps the first error and skips the reads after it, so the message names the member that
      // failed first.
      if (!err) err = base::ReadMember(*obj, key, *field);
    }
    if (!err) err = base::ReadMember(*obj, "interval", intervalSec);
  }
  if (err) return base::wrapf(err, "accounts: link start decode: {}", err);
  if (code.empty() || pollToken.empty() || verifyUrl.empty()) {
    return base::Error::New("accounts: link start reply missing code/pollToken/verifyUrl");
  }
  const base::Time start = now();
  auto parsedExpiry = base::ParseRFC3339(expiresText);
  // An expiry that does not parse as RFC 3339 is replaced by ten minutes from now, so that polling
  // still has an end.
  const base::Time expiresAt = parsedExpiry ? *parsedExpiry : start.Add(kDefaultLinkLifetime);
  // Raises a zero, negative or very short interval from the service to the client's minimum, which
  // keeps the poll loop from spinning.
  const base::Duration interval =
      std::max<base::Duration>(std::chrono::seconds(intervalSec), minPollInterval_);

  base::JsonWriter pollBody;
  pollBody.BeginObject();
  pollBody.Member("pollToken", pollToken);
  pollBody.EndObject();

  LinkState state{code, verifyUrl, expiresAt, "", false};
  {
    std::lock_guard lock(mu_);
    // Checked under the lock that Stop uses to collect the threads: either Stop has already run
    // and none is started, or the new thread is in polls_ for it to join.
    if (stopped_) return base::Error::New("accounts: link start: client stopped");
    link_ = state;
    // Numbers this attempt. finishLink compares it with the current number, so a poll thread left
    // over from an earlier attempt cannot mark the new one as done.
    const uint64_t seq = ++linkSeq_;
    // Reap poll tasks that have ended, so a long-lived server keeps none.
    std::erase_if(polls_, [](PollTask& p) {
      // The flag is set as the thread's last step, after its final use of mu_, so joining here
      // while holding the lock waits only for the thread to exit.
      if (!p.finished->load()) return false;
      p.thread.join();
      return true;
    });
    // Shared by the thread and its PollTask, so the flag stays at one address while the vector
    // moves its elements about.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    polls_.push_back(PollTask{
        std::thread([this, seq, body = pollBody.Take(), interval, expiresAt, finished] {
          pollLink(seq, body, interval, expiresAt);
          finished->store(true);
        }),
        finished});
  }
  // The code is for the owner's eyes on the console, not for the log.
  logf(fmt::format("orvane account: link started \u2014 approve at {} (expires {})", verifyUrl,
                   expiresAt.FormatRFC3339()));
  return state;
}

// Ends the attempt numbered linkSeq. An empty error means the link was approved and stored.
void Client::finishLink(uint64_t linkSeq, std::string error) {
  std::lock_guard lock(mu_);
  // A later attempt has replaced this one: its state is not ours to end.
  if (linkSeq != linkSeq_ || !link_) return;
  link_->done = true;
  link_->error = std::move(error);
}

void Client::pollLink(uint64_t linkSeq, std::string pollBody, base::Duration interval,
                      base::Time expiresAt) {
  const base::Context& ctx = life_.ctx;
  while (true) {
    // Allows one interval beyond the expiry, so an approval given at the last moment is still
    // collected. With a 5 second interval and expiry at 12:10:00, a check at 12:10:04 passes and
    // leads to one more poll at about 12:10:09; the check after that one ends the attempt.
    if (now().After(expiresAt.Add(interval))) {
      finishLink(linkSeq, std::string(kExpired));
      logf("orvane account: link expired before approval \u2014 start again");
      return;
    }
    // Waits before the first poll as well, since nobody can have approved a code that was only
    // just issued.
    base::Error slept = sleep_ ? sleep_(ctx, interval) : base::SleepContext(ctx, interval);
    if (slept || ctx.Done()) return;  // stopped with the client
    auto res = send(ctx, jsonRequest("POST", url("/api/link/poll"), pollBody), kSmallReply);
    if (!res) {
      // A request the HTTP client itself calls invalid would fail the same way each time, so the
      // attempt ends. Other failures, such as a lost connection, are retried until the expiry
      // check stops the loop.
      if (res.error().Is(httpclient::kErrInvalidRequest)) {
        finishLink(linkSeq, res.error().message());
        return;
      }
      continue;
    }
    // An unexpected status or an unreadable reply counts as temporary: the loop sleeps and asks
    // again.
    if (res->head.status != 200) continue;
    auto obj = replyObject(res->body);
    if (!obj) continue;
    std::string status, token, tokenName;
    if (base::ReadMember(*obj, "status", status) || base::ReadMember(*obj, "token", token) ||
        base::ReadMember(*obj, "tokenName", tokenName)) {
      continue;
    }
    if (status == "expired") {
      finishLink(linkSeq, std::string(kExpired));
      logf("orvane account: link expired before approval \u2014 start again");
      return;
    }
    // A status other than "expired" or "approved" means no decision yet.
    if (status != "approved") continue;
    token = trimmed(token);
    if (token.empty()) {
      finishLink(linkSeq, "approved reply carried no token");
      return;
    }
    // The server id stays empty until the first announce supplies one.
    Credential cred{token, origin_, tokenName, "", now()};
    if (auto err = saveCredential(cred)) {
      finishLink(linkSeq, "could not store credential: " + err.message());
      logf(fmt::format("orvane account: could not store credential: {}", err));
      return;
    }
    // Comes after saveCredential, so whoever sees the link done without an error does not see it
    // before the credential was stored. The wake-up below then has the server announced at once
    // instead of after the current wait.
    finishLink(linkSeq, "");
    logf(fmt::format("orvane account: linked to {} as {} \u2014 announcing", origin_,
                     jsonQuoted(tokenName.empty() ? serverName_ : tokenName)));
    (void)kick_.TrySend(true);
    return;
  }
}

// --- announcing ---

void Client::StartAnnounceLoop(const base::Context& ctx, PublicOrigin publicOrigin) {
  std::lock_guard lock(mu_);
  // A loop that has ended by itself still leaves a joinable thread until Stop, so the loop can be
  // started only once per client.
  if (stopped_ || announceTask_.joinable()) return;
  // Ends with ctx or with Stop, whichever comes first.
  base::CancelableContext loop = base::WithCancel(ctx);
  // Ties the loop's context to the client's life: cancelling life_ in Stop also cancels the loop,
  // which would otherwise follow only the caller's ctx. The thread calls stopWatch when it ends to
  // withdraw this hook.
  auto stopWatch = life_.ctx.AfterFunc(loop.cancel);
  announceTask_ = std::thread([this, loop, stopWatch, publicOrigin = std::move(publicOrigin)] {
    announceLoop(loop.ctx, publicOrigin);
    stopWatch();
    loop.cancel();
  });
}

void Client::announceLoop(base::Context ctx, PublicOrigin publicOrigin) {
  base::Duration interval = kDefaultAnnounceInterval;
  while (!ctx.Done()) {
    // While unlinked the loop only waits; a completed link wakes it through kick_.
    if (Linked()) {
      // An empty result keeps the interval already in use: after the service has asked for 120
      // seconds, a failed announce is followed by another wait of 120, not the default 60.
      if (auto next = AnnounceOnce(ctx, publicOrigin ? publicOrigin() : std::string())) {
        interval = *next;
      }
    }
    // The wait ends at a kick, at the interval or when ctx is cancelled. Which one it was does not
    // matter, as the loop condition checks ctx again.
    base::CancelableContext wait = base::WithTimeout(ctx, interval);
    (void)kick_.Receive(wait.ctx);
    wait.cancel();
  }
}

std::optional<base::Duration> Client::AnnounceOnce(const base::Context& ctx,
                                                   std::string_view publicUrl) {
  auto [token, serverId] = tokenSnapshot();
  if (token.empty()) return std::nullopt;
  base::JsonWriter body;
  body.BeginObject();
  body.Member("name", serverName_);
  body.Member("url", publicUrl);
  body.Member("version", version_);
  body.EndObject();
  auto req = jsonRequest("POST", url("/api/servers/announce"), body.Take());
  addBearer(req, token);
  auto res = send(ctx, std::move(req), kSmallReply);
  if (!res) {
    logf(fmt::format("orvane account: announce failed: {}", res.error()));
    return std::nullopt;
  }
  if (res->head.status == 401) {
    logf(
        "orvane account: announce rejected (401) \u2014 token cleared, re-link needed (GET "
        "/api/account/link/start on the local console)");
    clearCredential();
    return std::nullopt;
  }
  if (res->head.status != 200) {
    logf(fmt::format("orvane account: announce {}: {}", res->head.status_text,
                     firstBytesTrimmed(res->body)));
    return std::nullopt;
  }
  auto obj = replyObject(res->body);
  if (!obj) return std::nullopt;
  std::string id;
  int64_t intervalSec = 0;
  if (base::ReadMember(*obj, "id", id) || base::ReadMember(*obj, "interval", intervalSec)) {
    return std::nullopt;
  }
  // Must come before the access sync, which refuses to run without a server id. On the first
  // announce after linking this line supplies it.
  rememberServerID(trimmed(id));
  syncConfiguredAccess(ctx);
  // A zero or negative interval is ignored and the loop keeps its present one.
  if (intervalSec > 0) return std::chrono::seconds(intervalSec);
  return std::nullopt;
}

// --- token validation ---

void Client::cacheSet(const std::string& key, CacheEntry entry) {
  std::lock_guard lock(mu_);
  entry.seq = ++cacheSeq_;
  // Makes room only for a new key, since overwriting an entry does not grow the map. Expired
  // entries go first, and if the cache is still full, the one written longest ago. With capacity
  // 2, writing A, B, then A again gives A the number 3 and B the number 2, so adding C evicts B.
  if (cache_.size() >= cacheCapacity_ && !cache_.contains(key)) {
    const base::Time t = now();
    std::erase_if(cache_, [&](const auto& kv) { return kv.second.exp.Before(t); });
    if (cache_.size() >= cacheCapacity_) {
      auto oldest = std::min_element(cache_.begin(), cache_.end(), [](const auto& a, const auto& b) {
        return a.second.seq < b.second.seq;
      });
      cache_.erase(oldest);
    }
  }
  cache_[key] = std::move(entry);
}

// Asks the service which servers the token's account can reach. A failed request or unreadable
// reply answers false: the account may still be accepted, but without ownership until its cached
// verdict expires.
bool Client::ownsServer(const base::Context& ctx, std::string_view token,
                        std::string_view serverId) {
  httpclient::Request req;
  req.method = "GET";
  req.url = url("/api/servers");
  addBearer(req, token);
  auto res = send(ctx, std::move(req), kTokenReply);
  if (!res || res->head.status != 200) return false;
  auto obj = replyObject(res->body);
  if (!obj) return false;
  const auto* servers = obj->if_contains("servers");
  if (servers == nullptr || !servers->is_array()) return false;
  for (const auto& s : servers->get_array()) {
    if (!s.is_object()) continue;
    std::string id, access;
    if (base::ReadMember(s.get_object(), "id", id) ||
        base::ReadMember(s.get_object(), "access", access)) {
      continue;
    }
    // Only an explicit "owner" makes the account this server's owner; an
    // unnamed or unknown access level must not hand out ownership.
    if (id == serverId && access == "owner") return true;
  }
  return false;
}

std::optional<server::access::AccountClaims> Client::ValidateAccountToken(
    const base::Context& ctx, std::string_view rawToken) {
  const std::string token = trimmed(rawToken);
  // Turns away anything without the account token prefix before it costs a hash, a cache lookup or
  // a request.
  if (token.empty() || !token.starts_with(server::access::kAccountTokenPrefix)) return std::nullopt;
  const std::string serverId = ServerID();
  if (serverId.empty()) return std::nullopt;

  const std::string key = sha256Hex(token);
  {
    std::lock_guard lock(mu_);
    auto it = cache_.find(key);
    // An entry still counts at the exact moment of its expiry, matching cacheSet, which discards
    // only those already past it. A cached refusal is answered here without using up the caller's
    // allowance.
    if (it != cache_.end() && !it->second.exp.Before(now())) {
      if (!it->second.accepted) return std::nullopt;
      return it->second.claims;
    }
  }
  // Every miss costs two requests to the service; one address must not be
  // able to turn this server into a token-guessing relay.
  if (!limiter_.allow(auth::addressKey(server::http::ClientIPFrom(ctx)), now()))
    return std::nullopt;

  // Caches a refusal for the given time and returns no claims. Being turned away by the limiter
  // above is not cached, so the same token can be tried again once the address has allowance.
  auto refuse = [&](base::Duration ttl, server::access::AccountClaims claims = {}) {
    cacheSet(key, CacheEntry{false, std::move(claims), now().Add(ttl)});
    return std::nullopt;
  };

  httpclient::Request req;
  req.method = "POST";
  req.url = url("/api/token/validate");
  addBearer(req, token);
  auto res = send(ctx, std::move(req), kTokenReply);
  if (!res) return refuse(kUndecidedFor);
  const int status = res->head.status;
  // These two are the service's verdict on the token itself and are held for the longer time.
  // Other failures say nothing about the token, so they are forgotten sooner.
  if (status == 401 || status == 403) return refuse(kInvalidFor);
  if (status != 200) return refuse(kUndecidedFor);
  auto obj = replyObject(res->body);
  if (!obj) return refuse(kUndecidedFor);
  server::access::AccountClaims claims;
  base::Error err = base::ReadMember(*obj, "active", claims.active);
  for (auto [k, field] : {std::pair{"accountId", &claims.accountId},
                          std::pair{"subject", &claims.subject}, std::pair{"email", &claims.email},
                          std::pair{"steamId", &claims.steamId},
                          std::pair{"serverId", &claims.serverId}}) {
    if (!err) err = base::ReadMember(*obj, k, *field);
  }
  if (err) return refuse(kUndecidedFor);
  // A reply of 200 is not enough: the token must be active and name both an account and a subject,
  // and blank text counts as missing.
  if (!claims.active || base::TrimSpace(claims.accountId).empty() ||
      base::TrimSpace(claims.subject).empty()) {
    return refuse(kInvalidFor);
  }
  // Claims issued for another server are refused here; claims that name no server pass.
  if (!claims.serverId.empty() && claims.serverId != serverId) {
    return refuse(kInvalidFor, claims);
  }
  // The second request, made only for a token that has passed every check above. Its answer is
  // cached with the claims, so a change of ownership shows after at most 30 seconds.
  claims.owner = ownsServer(ctx, token, serverId);
  claims.active = true;
  cacheSet(key, CacheEntry{true, claims, now().Add(kAcceptedFor)});
  return claims;
}

// --- Steam friends ---

base::Result<std::vector<SteamFriend>> Client::SteamFriends(const base::Context& ctx) {
  auto [token, serverId] = tokenSnapshot();
  if (token.empty()) return base::Error::New("Orvane account is not linked");
  httpclient::Request req;
  req.method = "GET";
  req.url = url("/api/steam/friends");
  addBearer(req, token);
  auto res = send(ctx, std::move(req), kFriendsReply);
  if (!res) return base::wrapf(res.error(), "accounts: Steam friends: {}", res.error());
  if (res->head.status == 401) {
    clearCredential();
    return base::Error::New("Orvane account link was revoked");
  }
  if (res->head.status == 200) {
    std::vector<SteamFriend> friends;
    auto obj = replyObject(res->body);
    base::Error err = obj ? base::ReadMemberList(*obj, "friends", friends) : obj.error();
    if (err) return base::wrapf(err, "accounts: Steam friends decode: {}", err);
    return friends;
  }
  std::string message;
  // For other statuses the service's own "error" text is passed on when the body is small enough
  // to be a short reply. A body that is larger, unreadable or without such text gives the general
  // message below.
  if (res->body.size() <= static_cast<std::size_t>(kSmallReply)) {
    if (auto obj = replyObject(res->body)) (void)base::ReadMember(*obj, "error", message);
  }
  message = trimmed(message);
  return base::Error::New(message.empty() ? "Steam friends are unavailable" : message);
}

}  // namespace orvane::accounts

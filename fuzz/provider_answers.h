// Helpers of the provider answer fuzz entry points: a loopback service that
// answers every request with the next of the input's answers, the entities
// a provider is asked about, and the run of one provider over one input.
//
// An input is a selector byte (which provider), a second byte (which
// entity), then the answers, separated by lines "=next=": the first request
// gets the first answer, each further one the next, the last answer
// repeating. An answer that begins with "status NNN" and a line end is sent
// with that status (200 to 599: an interim 1xx status as the answer would
// only leave the client waiting out its time-out); one that begins with "<" as text/html, else as JSON.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "core/catalog.h"
#include "enrich/provider.h"
#include "fuzz/fuzz_input.h"
#include "httpclient/testing/fake_service.h"

namespace orvane::fuzz {

class AnswerService {
 public:
  AnswerService() {
    httpclient::testing::FakeRoute route;
    route.path = "/";
    route.prefix = true;
    route.respond = [this](const httpclient::testing::FakeRequest&) { return next(); };
    service_ = std::make_unique<httpclient::testing::FakeService>(
        std::vector<httpclient::testing::FakeRoute>{std::move(route)});
  }

  const httpclient::testing::FakeService& fake() const { return *service_; }
  std::string origin() const { return service_->origin(); }

  // The answers of the next run. The requests the fake recorded are
  // dropped, so that they do not pile up over a long run.
  void Load(std::string_view answers) {
    service_->clearRequests();
    std::lock_guard<std::mutex> lock(mu_);
    answers_.clear();
    next_ = 0;
    constexpr std::string_view kSeparator = "\n=next=\n";
    for (;;) {
      const size_t at = answers.find(kSeparator);
      answers_.emplace_back(answers.substr(0, at));
      if (at == std::string_view::npos) break;
      answers.remove_prefix(at + kSeparator.size());
    }
  }

  // Requests answered since Load.
  size_t served() const {
    std::lock_guard<std::mutex> lock(mu_);
    return next_;
  }

 private:
  httpclient::testing::FakeAnswer next() {
    std::lock_guard<std::mutex> lock(mu_);
    httpclient::testing::FakeAnswer a;
    std::string_view body =
        answers_.empty() ? std::string_view() : answers_[std::min(next_, answers_.size() - 1)];
    ++next_;
    if (body.starts_with("status ")) {
      const size_t nl = body.find('\n');
      const std::string_view code =
          body.substr(7, nl == std::string_view::npos ? body.npos : nl - 7);
      int status = 0;
      auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), status);
      if (ec == std::errc() && end == code.data() + code.size() && status >= 200 && status <= 599) {
        a.status = status;
      }
      body.remove_prefix(nl == std::string_view::npos ? body.size() : nl + 1);
    }
    if (body.starts_with("<")) a.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    a.body = std::string(body);
    return a;
  }

  mutable std::mutex mu_;
  std::vector<std::string> answers_;  // guarded by mu_
  size_t next_ = 0;                   // guarded by mu_
  std::unique_ptr<httpclient::testing::FakeService> service_;
};

inline core::ExternalID ID(std::string provider, std::string value) {
  core::ExternalID id;
  id.provider = std::move(provider);
  id.externalId = std::move(value);
  return id;
}

inline enrich::Input Entity(std::string mode, std::string type, std::string title,
                            base::JsonObject attrs = {}, std::vector<core::ExternalID> ids = {}) {
  enrich::Input in;
  in.entityId = "e1";
  in.modeId = std::move(mode);
  in.entityType = std::move(type);
  in.title = std::move(title);
  in.year = 1999;
  in.attrs = std::move(attrs);
  in.externalIds = std::move(ids);
  return in;
}

[[noreturn]] inline void Fail(const char* target, const char* what) {
  std::fprintf(stderr, "%s: %s\n", target, what);
  std::abort();
}

// A provider of the table: its factory, run once over the service.
using ProviderFactory =
    std::function<std::shared_ptr<const enrich::Provider>(const AnswerService& service)>;

// Runs the selected provider over the selected entity with the input's
// answers: the call answers an outcome or an error, and a found outcome
// holds its result.
inline void RunProviderAnswer(const char* target, const uint8_t* data, size_t size,
                              const std::vector<ProviderFactory>& factories,
                              const std::vector<enrich::Input>& entities) {
  if (size < 2) return;
  // Destroyed at exit before the leak check, which would otherwise see the
  // buffers of a connection thread still ending.
  static AnswerService service_object;
  AnswerService* service = &service_object;
  static std::vector<std::shared_ptr<const enrich::Provider>>* providers = [&] {
    auto* out = new std::vector<std::shared_ptr<const enrich::Provider>>();
    for (const auto& make : factories) out->push_back(make(*service));
    return out;
  }();
  const auto& provider = (*providers)[data[0] % providers->size()];
  const enrich::Input& in = entities[data[1] % entities.size()];
  service->Load(AsText(data + 2, size - 2));
  auto out = provider->Enrich(base::Context::Background(), in);
  if (out && out->found && !out->result) Fail(target, "found without a result");
}

}  // namespace orvane::fuzz

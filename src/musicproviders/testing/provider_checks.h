// Inputs and request checks shared by the music providers' tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "core/catalog.h"
#include "enrich/pacing.h"
#include "enrich/provider.h"
#include "enrich/testing/recording_pacer.h"
#include "httpclient/testing/fake_service.h"

namespace orvane::musicproviders::testing {

// An identifier an entity holds.
inline core::ExternalID heldID(std::string provider, std::string_view value) {
  core::ExternalID id;
  id.provider = std::move(provider);
  id.externalId = std::string(value);
  return id;
}

// The route of path answering body with status.
inline httpclient::testing::FakeRoute bodyRoute(std::string path, std::string body,
                                                int status = 200) {
  httpclient::testing::FakeRoute route;
  route.path = std::move(path);
  route.body = std::move(body);
  route.status = status;
  return route;
}

// A music entity of type titled "Harbour Lights" holding ids.
inline enrich::Input musicInput(std::string type, std::vector<core::ExternalID> ids) {
  enrich::Input in;
  in.modeId = "music";
  in.entityType = std::move(type);
  in.title = "Harbour Lights";
  in.externalIds = std::move(ids);
  return in;
}

// Checks that provider's one request for in goes through the call's pacer,
// against a fake that refuses it: the pacer is asked first and then told
// the answer ("after <status> <Retry-After>", wantAfter), and the call
// fails; a pacer that refuses the slot ends the call with its error before
// anything is sent.
inline void expectRequestsPaced(const enrich::Provider& provider, const enrich::Input& in,
                                httpclient::testing::FakeService& fake,
                                std::string_view wantAfter) {
  enrich::testing::EventLog log;
  auto ctx = enrich::WithRequestPacer(base::Context::Background(),
                                      std::make_shared<enrich::testing::RecordingPacer>(log));
  auto got = provider.Enrich(ctx, in);
  ASSERT_FALSE(got);
  EXPECT_EQ(log.events(), (std::vector<std::string>{"before", std::string(wantAfter)}));

  fake.clearRequests();
  auto refusing = enrich::WithRequestPacer(
      base::Context::Background(),
      std::make_shared<enrich::testing::RecordingPacer>(log, enrich::kErrPaceBeyondDeadline));
  auto none = provider.Enrich(refusing, in);
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), enrich::kErrPaceBeyondDeadline));
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace orvane::musicproviders::testing

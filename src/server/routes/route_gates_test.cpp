// The gate column of the route table: every row names a gate of a known
// kind that fits its path, and the console and member gates answer the
// callers they turn away as their routes must.
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "server/access/access_test_fixture.h"
#include "server/access/auth_middleware.h"
#include "server/routes/route_table.h"
#include "server/server.h"

namespace orvane::server {

using access::isPublicPath;
using http::Request;
using http::Router;
using routes::Admits;
using routes::Route;

namespace {

using testing::ResponseRecorder;

// The method and path of a pattern, wildcards filled with "x"; GET for a
// pattern without a method.
std::pair<std::string, std::string> requestLine(std::string_view pattern) {
  // For example, "PUT /api/libraries/{id}" gives "PUT" and "/api/libraries/x".
  std::string method = "GET";
  if (auto space = pattern.find(' '); space != std::string_view::npos) {
    method = std::string(pattern.substr(0, space));
    pattern.remove_prefix(space + 1);
  }
  std::string path;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '{') {
      path += pattern[i];
      continue;
    }
    path += 'x';
    // Jumps to the closing brace, and the loop's own step then moves past it, so the wildcard's
    // name is never copied. Every opening brace in a pattern needs a closing one.
    i = pattern.find('}', i);
  }
  return {method, path};
}

bool isConsoleGate(Admits a) { return a == Admits::kConsole || a == Admits::kOwnerConsole; }

// Serves requests through the real route table over the fixture's store, with one library,
// "films", and one household user, "kid", who is granted it.
class RouteGatesTest : public testing::AccessTest {
 protected:
  void SetUp() override {
    AccessTest::SetUp();
    server_ = New(store_.get(), nullptr, nullptr, nullptr, "test");
    router_ = std::make_unique<Router>(server_->routes().BuildRouter());
    addLibrary("films");
    addUser("kid");
    setGrants("kid", {grant("films", true, true)});
  }
  void TearDown() override {
    // The router's handlers borrow the server's route table, so the router goes first, then the
    // server, and the base fixture with its store last.
    router_.reset();
    server_.reset();
    AccessTest::TearDown();
  }

  // Hands the request straight to the router, so the request must already say who is calling; the
  // device and account helpers build it that way.
  ResponseRecorder serve(Request r) {
    ResponseRecorder w;
    router_->Serve(w, r);
    return w;
  }

  std::unique_ptr<Server> server_;
  std::unique_ptr<Router> router_;
};

TEST_F(RouteGatesTest, EveryRowNamesAGateThatFitsItsPath) {
  const auto rows = server_->routes().RouteRows();
  ASSERT_FALSE(rows.empty());
  std::set<std::string_view> seen;
  for (const Route& row : rows) {
    SCOPED_TRACE(std::string(row.pattern) + " (" + std::string(row.name) + ")");
    EXPECT_TRUE(seen.insert(row.pattern).second) << "listed twice";
    EXPECT_FALSE(row.name.empty());
    const std::string path = requestLine(row.pattern).second;
    // A profiling path must not be open to anyone even where isPublicPath accepts it, so the
    // kAnyone case tests this separately.
    const bool pprof = path.starts_with("/debug/pprof/");
    switch (row.gate.admits) {
      case Admits::kAnyone:
        // Nobody identified the caller of a public path: nothing narrower
        // than anyone could pass.
        EXPECT_TRUE(isPublicPath(path) && !pprof);
        break;
      case Admits::kEntityViewer:
      case Admits::kEntityPlayer:
      case Admits::kOwnerEntityViewer:
        // The player gate reads only entityId, so its pattern must hold that very wildcard. The
        // viewer gates also accept id, so for them any wildcard will do.
        EXPECT_NE(row.pattern.find(row.gate.admits == Admits::kEntityPlayer ? "{entityId}" : "{"),
                  std::string_view::npos)
            << "no entity in the pattern";
        // Entity rows must also pass the checks below, since their gates too need an identified
        // caller.
        [[fallthrough]];
      case Admits::kSignedIn:
      case Admits::kMember:
      case Admits::kOwner:
        // These rely on the middleware identifying every caller.
        EXPECT_FALSE(isPublicPath(path));
        // Only the console gates send a refusal text, so one set on any other gate would never
        // reach a caller.
        EXPECT_TRUE(row.gate.refusal.empty());
        break;
      // Public and non-public paths are both accepted here; the next test checks what these gates
      // answer.
      case Admits::kConsole:
      case Admits::kOwnerConsole:
        break;
      // A gate left at zero lands here, because the values of Admits start at one.
      default:
        ADD_FAILURE() << "no gate of a known kind: " << static_cast<int>(row.gate.admits);
    }
  }
}

// Written from what each console route must answer the owner's paired
// device, not read from the route table.
TEST_F(RouteGatesTest, ConsoleRoutesRefuseEveryoneElseWithTheirOwnWords) {
  const std::string libraries = "library management is restricted to the local console";
  const std::string settings = "settings are restricted to the local console";
  const std::string plugins = "plugin management is restricted to the local console";
  const std::string repair = "repair jobs are restricted to the local console";
  const std::string smb = "SMB configuration is restricted to the local console";
  // The transparent comparison lets find take a row's string_view pattern without building a
  // string.
  const std::map<std::string, std::string, std::less<>> refusals = {
      {"GET /debug/pprof/", "forbidden"},
      {"GET /debug/pprof/profile", "forbidden"},
      {"GET /debug/pprof/trace", "forbidden"},
      {"POST /api/libraries", libraries},
      {"PUT /api/libraries/{id}", libraries},
      {"DELETE /api/libraries/{id}", libraries},
      {"POST /api/unmatched/{fileId}/assign", "manual matching is restricted to the local console"},
      {"POST /api/unmatched/delete-broken", "deleting files is restricted to the local console"},
      {"GET /api/settings", settings},
      {"PUT /api/settings", settings},
      {"POST /api/plugins/rescan", plugins},
      {"POST /api/plugins/{id}/enable", plugins},
      {"POST /api/plugins/{id}/disable", plugins},
      {"POST /api/console/repair-music-artists", repair},
      {"POST /api/console/backfill-artwork-hashes", repair},
      {"POST /api/console/reindex", "reindex jobs are restricted to the local console"},
      {"GET /api/diag", "forbidden"},
      {"GET /api/diag/streams", "forbidden"},
      {"GET /api/smb/shares", smb},
      {"POST /api/smb/shares", smb},
      {"DELETE /api/smb/shares", smb},
      {"GET /api/smb/browse", "SMB browse is restricted to the local console"},
      {"GET /api/fs/browse", "local folder browse is restricted to the local console"},
      {"GET /api/metadata-maintenance", "metadata maintenance is restricted to the local console"},
      {"POST /api/metadata-maintenance", "metadata maintenance is restricted to the local console"},
  };
  // Holds views of the pattern text, which must outlive the vector of rows that is gone after the
  // loop.
  std::set<std::string_view> consoleRows;
  for (const Route& row : server_->routes().RouteRows()) {
    if (!isConsoleGate(row.gate.admits)) continue;
    consoleRows.insert(row.pattern);
    SCOPED_TRACE(std::string(row.pattern));
    const auto want = refusals.find(row.pattern);
    // Stops the test here, because want is dereferenced below.
    ASSERT_NE(want, refusals.end()) << "a console route this test does not know";
    const auto [method, path] = requestLine(row.pattern);

    // The gate answers before the handler runs, so neither the empty JSON body nor the "x" in the
    // path has to be valid for the route.
    auto byDevice = serve(device(method, path, "{}"));
    EXPECT_EQ(byDevice.code(), 403);
    EXPECT_EQ(errorOf(byDevice), want->second);

    // A member meets the owner check first where the route has one.
    auto byMember = serve(account(method, path, "kid", "acct-1", "{}"));
    EXPECT_EQ(byMember.code(), 403);
    EXPECT_EQ(errorOf(byMember),
              row.gate.admits == Admits::kOwnerConsole ? "owner access is required" : want->second);
  }
  // The other direction: the loop above catches a console row missing from the list, this one a
  // listed pattern that has lost its console gate or its row.
  for (const auto& [pattern, refusal] : refusals) {
    EXPECT_EQ(consoleRows.count(pattern), 1u) << pattern << " is not behind a console gate";
  }
}

TEST_F(RouteGatesTest, MemberGatesTurnAwayACallerWhoseAccessIsDenied) {
  // Counts the rows tried, so that the test cannot pass by finding none.
  int walked = 0;
  for (const Route& row : server_->routes().RouteRows()) {
    const Admits a = row.gate.admits;
    // kOwnerEntityViewer is left out because its owner check comes first and would refuse this
    // caller with other words. kSignedIn is left out because it does not look at household access.
    if (a != Admits::kMember && a != Admits::kEntityViewer && a != Admits::kEntityPlayer) continue;
    SCOPED_TRACE(std::string(row.pattern));
    const auto [method, path] = requestLine(row.pattern);
    // An account token that maps to no household user, as the middleware
    // lets it through.
    auto w = serve(account(method, path, "nobody"));
    // On entity routes the path names the entity "x", yet the answer must be 403 and not 404: the
    // member check has to come before the entity is looked up.
    EXPECT_EQ(w.code(), 403);
    EXPECT_EQ(errorOf(w), "access denied");
    walked++;
  }
  EXPECT_GT(walked, 0);
}

// The member gate's policy is the one the handler narrows its answer by.
TEST_F(RouteGatesTest, AMemberPassesTheMemberGateAndSeesItsOwnLibraries) {
  // Added without a grant for "kid", so it must not appear in that user's list.
  addLibrary("private");
  auto w = serve(account("GET", "/api/libraries", "kid"));
  ASSERT_EQ(w.code(), 200) << w.body();
  auto listed = json(w);
  ASSERT_TRUE(listed.is_array()) << w.body();
  // Exactly one entry, although "films" and "private" both exist: passing the gate does not widen
  // what the handler lists.
  ASSERT_EQ(listed.as_array().size(), 1u) << w.body();
  EXPECT_EQ(listed.as_array()[0].at("id").as_string(), "films");
}

}  // namespace
}  // namespace orvane::server

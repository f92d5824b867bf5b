// The update check against a release manifest served on a loopback port.
#include <gtest/gtest.h>

#include "shell/updater_core.hpp"
#include "updater_fixture.hpp"

using namespace juv::shell;
using namespace updater_test;

namespace {

// done is set when the callback runs; no release together with an empty error means there is no
// update.
struct CheckOutcome {
  bool done = false;
  std::optional<UpdateRelease> release;
  std::string error;
};

class UpdateCheck : public ::testing::Test {
 protected:
  ReleaseServer server;

  // The Updater is destroyed when this returns, so the main loop is pumped first, until the
  // callback has run.
  CheckOutcome check(const std::string& current_version, const std::string& endpoint_path = "/latest.json") {
    UpdaterOptions o;
    o.endpoint = server.url(endpoint_path);
    o.current_version = current_version;
    o.arch = "x86_64";
    Updater updater(o);
    CheckOutcome out;
    updater.check([&](juv::Result<std::optional<UpdateRelease>> r) {
      out.done = true;
      if (r) out.release = std::move(*r);
      else out.error = r.error();
    });
    EXPECT_TRUE(run_until([&] { return out.done; })) << "check did not finish";
    return out;
  }

  // The darwin entry is always there; with_linux false leaves no entry for linux-x86_64, the
  // platform the check asks for.
  void serve_manifest(const std::string& version, bool with_linux = true) {
    nlohmann::json platforms = nlohmann::json::object();
    platforms["darwin-aarch64"] = {{"url", server.url("/juv.dmg")}, {"signature", "c2ln"}};
    if (with_linux) platforms["linux-x86_64"] = {{"url", server.url("/juv.deb")}, {"signature", "c2ln"}};
    nlohmann::json m = {{"version", version}, {"notes", "Fixes"}, {"pub_date", "2026-12-01T10:00:00Z"}, {"platforms", platforms}};
    server.set("/latest.json", {200, m.dump()});
  }
};

}  // namespace

TEST_F(UpdateCheck, NoContentMeansNoUpdate) {
  // A 204 with an empty body means no update, not an error; the request asks for application/json.
  server.set("/latest.json", {204, ""});
  auto out = check("0.1.1-alpha.1");
  EXPECT_EQ(out.error, "");
  EXPECT_FALSE(out.release);
  EXPECT_EQ(server.last_accept(), "application/json");
}

TEST_F(UpdateCheck, EqualVersionIsNoUpdate) {
  serve_manifest("0.1.1-alpha.1");
  auto out = check("0.1.1-alpha.1");
  EXPECT_EQ(out.error, "");
  EXPECT_FALSE(out.release);
}

// A pre-release ranks below its release, so 0.1.1 is offered to 0.1.1-alpha.1, with the URL of the
// linux-x86_64 entry.
TEST_F(UpdateCheck, ReleaseIsOfferedToItsPreRelease) {
  serve_manifest("0.1.1");
  auto out = check("0.1.1-alpha.1");
  ASSERT_TRUE(out.release) << out.error;
  EXPECT_EQ(out.release->version, "0.1.1");
  EXPECT_EQ(out.release->current_version, "0.1.1-alpha.1");
  EXPECT_EQ(out.release->notes.value_or(""), "Fixes");
  EXPECT_EQ(out.release->date.value_or(""), "2026-12-01T10:00:00Z");
  EXPECT_EQ(out.release->url, server.url("/juv.deb"));
}

// Placeholders become linux, x86_64 and the current version, while bundle_type becomes empty; the
// route table matches the path without its query, so the 204 route answers.
TEST_F(UpdateCheck, EndpointPlaceholdersReachTheServer) {
  server.set("/u/linux/x86_64/0.1.1-alpha.1", {204, ""});
  auto out = check("0.1.1-alpha.1", "/u/{{target}}/{{arch}}/{{current_version}}?type={{bundle_type}}");
  EXPECT_EQ(out.error, "");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0], "/u/linux/x86_64/0.1.1-alpha.1?type=");
}

// Each kind of failure has its own text: a missing platform entry, a non-JSON body even with
// status 200, and an HTTP error with its reason phrase; the server answers 404 for unknown paths.
TEST_F(UpdateCheck, FailuresCarryAClearText) {
  serve_manifest("0.2.0", /*with_linux=*/false);
  EXPECT_EQ(check("0.1.1-alpha.1").error, "The release manifest has no entry for platform linux-x86_64");

  server.set("/latest.json", {200, "<!doctype html><title>Welcome</title>", "text/html"});
  auto html = check("0.1.1-alpha.1");
  EXPECT_FALSE(html.release);
  EXPECT_EQ(html.error, "The update server's answer is not a release manifest (not valid JSON)");

  server.set("/latest.json", {500, "{}"});
  EXPECT_EQ(check("0.1.1-alpha.1").error, "Update check failed: the server answered 500 Internal Server Error");
  EXPECT_EQ(check("0.1.1-alpha.1", "/missing.json").error, "Update check failed: the server answered 404 Not Found");
}

TEST(UpdateCheckTransport, RefusesPlainHttpElsewhereAndReportsNetworkErrors) {
  UpdaterOptions o;
  o.current_version = "0.1.0";
  std::vector<std::string> errors;
  for (const char* endpoint : {"http://updates.example/latest.json", "http://127.0.0.1:1/latest.json"}) {
    o.endpoint = endpoint;
    Updater updater(o);
    bool done = false;
    updater.check([&](juv::Result<std::optional<UpdateRelease>> r) {
      EXPECT_FALSE(r.ok());
      errors.push_back(r ? "" : r.error());
      done = true;
    });
    ASSERT_TRUE(run_until([&] { return done; }));
  }
  EXPECT_EQ(errors[0], "The update endpoint must use https: http://updates.example/latest.json");
  EXPECT_EQ(errors[1].rfind("Update check failed: ", 0), 0u) << errors[1];
}

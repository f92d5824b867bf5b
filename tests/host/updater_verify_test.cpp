// Version ordering, signature verification and manifest evaluation, without a network.
#include <gtest/gtest.h>

#include "shell/minisign.hpp"
#include "shell/semver.hpp"
#include "shell/updater_core.hpp"
#include "updater_fixture.hpp"

using namespace juv::shell;
using namespace updater_test;

// Each pair is checked with both < and >, so the two operators must agree; "v1.0.0" shows that a
// leading "v" is accepted, and "1.9.0" before "1.10.0" shows that parts compare as numbers, not as
// text.
TEST(SemVerOrder, ComparesReleasesPreReleasesAndBuilds) {
  struct Case {
    const char* lower;
    const char* higher;
  };
  const Case cases[] = {
      {"0.1.1-alpha.1", "0.1.1"},        // a pre-release sorts below its release
      {"0.1.0", "0.1.1-alpha.1"},        // ...but above the previous release
      {"1.0.0-alpha", "1.0.0-alpha.1"},  // more identifiers win a tie
      {"1.0.0-alpha.1", "1.0.0-alpha.beta"},  // numeric below alphanumeric
      {"1.0.0-alpha.2", "1.0.0-alpha.10"},    // numeric identifiers compare as numbers
      {"1.0.0-beta.11", "1.0.0-rc.1"},
      {"1.9.0", "1.10.0"},
      {"v1.0.0", "1.0.1"},
      {"1.0.0+build.99", "1.0.1+build.1"},
  };
  for (const auto& c : cases) {
    // ASSERT rather than EXPECT, because the dereferences below would be invalid if either version
    // failed to parse.
    auto lo = SemVer::parse(c.lower), hi = SemVer::parse(c.higher);
    ASSERT_TRUE(lo && hi) << c.lower << " / " << c.higher;
    EXPECT_LT(*lo, *hi) << c.lower << " < " << c.higher;
    EXPECT_GT(*hi, *lo) << c.higher << " > " << c.lower;
  }
  EXPECT_EQ(*SemVer::parse("0.1.1-alpha.1"), *SemVer::parse("0.1.1-alpha.1"));
  // Build metadata never orders versions, so it cannot make a build look newer.
  for (auto [a, b] : {std::pair{"0.1.1-alpha.1+evil", "0.1.1-alpha.1"}, {"1.0.0+build.10", "1.0.0+build.2"},
                      {"1.0.0", "1.0.0+zzz"}}) {
    // Compared as text, "build.10" would sort below "build.2"; here they must be equal, and
    // neither may be greater, whatever follows the "+".
    EXPECT_EQ(*SemVer::parse(a), *SemVer::parse(b)) << a << " / " << b;
    EXPECT_FALSE(*SemVer::parse(a) > *SemVer::parse(b)) << a << " / " << b;
  }
  // The pre-release part survives a round trip through to_string unchanged.
  EXPECT_EQ(SemVer::parse("0.1.1-alpha.1")->to_string(), "0.1.1-alpha.1");
}

TEST(SemVerOrder, RejectsMalformedVersions) {
  // These cover a wrong count of numeric parts, leading zeros in a numeric part or identifier
  // ("01.2.3", "1.2.3-01"), empty identifiers ("1.2.3-", "1.2.3-a..b", "1.2.3+"), letters in place
  // of numbers, and surrounding whitespace; a leading "v" is accepted, but a leading space is not.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-a..b", "1.2.3-01", "a.b.c", "1.2.3+", " 1.2.3"}) {
    EXPECT_FALSE(SemVer::parse(bad)) << '"' << bad << '"';
  }
}

class MinisignTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Each key lives in its own directory, so the two key files cannot overwrite each other.
  MinisignKey key{dir.path() / "k1"};
  MinisignKey other{dir.path() / "k2"};
  fs::path file = dir.path() / "release.bin";

  // 100000 bytes plus 12 gives 100012 bytes, more than one 4096-byte chunk, so the streamed test
  // below feeds 25 chunks.
  void SetUp() override { write_file(file, std::string(100000, 'x') + "release body"); }

  // Each failure is prefixed with the stage that failed ("key: " or "sig: "); verification errors
  // come back unprefixed, and an empty string means success.
  std::string verify(const std::string& pubkey_b64, const std::string& sig_b64, const std::string& data) {
    auto pk = minisign::parse_public_key(pubkey_b64);
    if (!pk) return "key: " + pk.error();
    auto sig = minisign::parse_signature(sig_b64);
    if (!sig) return "sig: " + sig.error();
    auto verified = minisign::verify(*pk, *sig, data);
    return verified ? "" : verified.error();
  }
};

TEST_F(MinisignTest, AcceptsBothAlgorithmsFromTheSigningKeyOnly) {
  const std::string data = read_file(file);
  const std::string prehashed = key.sign(file);
  // The second argument selects the legacy algorithm, which signs the data itself rather than its
  // hash; both kinds must verify against the same key.
  const std::string legacy = key.sign(file, /*legacy=*/true);

  EXPECT_EQ(verify(key.pubkey(), prehashed, data), "");
  EXPECT_EQ(verify(key.pubkey(), legacy, data), "");
  // The bare key line (second line of the public-key file) is accepted as well.
  std::string pub_file = read_file(dir.path() / "k1" / "key.pub");
  // The bare key line is the second line of key.pub: everything after the first newline, cut at
  // the next one.
  std::string key_line = pub_file.substr(pub_file.find('\n') + 1);
  key_line = key_line.substr(0, key_line.find('\n'));
  EXPECT_EQ(verify(key_line, prehashed, data), "");

  // Only a substring is checked, so the message may carry more detail around it.
  EXPECT_NE(verify(other.pubkey(), prehashed, data).find("signed with another key"), std::string::npos);
  EXPECT_EQ(verify(key.pubkey(), prehashed, data + "!"), "The update's signature does not match the downloaded file");
  // Dropping the first byte must break the legacy signature, just as appending one breaks the
  // prehashed one.
  EXPECT_EQ(verify(key.pubkey(), legacy, data.substr(1)), "The update's signature does not match the downloaded file");
}

TEST_F(MinisignTest, StreamedVerificationMatchesOneShot) {
  const std::string data = read_file(file);
  auto pk = minisign::parse_public_key(key.pubkey());
  auto sig = minisign::parse_signature(key.sign(file));
  ASSERT_TRUE(pk && sig);
  minisign::Verifier v(*pk, *sig);
  // 24 full chunks cover 98304 bytes, and the min clamps the last chunk to the 1708 bytes that
  // remain.
  for (std::size_t at = 0; at < data.size(); at += 4096) v.update(data.data() + at, std::min<std::size_t>(4096, data.size() - at));
  EXPECT_TRUE(v.finish().ok());
}

TEST_F(MinisignTest, RejectsAlteredTrustedCommentAndUndecodableText) {
  const std::string data = read_file(file);
  std::string sig_file;
  {
    gsize len = 0;
    // The signature arrives base64-encoded; decoding it gives the text of the signature file so
    // its trusted comment can be edited. The buffer from g_base64_decode is released with g_free.
    guchar* raw = g_base64_decode(key.sign(file, false, "version 1").c_str(), &len);
    sig_file.assign(reinterpret_cast<char*>(raw), len);
    g_free(raw);
  }
  std::string altered = sig_file;
  // 9 is the length of "version 1". The signature over the data itself is unchanged, so only the
  // check over the trusted comment can catch this edit.
  altered.replace(altered.find("version 1"), 9, "version 2");
  EXPECT_EQ(verify(key.pubkey(), base64(altered), data), "The update's signature has an altered trusted comment");

  // Text that is not base64 fails while the signature is parsed, before any key or data is looked
  // at.
  EXPECT_EQ(verify(key.pubkey(), "%%% not base64", data).rfind("sig: The update's signature could not be decoded", 0), 0u);
  // Valid base64 around a malformed signature file still fails at the signature stage.
  EXPECT_EQ(verify(key.pubkey(), base64("untrusted comment: x\nAAAA\n"), data).rfind("sig: ", 0), 0u);
  // A key that does not parse fails at the key stage, even though the signature is genuine.
  EXPECT_EQ(verify(base64("nothing like a key"), key.sign(file), data).rfind("key: ", 0), 0u);
}

// want_version "" means no update is offered; want_error is a prefix of the error message, and ""
// means no error.
TEST(ManifestEvaluation, OffersOnlyNewerVersionsWithAPlatformEntry) {
  UpdaterOptions o;
  o.current_version = "0.1.1-alpha.1";
  o.os = "linux";
  o.arch = "x86_64";
  // The entry's key is built from os and arch as "linux-x86_64".
  const std::string entry = R"({"linux-x86_64": {"url": "https://dl.test/juv.deb", "signature": "c2ln"}})";
  struct Case {
    std::string body;
    std::string want_version;  // "" = no update
    std::string want_error;    // prefix of the error, "" = none
  };
  // These cases include "name" standing in for "version" (its "v" kept in the offered version),
  // and a url and signature given at the top level instead of under platforms.
  const Case cases[] = {
      {R"({"version": "0.1.1-alpha.1", "platforms": )" + entry + "}", "", ""},
      {R"({"version": "0.1.0", "platforms": )" + entry + "}", "", ""},
      {R"({"version": "0.1.1", "notes": "n", "pub_date": "2026-01-02T03:04:05Z", "platforms": )" + entry + "}", "0.1.1", ""},
      {R"({"name": "v0.2.0", "platforms": )" + entry + "}", "v0.2.0", ""},
      {R"({"version": "0.2.0", "url": "https://dl.test/top.deb", "signature": "c2ln"})", "0.2.0", ""},
      // An equal version never looks at the platforms, so a manifest without ours is fine then.
      {R"({"version": "0.1.1-alpha.1", "platforms": {}})", "", ""},
      {R"({"version": "0.2.0", "platforms": {"windows-x86_64": {"url": "https://x", "signature": "s"}}})", "",
       "The release manifest has no entry for platform linux-x86_64"},
      {R"({"version": "0.2.0", "platforms": {"linux-x86_64": {"url": "https://x"}}})", "",
       "The release manifest's entry for linux-x86_64 lacks a url or a signature"},
      {R"({"version": "0.2.0", "platforms": {"linux-x86_64": {"url": "http://dl.test/x.deb", "signature": "s"}}})", "",
       "The release's download address must use https"},
      {"<html>Not found</html>", "", "The update server's answer is not a release manifest (not valid JSON)"},
      {"[1, 2]", "", "The update server's answer is not a release manifest (not a JSON object)"},
      {R"({"platforms": {}})", "", "The release manifest has no version"},
      {R"({"version": "latest"})", "", "The release manifest's version \"latest\" is not a semantic version"},
      // Build metadata does not make the running version newer.
      {R"({"version": "0.1.1-alpha.1+evil", "platforms": )" + entry + "}", "", ""},
  };
  for (const auto& c : cases) {
    auto r = evaluate_manifest(c.body, o);
    if (c.want_error.empty()) {
      EXPECT_EQ(juv::error_of(r), std::nullopt) << c.body;
    } else {
      ASSERT_FALSE(r.ok()) << c.body;
      EXPECT_EQ(r.error().rfind(c.want_error, 0), 0u) << c.body << " gave: " << r.error();
    }
    // A version is read only when the result is a success that holds a release; otherwise it
    // counts as "".
    EXPECT_EQ(r && *r ? (*r)->version : "", c.want_version) << c.body;
  }

  // cases[2] is the only case with notes and pub_date. to_json reports them as "body" and "date",
  // together with the whole manifest as "rawJson".
  auto offered = evaluate_manifest(cases[2].body, o);
  ASSERT_TRUE(offered && *offered);
  EXPECT_EQ((*offered)->to_json(),
            nlohmann::json({{"currentVersion", "0.1.1-alpha.1"},
                            {"version", "0.1.1"},
                            {"date", "2026-01-02T03:04:05Z"},
                            {"body", "n"},
                            {"rawJson", nlohmann::json::parse(cases[2].body)}}));
  EXPECT_EQ((*offered)->url, "https://dl.test/juv.deb");
}

TEST(ManifestEvaluation, PrefersTheEntryForThePackageType) {
  UpdaterOptions o;
  o.current_version = "0.1.0";
  o.arch = "x86_64";
  o.target.kind = InstallTarget::Kind::appimage;
  // Both entries are valid; with an appimage target, the entry whose key has the "-appimage"
  // suffix wins over the plain platform key.
  auto r = evaluate_manifest(R"({"version": "0.2.0", "platforms": {
      "linux-x86_64": {"url": "https://dl.test/juv.deb", "signature": "a"},
      "linux-x86_64-appimage": {"url": "https://dl.test/juv.AppImage", "signature": "b"}}})",
                             o);
  ASSERT_TRUE(r && *r) << juv::error_of(r).value_or("no release");
  EXPECT_EQ((*r)->url, "https://dl.test/juv.AppImage");
  EXPECT_EQ((*r)->platform_key, "linux-x86_64-appimage");
}

TEST(UpdateAddresses, PlainHttpOnlyForLoopback) {
  for (const char* ok : {"https://updates.example/x.json", "http://127.0.0.1:8787/u", "http://127.9.9.9/u",
                         "http://[::1]:80/u", "http://localhost/u"}) {
    EXPECT_TRUE(update_url_allowed(ok)) << ok;
  }
  for (const char* bad : {"http://updates.example/x.json", "http://192.168.1.1/u", "ftp://127.0.0.1/u", "file:///tmp/x",
                          "not a url", "https://"}) {
    EXPECT_FALSE(update_url_allowed(bad)) << bad;
  }
}

TEST(UpdateAddresses, EndpointPlaceholdersAreReplaced) {
  UpdaterOptions o;
  o.endpoint = "https://u.test/{{target}}/{{arch}}/{{current_version}}?b={{bundle_type}}";
  o.current_version = "0.1.1-alpha.1";
  o.arch = "x86_64";
  o.target.kind = InstallTarget::Kind::deb;
  // os is left unset here, yet {{target}} still becomes "linux"; {{bundle_type}} comes from the
  // install target's kind.
  EXPECT_EQ(expand_endpoint(o), "https://u.test/linux/x86_64/0.1.1-alpha.1?b=deb");
}

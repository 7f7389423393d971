// What the host's write authorization costs a request, apart from any socket: checking a
// signed URL (parse, decode, HMAC-SHA256, compare), checking a bearer token (SHA-256 and the
// compare over the hashes), the whole decision for each, and taking the credentials in force
// from the store, alone and from several threads at once (an atomic shared pointer each).
#include <benchmark/benchmark.h>

#include <ctime>
#include <string>

#include "http/Credentials.h"
#include "http/SignedUrl.h"
#include "http/WriteAuth.h"
#include "rtl/TestFiles.h"

namespace {

using namespace QuarnelHost;

const std::string KEY_HEX(64, 'a');
const std::string TOKEN = "app-server.Token_0123456789abcdefghij";
const std::int64_t EXPIRES = std::time(nullptr) + 3600;

const TSigningKeys& Keys() {
  static const TSigningKeys Instance =
      TSigningKeys::Parse("old " + std::string(64, 'b') + "\nk1 " + KEY_HEX, "keys");
  return Instance;
}

std::string Target() {
  return SignUrl("/images/cat/photo", "POST", EXPIRES, 1048576, "k1", *Keys().Find("k1"));
}

void CheckSignedUrl(benchmark::State& AState) {
  const std::string Url = Target();
  const std::int64_t Now = std::time(nullptr);
  for (auto _ : AState) benchmark::DoNotOptimize(CheckSignature(Keys(), "POST", Url, Now));
}
BENCHMARK(CheckSignedUrl);

void CheckToken(benchmark::State& AState) {
  std::string Text;
  for (int N = 0; N < 9; ++N) Text += "other-token-" + std::to_string(N) + "\n";
  const TWriteTokens Tokens = TWriteTokens::Parse(Text + TOKEN, "tokens");
  for (auto _ : AState) benchmark::DoNotOptimize(Tokens.Holds(TOKEN));
}
BENCHMARK(CheckToken);

TCredentials Both() {
  return {std::make_shared<const TSigningKeys>(Keys()),
          std::make_shared<const TWriteTokens>(TWriteTokens::Parse(TOKEN, "tokens"))};
}

void AuthorizeSignedPost(benchmark::State& AState) {
  const TCredentials Credentials = Both();
  const std::string Url = Target();
  for (auto _ : AState)
    benchmark::DoNotOptimize(
        Authorize({}, Credentials, {"POST", Url, "", 262144, true}, std::time(nullptr)));
}
BENCHMARK(AuthorizeSignedPost);

void AuthorizeTokenPost(benchmark::State& AState) {
  const TCredentials Credentials = Both();
  const std::string Bearer = "Bearer " + TOKEN;
  for (auto _ : AState)
    benchmark::DoNotOptimize(Authorize(
        {}, Credentials, {"POST", "/images/cat/photo", Bearer, 262144, true}, std::time(nullptr)));
}
BENCHMARK(AuthorizeTokenPost);

void AuthorizeOpenGet(benchmark::State& AState) {
  const TCredentials Credentials = Both();
  for (auto _ : AState)
    benchmark::DoNotOptimize(
        Authorize({}, Credentials, {"GET", "/images/cat/photo", "", {}, true}, std::time(nullptr)));
}
BENCHMARK(AuthorizeOpenGet);

void TakeCredentials(benchmark::State& AState) {
  static const rtl::testing::TTempDir Dir;
  static TCredentialStore Store = [] {
    rtl::testing::WriteFile(Dir.File("keys"), "k1 " + KEY_HEX + "\n");
    return TCredentialStore(Dir.File("keys"), "");
  }();
  for (auto _ : AState) benchmark::DoNotOptimize(Store.Current());
}
BENCHMARK(TakeCredentials)->Threads(1)->Threads(4)->Threads(8);

}  // namespace

BENCHMARK_MAIN();

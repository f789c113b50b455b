// Time of verifyManifestEnvelope for an envelope whose payload lists 1,024
// files (about 300 KB): prints the median of many runs.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/signing.h"
#include "base/base64url.h"
#include "trust/manifest_envelope.h"
#include "trust/signature.h"

namespace {

double nowMs() {
  // Computed on the first call and kept, so later readings do not pay for the frequency query.
  static const double ticks_per_ms = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<double>(f.QuadPart) / 1000.0;
  }();
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return static_cast<double>(t.QuadPart) / ticks_per_ms;
}

// Times f run by run, sorts the times and takes the element at half the count. With 200 runs that
// is index 100, the upper of the two middle values. runs must be at least 1, or there is no
// element to return.
template <typename F>
double medianMs(int runs, F&& f) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const double start = nowMs();
    f();
    times.push_back(nowMs() - start);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kaldo;
  // Text that is not a number gives 0 from atoi and is raised to 1, which keeps medianMs within
  // its precondition.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  std::vector<test::PayloadFile> files;
  files.push_back({"bin/Kaldo.exe", "game"});
  files.push_back({"bin/UpdateHelper.exe", "helper"});
  // Starts at 2 because two programs are already listed, which makes 1024 files in total. The last
  // one, i = 1023, is content/packs/pack-015/asset-1023.bundle.
  for (int i = 2; i < 1024; ++i) {
    char path[64];
    std::snprintf(path, sizeof path, "content/packs/pack-%03d/asset-%04d.bundle", i / 64, i);
    files.push_back({path, std::to_string(i)});
  }
  const std::string payload = test::manifestPayload(files, "2026.12.20-stable-build-0042", "3.14.159").dump();
  const std::string envelope = test::signedEnvelope(payload);
  const auto trusted = test::developmentTrustedKeys();

  // Checked once before timing, because an envelope refused early would give a short and
  // meaningless time.
  const auto check = verifyManifestEnvelope(envelope, trusted);
  if (!check.manifest || check.manifest->files.size() != 1024) {
    std::printf("the benchmark envelope does not verify: %s\n", check.message.c_str());
    return 1;
  }
  // The optional is dereferenced without a test because the verification above has already decoded
  // this same signature.
  const std::string signature = *decodeBase64Url(
      Json::parse(envelope)["signature_base64url"].get<std::string>(), kManifestSignatureMaxBytes);

  const double full = medianMs(runs, [&] { (void)verifyManifestEnvelope(envelope, trusted); });
  const double signature_only =
      medianMs(runs, [&] { (void)verifyEcdsaP256Sha256(payload, signature, trusted[0].public_key_pem); });
  // Extracted and parsed outside the timed calls, so the base64url and rules figures do not
  // include JSON parsing.
  const std::string payload_text = Json::parse(envelope)["payload_base64url"].get<std::string>();
  const Json payload_json = Json::parse(payload);
  const double envelope_parse = medianMs(runs, [&] { (void)parseStrictJson(envelope, kReportDuplicates); });
  const double base64 = medianMs(runs, [&] { (void)decodeBase64Url(payload_text, kManifestPayloadMaxBytes); });
  const double payload_parse = medianMs(runs, [&] { (void)parseStrictJson(payload, kReportDuplicates); });
  const double rules = medianMs(runs, [&] { (void)validateManifestPayload(payload_json, "k", payload); });
  std::printf("payload %zu bytes, envelope %zu bytes, 1024 files, %d runs\n", payload.size(), envelope.size(), runs);
  std::printf("verifyManifestEnvelope median: %.3f ms\n", full);
  std::printf("  of which verifyEcdsaP256Sha256 median: %.3f ms\n", signature_only);
  std::printf("  envelope JSON %.3f ms, base64url %.3f ms, payload JSON %.3f ms, Manifest v1 rules %.3f ms\n",
              envelope_parse, base64, payload_parse, rules);
  return 0;
}

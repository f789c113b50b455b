// kaldo-doctor envelope FILE: would the launcher accept this signed manifest?
// kaldo-doctor signature MESSAGE_FILE SIGNATURE_FILE PEM_FILE: does the DER
// signature of the message verify under the PEM public key?
#include <cstdint>
#include <optional>
#include <string>

#include "base/text.h"
#include "doctor/doctor.h"
#include "trust/manifest_envelope.h"
#include "trust/release_key.h"
#include "trust/signature.h"

namespace kaldo::doctor {
namespace {

int refused(const std::string& message) {
  printLine("refused: " + message);
  return kExitRefused;
}

int runEnvelope(const Args& args) {
  if (args.size() != 1) return kExitUsage;
  auto text = readAtMost(args[0], kManifestEnvelopeMaxBytes);
  if (!text) return refused("cannot read file");
  const ManifestVerification result = verifyManifestEnvelope(*text, builtInTrustedKeys());
  if (!result.manifest) return refused(result.message);
  printLine("ok build_id=" + result.manifest->build_id + " app_version=" + result.manifest->app_version +
            " files=" + std::to_string(result.manifest->files.size()));
  return kExitOk;
}

// Larger inputs than these the verification itself refuses.
constexpr std::uint64_t kMaxMessageOrKeyBytes = 4294967295u;
constexpr std::uint64_t kMaxSignatureBytes = 72;

int runSignature(const Args& args) {
  if (args.size() != 3) return kExitUsage;
  auto message = readAtMost(args[0], kMaxMessageOrKeyBytes);
  if (!message) return refused("cannot read message file");
  auto signature = readAtMost(args[1], kMaxSignatureBytes);
  if (!signature) return refused("cannot read signature file");
  auto pem = readAtMost(args[2], kMaxMessageOrKeyBytes);
  if (!pem) return refused("cannot read key file");
  const SignatureCheck check = verifyEcdsaP256Sha256(*message, *signature, *pem);
  if (check.status != SignatureStatus::Verified) return refused(check.message);
  printLine("ok");
  return kExitOk;
}

Registration envelope_command{{"envelope", "FILE", runEnvelope}};
Registration signature_command{{"signature", "MESSAGE_FILE SIGNATURE_FILE PEM_FILE", runSignature}};

}  // namespace
}  // namespace kaldo::doctor

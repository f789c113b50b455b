#pragma once
// The fuzzing build's stand-in for the platform signature step (native
// builds only; the Windows build verifies with CNG). Fuzzed envelopes cannot
// carry real signatures, so this build counts one fixed marker signature as
// valid and everything after the signature step becomes reachable. The key
// framing and the canonical DER rules still run first, as on Windows.

#include <string_view>

namespace kaldo {

// SEQUENCE { INTEGER 0x4B414C444F ("KALDO"), INTEGER 0x46555A5A ("FUZZ") }
inline constexpr std::string_view kMarkerSignatureDer{
    "\x30\x0D\x02\x05\x4B\x41\x4C\x44\x4F\x02\x04\x46\x55\x5A\x5A", 15};

}  // namespace kaldo

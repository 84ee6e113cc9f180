// OpenSSL's libcrypto, for the digests and the base64 text of the backups and the journal,
// loaded the first time it is asked for rather than when the program starts. It is the
// largest library the command line uses, and binding it at start-up (its relocations, a
// few hundred pages written) costs every run several milliseconds, runs that digest
// nothing (list, id, blank-check) included; loaded here, on the thread that digests the
// image while the board is worked, it costs them nothing and the others no wall time.
// The declarations are OpenSSL's own, so that a call through the table is checked as a
// direct call would be.
#pragma once

#include <openssl/evp.h>

namespace qvflash {

struct Libcrypto {
  decltype(&::EVP_Digest) Digest = nullptr;
  decltype(&::EVP_sha256) sha256 = nullptr;
  decltype(&::EVP_EncodeBlock) EncodeBlock = nullptr;
  decltype(&::EVP_DecodeBlock) DecodeBlock = nullptr;
};

// The library, loaded once for the process (from any thread; it stays loaded). One that
// cannot be loaded, or lacks one of the calls, throws std::runtime_error with the
// loader's reason.
const Libcrypto& libcrypto();

}  // namespace qvflash

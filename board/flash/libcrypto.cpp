#include "board/flash/libcrypto.h"

#include <dlfcn.h>
#include <openssl/opensslv.h>

#include <stdexcept>
#include <string>

namespace qvflash {
namespace {

struct Loaded {
  Libcrypto calls;
  std::string error;  // empty once every call is bound
};

template <class Call>
bool bind(void* library, const char* name, Call& call) {
  call = reinterpret_cast<Call>(::dlsym(library, name));
  return call != nullptr;
}

Loaded load() {
  Loaded loaded;
  // The soname of the library the headers belong to (libcrypto.so.3 for OpenSSL 3).
  const std::string name = "libcrypto.so." + std::to_string(OPENSSL_SHLIB_VERSION);
  void* library = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = ::dlerror();
    loaded.error = why != nullptr ? why : name + ": cannot be loaded";
    return loaded;
  }
  Libcrypto& calls = loaded.calls;
  if (!bind(library, "EVP_Digest", calls.Digest) || !bind(library, "EVP_sha256", calls.sha256) ||
      !bind(library, "EVP_EncodeBlock", calls.EncodeBlock) ||
      !bind(library, "EVP_DecodeBlock", calls.DecodeBlock))
    loaded.error = name + ": a digest call is missing";
  return loaded;
}

}  // namespace

const Libcrypto& libcrypto() {
  static const Loaded loaded = load();  // once, whichever thread asks first
  if (!loaded.error.empty()) throw std::runtime_error(loaded.error);
  return loaded.calls;
}

}  // namespace qvflash

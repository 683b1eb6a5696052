#include "data/crypto_init.h"

#include <gcrypt.h>

bool InitCrypto() {
  // A function-local static is initialised exactly once, with other threads waiting for it.
  static const bool ready = [] {
    if (gcry_check_version(GCRYPT_VERSION) == nullptr) return false;
    // Another library in the process may have finished the set-up already; ours is then moot.
    if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P) == 0) {
      // Secure memory needs mlock rights a player's process does not have; our secrets are a
      // publisher's signing key, short-lived in the process that signs.
      gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
      gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
    return true;
  }();
  return ready;
}

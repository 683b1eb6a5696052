#pragma once
// libgcrypt must be set up once per process before its first use, and only once.

// Safe from any thread, any number of times; false when the library is older than the one we were
// built against or cannot start (nothing of it may then be used).
bool InitCrypto();

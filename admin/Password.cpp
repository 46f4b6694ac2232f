// admin/Password.cpp
//
// Passwords are kept as argon2id strings ("$argon2id$v=19$m=...,t=...,p=...$salt$hash")
// from libsodium. The cost is the lowest that current guidance accepts (19 MiB, two
// passes, one lane): a POP3 log-on verifies on the one thread that serves every
// session, so each extra pass is a pause for all of them. The parameters travel in the
// string, so stronger ones can be used for new hashes later and old ones still verify.
#include "admin/Password.h"

#include <cstring>
#include <mutex>

#include <sodium.h>

static constexpr unsigned long long kOpsLimit = 2;
static constexpr size_t kMemLimit = 19u * 1024u * 1024u;
static const char kArgon2idPrefix[] = "$argon2id$";

static bool SodiumReady()
{
    static std::once_flag once;
    static bool bReady = false;
    std::call_once(once, [] { bReady = sodium_init() >= 0; });
    return bReady;
}

std::string HashPassword(const std::string& strPassword)
{
    if (!SodiumReady())
        return std::string();
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str_alg(out, strPassword.data(), strPassword.size(), kOpsLimit, kMemLimit,
                              crypto_pwhash_ALG_ARGON2ID13) != 0)
        return std::string();
    return std::string(out);
}

bool VerifyPassword(const std::string& strStored, const std::string& strPassword)
{
    // Only an argon2id string can match: libsodium would also take the older argon2i
    // form, and anything else (a value from an old file, an empty one) is refused here.
    if (strStored.size() >= crypto_pwhash_STRBYTES ||
        strStored.compare(0, sizeof kArgon2idPrefix - 1, kArgon2idPrefix) != 0 ||
        strStored.find('\0') != std::string::npos || !SodiumReady())
        return false;
    char stored[crypto_pwhash_STRBYTES] = {};
    std::memcpy(stored, strStored.data(), strStored.size());
    return crypto_pwhash_str_verify(stored, strPassword.data(), strPassword.size()) == 0;
}

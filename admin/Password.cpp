// admin/Password.cpp
//
// Passwords are kept as argon2id strings ("$argon2id$v=19$m=...,t=...,p=...$salt$hash")
// from libsodium. The cost is the lowest that current guidance accepts (19 MiB, two
// passes, one lane): a POP3 log-on verifies on the one thread that serves every
// session, so each extra pass is a pause for all of them. The parameters travel in the
// string, so stronger ones can be used for new hashes later and old ones still verify.
//
// A mail client logs on again every few minutes with the same password, and every
// argon2id pass stalls every session for its length. So after a pass succeeds, a keyed
// BLAKE2b digest of the password (key: random, made once per process, never stored)
// is remembered for that stored value, in memory only; the next log-on with the same
// stored value and the same password is checked against it in constant time. A wrong
// password always pays the full pass, so guessing stays as slow as before, and a new
// stored value (a changed password) never meets an old digest.
#include "admin/Password.h"

#include <array>
#include <cstring>
#include <map>
#include <mutex>

#include <sodium.h>

static constexpr unsigned long long kOpsLimit = 2;
static constexpr size_t kMemLimit = 19u * 1024u * 1024u;
static const char kArgon2idPrefix[] = "$argon2id$";
static constexpr size_t kMaxRemembered = 4096;   // a full cache is emptied, not grown

using CDigest = std::array<unsigned char, crypto_generichash_BYTES>;

static std::map<std::string, CDigest> g_remembered;   // stored value to password digest
static unsigned char g_digestKey[crypto_generichash_KEYBYTES];
static int g_nFullVerifications = 0;

static bool SodiumReady()
{
    static std::once_flag once;
    static bool bReady = false;
    std::call_once(once, [] {
        bReady = sodium_init() >= 0;
        if (bReady)
            randombytes_buf(g_digestKey, sizeof g_digestKey);
    });
    return bReady;
}

// The digest binds the password to the stored value it was verified against.
static CDigest DigestOf(const std::string& strStored, const std::string& strPassword)
{
    CDigest digest{};
    crypto_generichash_state state;
    crypto_generichash_init(&state, g_digestKey, sizeof g_digestKey, digest.size());
    const unsigned long long nStored = strStored.size();
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(&nStored), sizeof nStored);
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(strStored.data()), strStored.size());
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(strPassword.data()), strPassword.size());
    crypto_generichash_final(&state, digest.data(), digest.size());
    return digest;
}

int FullPasswordVerifications()
{
    return g_nFullVerifications;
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
    const CDigest digest = DigestOf(strStored, strPassword);
    const auto it = g_remembered.find(strStored);
    if (it != g_remembered.end() && sodium_memcmp(it->second.data(), digest.data(), digest.size()) == 0)
        return true;
    char stored[crypto_pwhash_STRBYTES] = {};
    std::memcpy(stored, strStored.data(), strStored.size());
    ++g_nFullVerifications;
    if (crypto_pwhash_str_verify(stored, strPassword.data(), strPassword.size()) != 0)
        return false;
    if (g_remembered.size() >= kMaxRemembered)
        g_remembered.clear();
    g_remembered[strStored] = digest;
    return true;
}

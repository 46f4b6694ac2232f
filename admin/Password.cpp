// admin/Password.cpp
//
// Passwords are kept as argon2id strings ("$argon2id$v=19$m=...,t=...,p=...$salt$hash")
// from libsodium. The cost is the lowest that current guidance accepts (19 MiB, two
// passes, one lane). The parameters travel in the string, so stronger ones can be used
// for new hashes later and old ones still verify, up to the bound in the header: the
// cost is read from the text before anything is computed, and a string that asks for
// more is refused without a pass.
//
// A mail client logs on again every few minutes with the same password. So after a
// pass succeeds, a keyed BLAKE2b digest of the password (key: random, made once per
// process, never stored) is remembered for that stored value, in memory only; the next
// log-on with the same stored value and the same password is checked against it in
// constant time. A wrong password always pays the full pass, so guessing stays as slow
// as before, and a new stored value (a changed password) never meets an old digest.
// The remembered digests live on the loop thread; the hashing threads only ever run
// ComputePasswordMatch on the strings they were given.
#include "admin/Password.h"

#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include <sodium.h>

static constexpr unsigned long long kOpsLimit = 2;
static constexpr size_t kMemLimit = 19u * 1024u * 1024u;
static const char kArgon2idPrefix[] = "$argon2id$v=19$";
static constexpr size_t kMaxRemembered = 4096;   // a full cache is emptied, not grown

using CDigest = std::array<unsigned char, crypto_generichash_BYTES>;

static std::map<std::string, CDigest> g_remembered;   // loop thread: stored value to digest
static unsigned char g_digestKey[crypto_generichash_KEYBYTES];   // written once, under call_once
static std::atomic<int> g_nFullVerifications{0};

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

// One "name=digits" field at nPos, followed by cEnd; the value saturates far above any
// bound, so a long run of digits cannot wrap into a small cost.
static bool ReadCostField(const std::string& str, size_t& nPos, char cName, char cEnd,
                          unsigned long& ulValue)
{
    if (nPos + 2 > str.size() || str[nPos] != cName || str[nPos + 1] != '=')
        return false;
    nPos += 2;
    const size_t nStart = nPos;
    ulValue = 0;
    while (nPos < str.size() && str[nPos] >= '0' && str[nPos] <= '9') {
        if (ulValue < 0xFFFFFFFFul)
            ulValue = ulValue * 10 + static_cast<unsigned long>(str[nPos] - '0');
        ++nPos;
    }
    if (nPos == nStart || nPos >= str.size() || str[nPos] != cEnd)
        return false;
    ++nPos;
    return true;
}

EStoredHash ClassifyStoredHash(const std::string& strStored)
{
    // Only argon2id: libsodium would also take the older argon2i form, and anything else
    // (a value from an old file, an empty one) is refused here.
    if (strStored.size() >= crypto_pwhash_STRBYTES ||
        strStored.compare(0, sizeof kArgon2idPrefix - 1, kArgon2idPrefix) != 0 ||
        strStored.find('\0') != std::string::npos)
        return EStoredHash::kNotArgon2id;
    size_t nPos = sizeof kArgon2idPrefix - 1;
    unsigned long ulMemory = 0, ulPasses = 0, ulLanes = 0;
    if (!ReadCostField(strStored, nPos, 'm', ',', ulMemory) ||
        !ReadCostField(strStored, nPos, 't', ',', ulPasses) ||
        !ReadCostField(strStored, nPos, 'p', '$', ulLanes))
        return EStoredHash::kNotArgon2id;
    if (ulMemory > kMaxStoredMemoryKiB || ulPasses > kMaxStoredPasses || ulLanes > kMaxStoredLanes)
        return EStoredHash::kOverBound;
    return EStoredHash::kUsable;
}

int FullPasswordVerifications()
{
    return g_nFullVerifications.load();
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

bool ComputePasswordMatch(const std::string& strStored, const std::string& strPassword)
{
    if (ClassifyStoredHash(strStored) != EStoredHash::kUsable || !SodiumReady())
        return false;
    char stored[crypto_pwhash_STRBYTES] = {};
    std::memcpy(stored, strStored.data(), strStored.size());
    ++g_nFullVerifications;
    return crypto_pwhash_str_verify(stored, strPassword.data(), strPassword.size()) == 0;
}

const std::string& DummyPasswordHash()
{
    // A function-local static: the first caller on any thread makes it, the others wait.
    static const std::string strDummy = [] {
        if (!SodiumReady())
            return std::string();
        unsigned char random[32];
        randombytes_buf(random, sizeof random);
        std::string strPassword(reinterpret_cast<const char*>(random), sizeof random);
        std::string strHash = HashPassword(strPassword);
        sodium_memzero(random, sizeof random);
        sodium_memzero(strPassword.data(), strPassword.size());
        return strHash;
    }();
    return strDummy;
}

bool IsRememberedPassword(const std::string& strStored, const std::string& strPassword)
{
    if (g_remembered.empty() || !SodiumReady())
        return false;
    const auto it = g_remembered.find(strStored);
    if (it == g_remembered.end())
        return false;
    const CDigest digest = DigestOf(strStored, strPassword);
    return sodium_memcmp(it->second.data(), digest.data(), digest.size()) == 0;
}

void RememberPassword(const std::string& strStored, const std::string& strPassword)
{
    if (!SodiumReady())
        return;
    if (g_remembered.size() >= kMaxRemembered)
        g_remembered.clear();
    g_remembered[strStored] = DigestOf(strStored, strPassword);
}

bool VerifyPassword(const std::string& strStored, const std::string& strPassword)
{
    if (ClassifyStoredHash(strStored) != EStoredHash::kUsable)
        return false;
    if (IsRememberedPassword(strStored, strPassword))
        return true;
    if (!ComputePasswordMatch(strStored, strPassword))
        return false;
    RememberPassword(strStored, strPassword);
    return true;
}

// admin/Password.h
//
// Password hashing for user and administrator passwords: argon2id strings made by
// libsodium's crypto_pwhash_str (the cost parameters live in the string). A stored
// value that is not such a string never matches, and one whose cost is over the bound
// below is never computed.
//
// Threads: ComputePasswordMatch and DummyPasswordHash touch no shared state and may run
// on any thread (the hashing threads of CPasswordChecks). The remembered digests of
// right passwords (IsRememberedPassword, RememberPassword) and VerifyPassword belong to
// the loop thread.
#pragma once

#include <string>

// The highest cost a stored argon2id string may ask for: four times what HashPassword
// writes in memory (19 MiB) and in passes (2), and four lanes. A string over it would
// let one .map entry hold a hashing thread for minutes and take gigabytes.
constexpr unsigned long kMaxStoredMemoryKiB = 4u * 19u * 1024u;
constexpr unsigned long kMaxStoredPasses = 4u * 2u;
constexpr unsigned long kMaxStoredLanes = 4u;

enum class EStoredHash {
    kUsable,         // an argon2id string within the cost bound
    kNotArgon2id,    // not an argon2id string this system can read (never matches)
    kOverBound,      // an argon2id string whose memory, passes or lanes are over the bound
};

// The stored form of a password; empty only when hashing failed (out of memory).
std::string HashPassword(const std::string& strPassword);

// What a stored value is, read from its text alone (no hashing).
EStoredHash ClassifyStoredHash(const std::string& strStored);

// The full argon2id pass: true when strPassword gives strStored. Only a usable stored
// value is computed; anything else gives false at once. Any thread.
bool ComputePasswordMatch(const std::string& strStored, const std::string& strPassword);

// A fixed argon2id string of the cost HashPassword writes, made once per process from
// a random password that is never kept. A log-on for a user with no stored value is
// checked against it, so that it costs what a wrong password for a known user costs.
// Any thread.
const std::string& DummyPasswordHash();

// Loop thread. A right password, once computed, is remembered as a keyed digest (in
// memory only) for its stored value; the same password for the same stored value is
// then confirmed without another argon2id pass. A wrong password is never remembered.
bool IsRememberedPassword(const std::string& strStored, const std::string& strPassword);
void RememberPassword(const std::string& strStored, const std::string& strPassword);

// Loop thread: the synchronous check (the window's administrator log-on, the tools):
// remembered, else computed and remembered when right.
bool VerifyPassword(const std::string& strStored, const std::string& strPassword);

// How many full argon2id passes have run in this process (any thread).
int FullPasswordVerifications();

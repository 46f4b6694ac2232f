// admin/Password.h
//
// Password hashing for user and administrator passwords: argon2id strings made by
// libsodium's crypto_pwhash_str (the cost parameters live in the string). A stored
// value that is not such a string never matches.
#pragma once

#include <string>

// The stored form of a password; empty only when hashing failed (out of memory).
std::string HashPassword(const std::string& strPassword);

// A successful check is remembered (a keyed digest, in memory only), so the same
// password for the same stored value is confirmed again without another argon2id pass;
// a wrong password always runs the full pass.
bool VerifyPassword(const std::string& strStored, const std::string& strPassword);

// How many full argon2id passes VerifyPassword has run in this process.
int FullPasswordVerifications();

// cmd/kelvra-users/Ownership.h
//
// kelvra-users run as root beside a server that runs as another user: when the mail
// root belongs to a user other than root (the package's kelvra), the tool becomes that
// user (its primary group, no supplementary groups) before it reads or writes anything,
// so that every file it makes (the user directory, its lock, mailbox directories,
// rebuilt indexes) belongs to the user the server runs as. It then checks that this
// user can do what the command needs, and says what to fix when it cannot, instead of
// failing half-way or leaving files the server cannot open.
#pragma once

#include <string>

// "" to go on (as root or as the owner), else the one-line message to fail with.
// bWrites: the command changes the directory or repairs indexes (add, remove, check).
std::string ActAsMailRootOwner(const std::string& strProfile, const std::string& strMapFile, bool bWrites);

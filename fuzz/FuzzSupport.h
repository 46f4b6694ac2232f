// fuzz/FuzzSupport.h
//
// What the fuzz targets share: a scratch directory that lives for the whole run (in
// /dev/shm when there is one, so the durable writes of the store cost little), a check
// that stops the run with a message when an invariant breaks, and the reader of the
// chunked input that the session targets split into separate reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Stops the process (libFuzzer records the input) when bOk is false.
void FuzzCheck(bool bOk, const char* pszWhat);

// A directory made once per process and removed at exit; strName names it.
const std::string& FuzzScratchDir(const char* pszName);

// Removes everything below strDir, keeping strDir itself.
void FuzzEmptyDirectory(const std::string& strDir);

// One step of a session input: a read of these bytes, or (m_bTick) one expiry of the
// session's timer.
struct CFuzzStep {
    std::string m_strBytes;
    bool m_bTick = false;
};

// Splits the input into steps: each step begins with a length byte L; L = 0 is a timer
// expiry, otherwise the next L bytes (fewer at the end of the input) are one read.
std::vector<CFuzzStep> SplitSteps(const uint8_t* pData, size_t nSize);

// Writes bytes to a file, replacing it; false when that failed.
bool FuzzWriteFile(const std::string& strPath, const std::string& strBytes);

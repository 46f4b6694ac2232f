// fuzz/FuzzSupport.cpp
#include "fuzz/FuzzSupport.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <unistd.h>

// Gives the fuzz targets their failure check, their scratch files and their input format. A failed
// check aborts, which skips the destructor that removes the scratch directory at a normal exit.
// File helpers take error codes instead of throwing, so a target decides itself what a failure
// means.
void FuzzCheck(bool bOk, const char* pszWhat)
{
    if (bOk)
        return;
    std::fprintf(stderr, "invariant broken: %s\n", pszWhat);
    std::abort();
}

namespace {

class CScratch {
public:
    explicit CScratch(const char* pszName)
    {
        std::error_code ec;
        const char* pszBase = std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : "/tmp";
        m_strPath = std::string(pszBase) + "/kelvra-fuzz-" + pszName + "-" +
                    std::to_string(getpid());
        // Clears what an aborted process with the same process id may have left behind.
        std::filesystem::remove_all(m_strPath, ec);
        std::filesystem::create_directories(m_strPath, ec);
        FuzzCheck(!ec, "scratch directory can be made");
    }
    ~CScratch()
    {
        std::error_code ec;
        std::filesystem::remove_all(m_strPath, ec);
    }
    std::string m_strPath;
};

}  // namespace

const std::string& FuzzScratchDir(const char* pszName)
{
    // Built on the first call; later calls return the same path whatever name they pass.
    static CScratch scratch(pszName);
    return scratch.m_strPath;
}

void FuzzEmptyDirectory(const std::string& strDir)
{
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(strDir, ec))
        std::filesystem::remove_all(entry.path(), ec);
}

std::vector<CFuzzStep> SplitSteps(const uint8_t* pData, size_t nSize)
{
    std::vector<CFuzzStep> steps;
    size_t nPos = 0;
    while (nPos < nSize) {
        const size_t nLen = pData[nPos++];
        CFuzzStep step;
        if (nLen == 0) {
            step.m_bTick = true;
        } else {
            // The last step may be short: bytes 03 41 42 ask for three but give the two-byte step
            // "AB".
            const size_t nTake = nLen < nSize - nPos ? nLen : nSize - nPos;
            // A length byte at the very end has no data, so it adds no step.
            if (nTake == 0)
                break;
            step.m_strBytes.assign(reinterpret_cast<const char*>(pData + nPos), nTake);
            nPos += nTake;
        }
        steps.push_back(step);
    }
    return steps;
}

bool FuzzWriteFile(const std::string& strPath, const std::string& strBytes)
{
    std::ofstream out(strPath, std::ios::binary | std::ios::trunc);
    out.write(strBytes.data(), static_cast<std::streamsize>(strBytes.size()));
    return static_cast<bool>(out);
}

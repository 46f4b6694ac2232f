// fuzz/ProfileReaderFuzz.cpp
//
// The INI profile reader and writer over an arbitrary file. Reading any bytes must
// answer; a write that reports success must be read back as written, and must leave
// every other key it was not asked to change as it was.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "platform/Profile.h"

struct CProfileKey {
    const char* pszSection;
    const char* pszKey;
};

// The keys the server reads, plus case variants (names match without regard to case).
static const CProfileKey kKeys[] = {
    {"Mail", "Path"}, {"Mail", "MailAda"}, {"Mail", "SmtpPort"}, {"Mail", "Pop3Port"},
    {"Mail", "ListenAddress"}, {"SerialNo", "k"}, {"MAIL", "path"}, {"Recent File List", "File1"},
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    const std::string strPath = FuzzScratchDir("profile") + "/kelvra.ini";
    if (!FuzzWriteFile(strPath, std::string(reinterpret_cast<const char*>(pData), nSize)))
        return 0;
    CProfile profile(strPath);
    std::string before[sizeof kKeys / sizeof kKeys[0]];
    for (size_t i = 0; i < sizeof kKeys / sizeof kKeys[0]; ++i)
        before[i] = profile.GetString(kKeys[i].pszSection, kKeys[i].pszKey, "(none)");

    // Write the serial counter key, as the store does, then read everything again.
    if (!profile.WriteString("SerialNo", "k", "42"))
        return 0;
    FuzzCheck(profile.GetString("SerialNo", "k") == "42", "a written value is read back");
    FuzzCheck(profile.GetString("serialno", "K") == "42", "names match without regard to case");
    for (size_t i = 0; i < sizeof kKeys / sizeof kKeys[0]; ++i) {
        if (std::string(kKeys[i].pszSection) == "SerialNo")
            continue;
        FuzzCheck(profile.GetString(kKeys[i].pszSection, kKeys[i].pszKey, "(none)") == before[i],
                  "a write leaves the other keys as they were");
    }
    return 0;
}

// store/SerialNo.cpp
//
// A number is drawn (the entry rewritten) only when it will be written into the text:
// a request too close to the end of the text for its number leaves text, note-number
// and entry alone, so no number is spent that no message carries.
//
// Several processes may draw from one profile (kelvrad's workers, two daemons on one
// mail root). A draw therefore holds the profile's lock file (the profile's name with
// ".lock") from reading the entry to its durable rewrite, and reads the entry afresh
// under it. A number is handed out only once its entry is written: a number whose
// entry could not be written would be drawn again by the next request.
#include "store/SerialNo.h"

#include <atomic>
#include <cstdio>

#include "platform/Time.h"

static const char kSerialHeader[] = "x-serial_no: ";
static constexpr size_t kHeaderLength = sizeof kSerialHeader - 1;    // 13
static constexpr size_t kMaxKeyLength = 20;
static constexpr int kMaxDigits = 15;       // more than any series reaches; no overflow
static std::atomic<CSerialSeries*> g_pSeries{nullptr};

CSerialSeries* CSerialSeries::Installed()
{
    return g_pSeries;
}

void CSerialSeries::Install(CSerialSeries* pSeries)
{
    g_pSeries = pSeries;
}

int CurrentSerialYear()
{
    return CTime::GetCurrentTime().GetYear() - 1911;
}

bool IsUsableSerialKey(const std::string& strKey)
{
    return !strKey.empty() &&
           strKey.find_first_of(std::string("\r\n=[];\0", 7)) == std::string::npos;
}

// Leading blanks skipped, then decimal digits up to the first other character.
static long long ReadNumber(const std::string& str, size_t nPos)
{
    while (nPos < str.size() && (str[nPos] == ' ' || str[nPos] == '\t'))
        ++nPos;
    long long ll = 0;
    for (int nDigits = 0; nPos < str.size() && str[nPos] >= '0' && str[nPos] <= '9' &&
                          nDigits < kMaxDigits; ++nPos, ++nDigits)
        ll = ll * 10 + (str[nPos] - '0');
    return ll;
}

// The next entry and number of the key's series after strOld, without writing
// anything; false when the entry is not usable. The whole sequence is read back, so a
// series that has passed 99999 goes on counting.
static bool NextSerial(const std::string& strOld, const std::string& strKey, int nYear, std::string& strEntry,
                       std::string& strNumber)
{
    const size_t nComma = strOld.find(',');
    if (strOld.empty() || nComma == std::string::npos)
        return false;
    const long long llYear = ReadNumber(strOld, 0);
    const long long llSequence = llYear == nYear ? ReadNumber(strOld, nComma + 1) + 1 : 1;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%2d,%05lld", nYear, llSequence);
    strEntry = buffer;
    std::snprintf(buffer, sizeof buffer, "%2d", nYear);
    strNumber = buffer + strKey;
    std::snprintf(buffer, sizeof buffer, "%05lld", llSequence);
    strNumber += buffer;
    return true;
}

// Under the series' lock: the next number of the key's series, its entry written.
// nRoom is the most characters the number may take. False (nothing written) when the
// key has no usable entry, the number would not fit, or the lock or the write failed;
// bNoEntry tells the first apart.
static bool DrawSerial(const std::string& strKey, int nYear, size_t nRoom, std::string& strNumber,
                       bool& bNoEntry)
{
    bNoEntry = false;
    CSerialSeries* pSeries = CSerialSeries::Installed();
    if (!IsUsableSerialKey(strKey) || !pSeries) {
        bNoEntry = true;
        return false;
    }
    bool bFits = true;
    const bool bWritten = pSeries->Update(strKey, [&](const std::string& strOld, std::string& strNew) {
        if (!NextSerial(strOld, strKey, nYear, strNew, strNumber)) {
            bNoEntry = true;
            return false;
        }
        bFits = strNumber.size() <= nRoom;
        return bFits;
    });
    return bWritten && !bNoEntry && bFits;
}

void AssignSerialNo(std::string& strSerial, int nYearNumber)
{
    std::string strNumber;
    bool bNoEntry = false;
    if (!DrawSerial(strSerial, nYearNumber, std::string::npos, strNumber, bNoEntry)) {
        strSerial.clear();
        return;
    }
    strSerial = strNumber;
}

void AssignSerialNo(std::string& strSerial)
{
    AssignSerialNo(strSerial, CurrentSerialYear());
}

void ApplySerialNo(std::string& strText, std::string& strNote, int nYearNumber)
{
    const size_t nHeader = strText.find(kSerialHeader);
    const size_t nAt = nHeader + kHeaderLength;              // where the number goes
    if (nHeader == std::string::npos || nAt >= strText.size() || strText[nAt] != 'x')
        return;
    std::string strKey;
    for (size_t i = nAt + 2; i < strText.size() && i < nAt + 2 + kMaxKeyLength; ++i) {
        if (strText[i] == '#')
            break;
        strKey += strText[i];
    }
    std::string strNumber;
    bool bNoEntry = false;
    if (!DrawSerial(strKey, nYearNumber, strText.size() - nAt, strNumber, bNoEntry)) {
        strNote.clear();
        if (bNoEntry)
            strText[nAt] = '0';
        return;                  // no room, or not drawn: nothing spent, text unchanged
    }
    strText.replace(nAt, strNumber.size(), strNumber);
    strNote = strNumber;
}

void ApplySerialNo(std::string& strText, std::string& strNote)
{
    ApplySerialNo(strText, strNote, CurrentSerialYear());
}

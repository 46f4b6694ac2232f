// store/SerialNo.cpp
//
// A number is drawn (the entry rewritten) only when it will be written into the text:
// a request too close to the end of the text for its number leaves text, note-number
// and entry alone, so no number is spent that no message carries.
#include "store/SerialNo.h"

#include <cstdio>

#include "platform/Profile.h"
#include "platform/Time.h"

static const char kSerialHeader[] = "x-serial_no: ";
static const char kSerialSection[] = "SerialNo";
static constexpr size_t kHeaderLength = sizeof kSerialHeader - 1;    // 13
static constexpr size_t kMaxKeyLength = 20;
static constexpr int kMaxDigits = 15;       // more than any series reaches; no overflow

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

// The next entry and number of the key's series, without writing anything; false when
// the key has no usable entry. The whole sequence is read back, so a series that has
// passed 99999 goes on counting.
static bool NextSerial(const std::string& strKey, int nYear, std::string& strEntry,
                       std::string& strNumber)
{
    if (!IsUsableSerialKey(strKey))
        return false;
    const std::string strOld = GetProfileString(kSerialSection, strKey);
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

void AssignSerialNo(std::string& strSerial, int nYearNumber)
{
    std::string strEntry, strNumber;
    if (!NextSerial(strSerial, nYearNumber, strEntry, strNumber)) {
        strSerial.clear();
        return;
    }
    WriteProfileString(kSerialSection, strSerial, strEntry);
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
    std::string strEntry, strNumber;
    if (!NextSerial(strKey, nYearNumber, strEntry, strNumber)) {
        strNote.clear();
        strText[nAt] = '0';
        return;
    }
    if (strNumber.size() > strText.size() - nAt) {
        strNote.clear();         // no room for the number: nothing drawn, text unchanged
        return;
    }
    WriteProfileString(kSerialSection, strKey, strEntry);
    strText.replace(nAt, strNumber.size(), strNumber);
    strNote = strNumber;
}

void ApplySerialNo(std::string& strText, std::string& strNote)
{
    ApplySerialNo(strText, strNote, CurrentSerialYear());
}

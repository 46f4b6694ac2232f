// store/UidList.cpp
//
// The side file is text: a first line "kelvra-uid 1 <epoch> <next>", then one line
// "<number> <time> <size> <id>" per message number in use or used before. At most 999
// numbers exist, so the file stays small and is written whole at each delivery.
#include "store/UidList.h"

#include <cerrno>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <sstream>

#include "platform/File.h"
#include "store/Mail.h"

static const char kMagic[] = "kelvra-uid";
static constexpr int kVersion = 1;
static constexpr int kMaxNumber = 999;
static constexpr size_t kMaxIdChars = 70;

std::string CUidList::PathFor(const std::string& strIndexPath)
{
    const size_t nDot = strIndexPath.rfind('.');
    return (nDot == std::string::npos ? strIndexPath : strIndexPath.substr(0, nDot)) + ".uid";
}

static bool IsIdText(const std::string& strId)
{
    if (strId.empty() || strId.size() > kMaxIdChars)
        return false;
    for (const char c : strId)
        if (c < 0x21 || c > 0x7E)
            return false;
    return true;
}

void CUidList::Read(const std::string& strIndexPath)
{
    *this = CUidList();
    std::string strBytes;
    try {
        strBytes = CFile::ReadWholeFile(PathFor(strIndexPath), false);
    } catch (const CFileException& e) {
        // Something there that is no regular file (a FIFO, a directory, a link): the
        // mailbox is refused, as for its index, rather than its ids made anew over it.
        if (e.m_lOsError == EINVAL || e.m_lOsError == EISDIR || e.m_lOsError == ELOOP)
            throw;
        return;                                  // none yet: a fresh list
    }
    std::istringstream in(strBytes);
    std::string strMagic;
    int nVersion = 0;
    long long llEpoch = 0;
    unsigned long long ullNext = 0;
    if (!(in >> strMagic >> nVersion >> llEpoch >> ullNext) || strMagic != kMagic || nVersion != kVersion ||
        ullNext == 0)
        return;
    CUidList list;
    list.m_llEpoch = llEpoch;
    list.m_ullNext = ullNext;
    int nNumber = 0;
    CEntry entry;
    while (in >> nNumber >> entry.m_llTime >> entry.m_dwSize >> entry.m_strId) {
        if (nNumber < 1 || nNumber > kMaxNumber || !IsIdText(entry.m_strId))
            return;                              // not ours: taken as absent
        list.m_byNumber[nNumber] = entry;
    }
    if (!in.eof())
        return;
    *this = std::move(list);
}

int CUidList::NumberOf(const CMail& mail)
{
    const size_t nDot = mail.m_strFileName.rfind('.');
    if (nDot == std::string::npos)
        return 0;
    const std::string strDigits = mail.m_strFileName.substr(nDot + 1);
    if (strDigits.empty() || strDigits.size() > 3 || strDigits.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    return std::atoi(strDigits.c_str());
}

std::string CUidList::IdOf(const CMail& mail) const
{
    const int nNumber = NumberOf(mail);
    const auto it = m_byNumber.find(nNumber);
    if (it != m_byNumber.end() && it->second.m_llTime == static_cast<long long>(mail.m_timeReceived.GetTime()) &&
        it->second.m_dwSize == mail.m_dwSize)
        return it->second.m_strId;
    // Digits and dots only: never one of the drawn ids, which begin with "k".
    return std::to_string(static_cast<long long>(mail.m_timeReceived.GetTime())) + "." +
           std::to_string(nNumber) + "." + std::to_string(mail.m_dwSize);
}

void CUidList::Assign(const CMail& mail)
{
    const int nNumber = NumberOf(mail);
    if (nNumber == 0)
        return;
    CEntry& entry = m_byNumber[nNumber];
    entry.m_llTime = static_cast<long long>(mail.m_timeReceived.GetTime());
    entry.m_dwSize = mail.m_dwSize;
    // The side file is not synced on its own, so a crash of the machine may set it back
    // to an earlier version, counter included. The counter therefore never runs behind
    // the clock in microseconds: a value drawn after such a loss is still one never
    // drawn before.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    m_ullNext = std::max(m_ullNext, static_cast<unsigned long long>(std::max<long long>(micros, 1)));
    entry.m_strId = "k" + std::to_string(m_llEpoch) + "." + std::to_string(m_ullNext++);
}

// Written at every delivery, whole: the numbers go straight into one buffer sized for
// the longest lines, without a string made for each of them.
template <typename T>
static void AppendNumber(std::string& strBytes, T value, char cAfter)
{
    char digits[24];
    const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value);
    strBytes.append(digits, end.ptr);
    strBytes += cAfter;
}

std::string CUidList::Bytes() const
{
    std::string strBytes;
    strBytes.reserve(64 + m_byNumber.size() * (4 + 21 + 11 + kMaxIdChars + 3));
    strBytes.append(kMagic);
    strBytes += ' ';
    AppendNumber(strBytes, kVersion, ' ');
    AppendNumber(strBytes, m_llEpoch, ' ');
    AppendNumber(strBytes, m_ullNext, '\n');
    for (const auto& [nNumber, entry] : m_byNumber) {
        AppendNumber(strBytes, nNumber, ' ');
        AppendNumber(strBytes, entry.m_llTime, ' ');
        AppendNumber(strBytes, entry.m_dwSize, ' ');
        strBytes.append(entry.m_strId);
        strBytes += '\n';
    }
    return strBytes;
}

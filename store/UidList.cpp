// store/UidList.cpp
//
// The side file is text: a first line "kelvra-uid 1 <epoch> <next>", then lines
// "<number> <time> <size> <id>", the last for a number being its own. At most 999 numbers
// exist, and the file is written whole again once its appended lines pass twice their
// count and 64, so it stays small. The counter of the first line is that of the last
// whole write; a drawn id appended since carries a later value, taken back when it is
// read.
#include "store/UidList.h"

#include <cerrno>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The next field of a line: the characters up to a blank or the line's end.
static std::string_view NextField(std::string_view& line)
{
    const size_t nStart = line.find_first_not_of(' ');
    if (nStart == std::string_view::npos) {
        line = std::string_view();
        return std::string_view();
    }
    line.remove_prefix(nStart);
    const size_t nEnd = std::min(line.find(' '), line.size());
    const std::string_view field = line.substr(0, nEnd);
    line.remove_prefix(nEnd);
    return field;
}

template <typename T>
static bool ParseField(std::string_view& line, T& value)
{
    const std::string_view field = NextField(line);
    const std::from_chars_result result = std::from_chars(field.data(), field.data() + field.size(), value);
    return !field.empty() && result.ec == std::errc() && result.ptr == field.data() + field.size();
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
    // Only what a line end closes is a line: the rest may be being appended right now.
    const std::string_view bytes(strBytes);
    size_t nAt = 0;
    auto nextLine = [&](std::string_view& line) {
        const size_t nEnd = bytes.find('\n', nAt);
        if (nEnd == std::string_view::npos)
            return false;
        line = bytes.substr(nAt, nEnd - nAt);
        nAt = nEnd + 1;
        return true;
    };
    std::string_view line;
    int nVersion = 0;
    CUidList list;
    if (!nextLine(line) || NextField(line) != kMagic || !ParseField(line, nVersion) || nVersion != kVersion ||
        !ParseField(line, list.m_llEpoch) || !ParseField(line, list.m_ullNext) || list.m_ullNext == 0)
        return;                                  // not ours: taken as absent
    const std::string strDrawnPrefix = "k" + std::to_string(list.m_llEpoch) + ".";
    bool bClean = true;
    while (nextLine(line)) {
        if (line.empty())
            continue;
        int nNumber = 0;
        CEntry entry;
        if (!ParseField(line, nNumber) || !ParseField(line, entry.m_llTime) || !ParseField(line, entry.m_dwSize)) {
            bClean = false;                      // passed over; the next write is whole
            continue;
        }
        entry.m_strId = std::string(NextField(line));
        if (nNumber < 1 || nNumber > kMaxNumber || !IsIdText(entry.m_strId) || !NextField(line).empty()) {
            bClean = false;
            continue;
        }
        // An id drawn after the first line was written: the counter is past it.
        unsigned long long ullDrawn = 0;
        const std::string_view id(entry.m_strId);
        if (id.substr(0, strDrawnPrefix.size()) == strDrawnPrefix) {
            std::string_view rest = id.substr(strDrawnPrefix.size());
            if (ParseField(rest, ullDrawn))
                list.m_ullNext = std::max(list.m_ullNext, ullDrawn + 1);
        }
        list.m_byNumber[nNumber] = std::move(entry);
        ++list.m_nFileLines;
    }
    list.m_bAppendable = bClean && nAt == bytes.size();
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
    AppendLine(m_strDrawn, nNumber, entry);
    ++m_nDrawnLines;
}

// The lines are made at every delivery (and the whole list now and then): the numbers
// go straight into one buffer, without a string made for each of them.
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
    for (const auto& [nNumber, entry] : m_byNumber)
        AppendLine(strBytes, nNumber, entry);
    return strBytes;
}

void CUidList::AppendLine(std::string& strBytes, int nNumber, const CEntry& entry)
{
    AppendNumber(strBytes, nNumber, ' ');
    AppendNumber(strBytes, entry.m_llTime, ' ');
    AppendNumber(strBytes, entry.m_dwSize, ' ');
    strBytes.append(entry.m_strId);
    strBytes += '\n';
}

void CUidList::WrittenWhole()
{
    m_nFileLines = m_byNumber.size();
    m_strDrawn.clear();
    m_nDrawnLines = 0;
    m_bAppendable = true;
}

bool CUidList::CanAppend() const
{
    return m_bAppendable && m_nDrawnLines > 0 && m_nFileLines + m_nDrawnLines <= 2 * m_byNumber.size() + 64;
}

bool CUidList::AppendTo(const std::string& strPath)
{
    // Read and write: its last byte says whether it ends with a line end.
    const int fd = CFile::OpenDescriptor(strPath, O_RDWR | O_APPEND);
    if (fd < 0) {
        if (errno == ENOENT)
            return false;                        // gone meanwhile: written whole instead
        throw CFileException(CFileException::CauseFromErrno(errno), errno, strPath);
    }
    auto fail = [&](int nError) {
        ::close(fd);
        m_bAppendable = false;
        throw CFileException(CFileException::CauseFromErrno(nError), nError, strPath);
    };
    struct stat st;
    if (::fstat(fd, &st) != 0)
        fail(errno);
    if (!S_ISREG(st.st_mode))
        fail(EINVAL);
    std::string strBytes;
    char cLast = '\n';
    if (st.st_size > 0 && ::pread(fd, &cLast, 1, st.st_size - 1) != 1)
        fail(errno != 0 ? errno : EIO);
    if (cLast != '\n')
        strBytes += '\n';                       // a line cut short stays one line, passed over
    strBytes += m_strDrawn;
    if (CFileFaults::Hit("write", strPath))
        fail(errno);
    for (size_t nDone = 0; nDone < strBytes.size();) {
        const ssize_t n = ::write(fd, strBytes.data() + nDone, strBytes.size() - nDone);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            fail(n < 0 ? errno : EIO);
        nDone += static_cast<size_t>(n);
    }
    if (CFileFaults::Hit("close", strPath))
        fail(errno);
    if (::close(fd) != 0) {
        m_bAppendable = false;
        throw CFileException(CFileException::CauseFromErrno(errno), errno, strPath);
    }
    m_nFileLines += m_nDrawnLines;
    m_strDrawn.clear();
    m_nDrawnLines = 0;
    return true;
}

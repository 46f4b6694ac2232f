// platform/Profile.cpp
//
// The INI profile. Reading parses the file as it is on disk at that moment; writing
// changes one line (or adds a section or key) and keeps every other line, comment and
// line ending as it was, then replaces the file durably. Section and key names match
// without regard to ASCII case; the first matching section and key win. A value is the
// text after the first "=", with surrounding blanks removed, kept otherwise as written.
#include "platform/Profile.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/File.h"

static CProfile* g_pAppProfile = nullptr;

struct CProfile::CCache {
    std::mutex m_mutex;
    bool m_bValid = false;
    bool m_bExists = false;
    CFileStatus m_status;
    std::string m_strBytes;
};

CProfile::CProfile(const std::string& strPath) : m_strPath(strPath), m_pCache(std::make_shared<CCache>())
{
}

static std::string Trim(const std::string& str)
{
    const size_t nFirst = str.find_first_not_of(" \t\r");
    if (nFirst == std::string::npos)
        return std::string();
    const size_t nLast = str.find_last_not_of(" \t\r");
    return str.substr(nFirst, nLast - nFirst + 1);
}

static bool SameName(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char ca = a[i], cb = b[i];
        if (ca >= 'A' && ca <= 'Z') ca = static_cast<char>(ca - 'A' + 'a');
        if (cb >= 'A' && cb <= 'Z') cb = static_cast<char>(cb - 'A' + 'a');
        if (ca != cb)
            return false;
    }
    return true;
}

// One line of the file as read: its text without the LF, and what it holds.
struct CProfileLine {
    std::string m_strText;
    std::string m_strSection;     // set on a [section] line
    std::string m_strKey;         // set on a key=value line
    std::string m_strValue;
    bool m_bSection = false;
    bool m_bEntry = false;
};

static std::vector<CProfileLine> ParseLines(const std::string& strBytes)
{
    std::vector<CProfileLine> lines;
    size_t nStart = 0;
    while (nStart < strBytes.size()) {
        size_t nEnd = strBytes.find('\n', nStart);
        if (nEnd == std::string::npos)
            nEnd = strBytes.size();
        CProfileLine line;
        line.m_strText = strBytes.substr(nStart, nEnd - nStart);
        const std::string strTrimmed = Trim(line.m_strText);
        if (!strTrimmed.empty() && strTrimmed[0] == '[') {
            const size_t nClose = strTrimmed.find(']');
            if (nClose != std::string::npos) {
                line.m_bSection = true;
                line.m_strSection = Trim(strTrimmed.substr(1, nClose - 1));
            }
        } else if (!strTrimmed.empty() && strTrimmed[0] != ';' && strTrimmed[0] != '#') {
            const size_t nEqual = line.m_strText.find('=');
            if (nEqual != std::string::npos) {
                line.m_bEntry = true;
                line.m_strKey = Trim(line.m_strText.substr(0, nEqual));
                line.m_strValue = Trim(line.m_strText.substr(nEqual + 1));
            }
        }
        lines.push_back(line);
        nStart = nEnd + 1;
    }
    return lines;
}

// Index of the entry line for the key in the section, or -1; nSectionLine is the
// section's header line (-1 when there is no such section).
static int FindEntry(const std::vector<CProfileLine>& lines, const std::string& strSection,
                     const std::string& strKey, int& nSectionLine)
{
    nSectionLine = -1;
    bool bInSection = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].m_bSection) {
            if (bInSection)
                return -1;        // the first matching section ended without the key
            bInSection = SameName(lines[i].m_strSection, strSection);
            if (bInSection)
                nSectionLine = static_cast<int>(i);
        } else if (bInSection && lines[i].m_bEntry && SameName(lines[i].m_strKey, strKey)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

static std::string ReadProfileBytes(const std::string& strPath)
{
    try {
        return CFile::ReadWholeFile(strPath);
    } catch (const CFileException&) {
        return std::string();     // a missing or unreadable profile holds nothing
    }
}

// The file is read again only when a stat finds it is not the version kept: another
// process's write replaces it by rename (a new inode), an editor changes its size or
// time. A file that changes between the stat and the read is kept with the status
// seen before it, so the next stat reads it again.
std::string CProfile::ReadBytes() const
{
    CFileStatus status;
    const bool bExists = CFile::GetStatus(m_strPath, status);
    std::lock_guard<std::mutex> lock(m_pCache->m_mutex);
    CCache& cache = *m_pCache;
    if (cache.m_bValid && bExists == cache.m_bExists && (!bExists || status.SameVersion(cache.m_status)))
        return cache.m_strBytes;
    cache.m_strBytes = bExists ? ReadProfileBytes(m_strPath) : std::string();
    cache.m_bExists = bExists;
    cache.m_status = status;
    cache.m_bValid = true;
    return cache.m_strBytes;
}

std::string CProfile::GetString(const std::string& strSection, const std::string& strKey,
                                const std::string& strDefault) const
{
    const std::vector<CProfileLine> lines = ParseLines(ReadBytes());
    int nSectionLine = -1;
    const int nEntry = FindEntry(lines, strSection, strKey, nSectionLine);
    return nEntry < 0 ? strDefault : lines[static_cast<size_t>(nEntry)].m_strValue;
}

// A name or value that would end its line early or be read back as another line.
static bool FitsOneLine(const std::string& str)
{
    return str.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

static std::atomic<unsigned long> g_ulProfileWrites{0};

unsigned long CProfile::WriteCount() { return g_ulProfileWrites.load(); }

bool CProfile::WriteString(const std::string& strSection, const std::string& strKey,
                           const std::string& strValue)
{
    ++g_ulProfileWrites;                 // also when it fails: the file may have changed
    const std::string strTrimmedKey = Trim(strKey);
    if (!FitsOneLine(strSection) || strSection.find(']') != std::string::npos ||
        !FitsOneLine(strKey) || strKey.find('=') != std::string::npos || strTrimmedKey.empty() ||
        strTrimmedKey[0] == '[' || strTrimmedKey[0] == ';' || strTrimmedKey[0] == '#' ||
        !FitsOneLine(strValue))
        return false;

    // Read afresh: a write must start from what is on disk, not from the kept bytes.
    const std::string strOld = ReadProfileBytes(m_strPath);
    std::vector<CProfileLine> lines = ParseLines(strOld);
    const bool bCrLf = !lines.empty() && !lines[0].m_strText.empty() && lines[0].m_strText.back() == '\r';
    const std::string strCr = bCrLf ? "\r" : "";

    int nSectionLine = -1;
    const int nEntry = FindEntry(lines, strSection, strKey, nSectionLine);
    CProfileLine entry;
    if (nEntry >= 0) {
        CProfileLine& old = lines[static_cast<size_t>(nEntry)];
        old.m_strText = old.m_strText.substr(0, old.m_strText.find('=') + 1) + strValue + strCr;
    } else if (nSectionLine >= 0) {
        // After the section's last entry, so blank lines and the comments before the
        // next section stay where they are.
        size_t nAt = static_cast<size_t>(nSectionLine) + 1;
        for (size_t i = nAt; i < lines.size() && !lines[i].m_bSection; ++i)
            if (lines[i].m_bEntry)
                nAt = i + 1;
        entry.m_strText = strTrimmedKey + "=" + strValue + strCr;
        lines.insert(lines.begin() + static_cast<long>(nAt), entry);
    } else {
        if (!lines.empty() && !Trim(lines.back().m_strText).empty()) {
            entry.m_strText = strCr;
            lines.push_back(entry);
        }
        entry.m_strText = "[" + strSection + "]" + strCr;
        lines.push_back(entry);
        entry.m_strText = strTrimmedKey + "=" + strValue + strCr;
        lines.push_back(entry);
    }

    std::string strNew;
    for (const CProfileLine& line : lines)
        strNew += line.m_strText + "\n";
    try {
        CFile::ReplaceDurably(m_strPath, strNew);
    } catch (const CFileException&) {
        return false;
    }
    return true;
}

std::string DefaultProfilePath()
{
    const char* pszConfig = std::getenv("XDG_CONFIG_HOME");
    if (pszConfig && pszConfig[0] == '/')
        return std::string(pszConfig) + "/kelvra.ini";
    const char* pszHome = std::getenv("HOME");
    if (pszHome && *pszHome)
        return std::string(pszHome) + "/.config/kelvra.ini";
    return "kelvra.ini";
}

void SetAppProfile(CProfile* pProfile)
{
    g_pAppProfile = pProfile;
}

CProfile* GetAppProfile()
{
    return g_pAppProfile;
}

std::string GetProfileString(const std::string& strSection, const std::string& strKey,
                             const std::string& strDefault)
{
    return g_pAppProfile ? g_pAppProfile->GetString(strSection, strKey, strDefault) : strDefault;
}

bool WriteProfileString(const std::string& strSection, const std::string& strKey,
                        const std::string& strValue)
{
    return g_pAppProfile && g_pAppProfile->WriteString(strSection, strKey, strValue);
}

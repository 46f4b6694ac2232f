// platform/Archive.cpp
#include "platform/Archive.h"

#include <cstring>

// Turns integers, strings, times and class tags into bytes in m_strBytes, or takes them back out
// by moving m_nPos through it. The constructor chosen fixes the mode; the typed writers end in
// Write and the typed readers pass through NeedBytes, so a call in the wrong mode throws. The
// bytes carry no field types, so a loader must read in exactly the order of writing. WriteClassTag
// and ReadClassTag must also count classes and objects in step, or later tags no longer match.
CArchive::CArchive(const std::string& strFileName) : m_nMode(store), m_strFileName(strFileName)
{
}

CArchive::CArchive(const std::string& strBytes, const std::string& strFileName)
    : m_nMode(load), m_strFileName(strFileName), m_strBytes(strBytes)
{
}

void CArchive::Fail(int nCause) const
{
    throw CArchiveException(nCause, m_strFileName);
}

void CArchive::NeedBytes(size_t nCount) const
{
    if (!IsLoading())
        Fail(CArchiveException::writeOnly);
    // Compared with what is left rather than adding nCount to m_nPos, a sum that a huge count
    // could wrap.
    if (nCount > GetRemaining())
        Fail(CArchiveException::endOfFile);
}

void CArchive::Write(const void* pData, size_t nCount)
{
    if (!IsStoring())
        Fail(CArchiveException::readOnly);
    m_strBytes.append(static_cast<const char*>(pData), nCount);
}

void CArchive::WriteByte(uint8_t b)
{
    Write(&b, 1);
}

void CArchive::WriteWord(uint16_t w)
{
    // The bytes are split by shifts, so the file does not depend on the host's byte order: 0x012C
    // becomes 2C 01.
    const uint8_t bytes[2] = {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8)};
    Write(bytes, 2);
}

void CArchive::WriteDWord(uint32_t dw)
{
    const uint8_t bytes[4] = {static_cast<uint8_t>(dw), static_cast<uint8_t>(dw >> 8),
                              static_cast<uint8_t>(dw >> 16), static_cast<uint8_t>(dw >> 24)};
    Write(bytes, 4);
}

// Length prefix: 1 byte up to 254, FF + 2 bytes up to 65533, FF FFFF + 4 bytes beyond.
void CArchive::WriteString(const std::string& str)
{
    const size_t nLength = str.size();
    if (nLength > 0xFFFFFFFFu)
        Fail(CArchiveException::genericException);
    // 0xFF is the escape to the longer form, so 255 already needs it: 300 is written as FF 2C 01.
    // 0xFFFE also goes to the 4-byte form, because ReadLengthPrefix takes that word as the UTF-16
    // mark.
    if (nLength < 0xFF) {
        WriteByte(static_cast<uint8_t>(nLength));
    } else if (nLength < 0xFFFE) {
        WriteByte(0xFF);
        WriteWord(static_cast<uint16_t>(nLength));
    } else {
        WriteByte(0xFF);
        WriteWord(0xFFFF);
        WriteDWord(static_cast<uint32_t>(nLength));
    }
    Write(str.data(), nLength);
}

void CArchive::WriteTime(const CTime& t)
{
    WriteDWord(static_cast<uint32_t>(t.GetTime()));
}

void CArchive::Read(void* pData, size_t nCount)
{
    // Checked before the copy, so a failed Read leaves both the position and the caller's buffer
    // untouched.
    NeedBytes(nCount);
    std::memcpy(pData, m_strBytes.data() + m_nPos, nCount);
    m_nPos += nCount;
}

uint8_t CArchive::ReadByte()
{
    NeedBytes(1);
    return static_cast<uint8_t>(m_strBytes[m_nPos++]);
}

uint16_t CArchive::ReadWord()
{
    // Two statements, because the operands of one expression could be evaluated in either order
    // and swap the bytes.
    const uint16_t lo = ReadByte();
    const uint16_t hi = ReadByte();
    return static_cast<uint16_t>(lo | (hi << 8));
}

uint32_t CArchive::ReadDWord()
{
    const uint32_t lo = ReadWord();
    const uint32_t hi = ReadWord();
    return lo | (hi << 16);
}

// One prefix of the read form; bWide is set when FF FFFE announced UTF-16LE units,
// whose count then follows as a further prefix (which may not announce UTF-16 again).
uint32_t CArchive::ReadLengthPrefix(bool& bWide)
{
    bWide = false;
    // The second round runs only after the UTF-16 mark. FF FE FF 05 sets bWide in the first round
    // and returns 5 in the second; a second mark leaves the loop and fails.
    for (int nRound = 0; nRound < 2; ++nRound) {
        const uint8_t b = ReadByte();
        if (b < 0xFF)
            return b;
        const uint16_t w = ReadWord();
        if (w == 0xFFFF)
            return ReadDWord();
        if (w != 0xFFFE)
            return w;
        if (bWide)
            break;
        bWide = true;
    }
    Fail(CArchiveException::genericException);
}

std::string CArchive::ReadString()
{
    bool bWide = false;
    const uint32_t nLength = ReadLengthPrefix(bWide);
    // The prefix counts units, not bytes, in the wide form. It is widened to size_t before
    // doubling, so that the product is not computed in 32 bits.
    const size_t nBytes = bWide ? size_t{nLength} * 2 : size_t{nLength};
    NeedBytes(nBytes);       // before allocating: a bad prefix must not ask for gigabytes
    std::string str = m_strBytes.substr(m_nPos, nBytes);
    m_nPos += nBytes;
    return bWide ? Utf16LeToUtf8(str) : str;
}

CTime CArchive::ReadTime()
{
    return CTime(static_cast<std::time_t>(ReadDWord()));
}

void CArchive::TakeNumber()
{
    // Keeps every number below 0x7FFF, so kClassTag combined with a class number can never equal
    // kNewClassTag.
    if (m_nMapCount >= kMaxMapCount)
        Fail(CArchiveException::badIndex);
    ++m_nMapCount;
}

void CArchive::WriteClassTag(const std::string& strClassName, uint16_t wSchema)
{
    const auto it = m_classNumbers.find(strClassName);
    if (it != m_classNumbers.end()) {
        TakeNumber();     // the object's own number
        WriteWord(static_cast<uint16_t>(kClassTag | it->second));
        return;
    }
    // A new class takes two numbers, its own and then its first object's. In an empty archive they
    // are 1 and 2; the next object of that class takes 3 and is tagged 0x8001.
    const uint32_t nClass = m_nMapCount;
    TakeNumber();
    TakeNumber();
    m_classNumbers[strClassName] = nClass;
    WriteWord(kNewClassTag);
    WriteWord(wSchema);
    WriteWord(static_cast<uint16_t>(strClassName.size()));
    Write(strClassName.data(), strClassName.size());
}

void CArchive::ReadClassTag(const std::string& strClassName, uint16_t wSchema)
{
    const uint16_t wTag = ReadWord();
    // Tested first, because 0xFFFF also has the kClassTag bit set.
    if (wTag == kNewClassTag) {
        if (m_classNumbers.count(strClassName))
            Fail(CArchiveException::badIndex);      // the class was introduced already
        const uint16_t wReadSchema = ReadWord();
        const uint16_t wNameLength = ReadWord();
        std::string strName(wNameLength, '\0');
        Read(strName.data(), wNameLength);
        if (strName != strClassName)
            Fail(CArchiveException::badClass);
        if (wReadSchema != wSchema)
            Fail(CArchiveException::badSchema);
        // Mirrors the numbering in WriteClassTag; taking one number more or less here would make
        // later references fail with badIndex.
        const uint32_t nClass = m_nMapCount;
        TakeNumber();
        TakeNumber();
        m_classNumbers[strClassName] = nClass;
        return;
    }
    if (!(wTag & kClassTag))
        Fail(CArchiveException::badIndex);          // no object, or an object reference
    const auto it = m_classNumbers.find(strClassName);
    if (it == m_classNumbers.end() || (wTag & ~kClassTag) != it->second)
        Fail(CArchiveException::badIndex);
    TakeNumber();
}

std::string Utf16LeToUtf8(const std::string& strUnits)
{
    std::string strOut;
    const size_t nUnits = strUnits.size() / 2;
    // Goes through uint8_t because a plain char may be signed, and a byte of 0x80 or more would
    // then spread ones into the upper bits.
    auto unitAt = [&](size_t i) {
        return static_cast<uint32_t>(static_cast<uint8_t>(strUnits[2 * i])) |
               static_cast<uint32_t>(static_cast<uint8_t>(strUnits[2 * i + 1])) << 8;
    };
    for (size_t i = 0; i < nUnits; ++i) {
        uint32_t c = unitAt(i);
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < nUnits && unitAt(i + 1) >= 0xDC00 &&
            unitAt(i + 1) <= 0xDFFF) {
            // Each half of the pair carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
            // 0x1F600, written below as F0 9F 98 80.
            c = 0x10000 + ((c - 0xD800) << 10) + (unitAt(i + 1) - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            // Only this unit is replaced; the one after it is examined on its own.
            strOut += '?';
            continue;
        }
        if (c < 0x80) {
            strOut += static_cast<char>(c);
        } else if (c < 0x800) {
            strOut += static_cast<char>(0xC0 | (c >> 6));
            strOut += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            strOut += static_cast<char>(0xE0 | (c >> 12));
            strOut += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            strOut += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            strOut += static_cast<char>(0xF0 | (c >> 18));
            strOut += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            strOut += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            strOut += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return strOut;
}

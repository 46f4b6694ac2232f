// platform/Archive.h
//
// CArchive: the byte encoding of every archive file (the ".map" user directory and the
// mailbox index). A storing archive collects bytes in memory and the caller writes them
// out durably; a loading archive reads from bytes already read whole from the file.
// Integers are little-endian; strings use the counted form (1, 3 or 7 byte prefix);
// a CTime is 4 bytes of seconds since the epoch. Objects are introduced by a class tag:
// FF FF, schema, name the first time, then 0x8000 plus the class's number.
//
// Errors: reading past the end of the bytes, or a tag, class name or schema that does
// not fit, throws CArchiveException; so does storing more objects than the 16-bit tag
// numbering allows (32764 in one archive).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "platform/Exception.h"
#include "platform/Time.h"

class CArchive {
public:
    enum EMode { store = 0, load = 1 };

    // A storing archive; strFileName only names the file in raised errors.
    explicit CArchive(const std::string& strFileName = std::string());
    // A loading archive over a copy of strBytes.
    CArchive(const std::string& strBytes, const std::string& strFileName);

    bool IsStoring() const { return m_nMode == store; }
    bool IsLoading() const { return m_nMode == load; }
    const std::string& GetFileName() const { return m_strFileName; }

    // Storing: the bytes written so far.
    const std::string& GetBytes() const { return m_strBytes; }
    // Loading: bytes not read yet.
    size_t GetRemaining() const { return m_strBytes.size() - m_nPos; }

    void Write(const void* pData, size_t nCount);
    void WriteByte(uint8_t b);
    void WriteWord(uint16_t w);
    void WriteDWord(uint32_t dw);
    void WriteString(const std::string& str);
    void WriteTime(const CTime& t);

    void Read(void* pData, size_t nCount);
    uint8_t ReadByte();
    uint16_t ReadWord();
    uint32_t ReadDWord();
    // Counted string, including the UTF-16LE form, which comes back as UTF-8.
    std::string ReadString();
    CTime ReadTime();

    // The tag before an object's fields. Storing writes FF FF, schema, name for a class
    // not yet in this archive, else 0x8000 plus its number.
    void WriteClassTag(const std::string& strClassName, uint16_t wSchema);
    // Reads a tag and checks that it introduces or refers to strClassName with schema
    // wSchema; throws badClass, badSchema or badIndex otherwise.
    void ReadClassTag(const std::string& strClassName, uint16_t wSchema);

    static constexpr uint16_t kNewClassTag = 0xFFFF;
    static constexpr uint16_t kClassTag = 0x8000;
    static constexpr uint32_t kMaxMapCount = 0x7FFE;   // numbers 1 .. 0x7FFD

private:
    [[noreturn]] void Fail(int nCause) const;
    void NeedBytes(size_t nCount) const;
    uint32_t ReadLengthPrefix(bool& bWide);
    void TakeNumber();

    EMode m_nMode;
    std::string m_strFileName;
    std::string m_strBytes;
    size_t m_nPos = 0;
    // The tag numbering: 0 is no object; each class and each object takes the next number.
    uint32_t m_nMapCount = 1;
    std::map<std::string, uint32_t> m_classNumbers;
};

// UTF-16LE units to UTF-8; an unpaired surrogate becomes '?'.
std::string Utf16LeToUtf8(const std::string& strUnits);

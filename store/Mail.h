// store/Mail.h
//
// CMail: the message record, one per stored message, as kept in the mailbox index.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Time.h"

class CArchive;

class CMail {
public:
    CMail();
    virtual ~CMail() = default;

    // Storing writes to, spare, subject, file name, flag, size, time; loading reads
    // them in the same order. The class tag is written by the index (CMailServer).
    virtual void Serialize(CArchive& ar);

    std::string m_strTo;
    std::string m_strSpare;
    std::string m_strSubject;
    std::string m_strFileName;
    CTime m_timeReceived;
    uint32_t m_dwSize = 0;
    uint16_t m_wFlag = 1;
    bool m_bDeleted = false;
};

// store/Mail.cpp
#include "store/Mail.h"

#include "platform/Archive.h"

CMail::CMail() : m_timeReceived(CTime::GetCurrentTime())
{
}

// The file order is to, spare, subject, file name, then flag, size, time: not the
// order of the members.
void CMail::Serialize(CArchive& ar)
{
    if (ar.IsStoring()) {
        ar.WriteString(m_strTo);
        ar.WriteString(m_strSpare);
        ar.WriteString(m_strSubject);
        ar.WriteString(m_strFileName);
        ar.WriteWord(m_wFlag);
        ar.WriteDWord(m_dwSize);
        ar.WriteTime(m_timeReceived);
    } else {
        m_strTo = ar.ReadString();
        m_strSpare = ar.ReadString();
        m_strSubject = ar.ReadString();
        m_strFileName = ar.ReadString();
        m_wFlag = ar.ReadWord();
        m_dwSize = ar.ReadDWord();
        m_timeReceived = ar.ReadTime();
    }
}

// store/UidList.h
//
// CUidList: the unique ids that POP3's UIDL gives the messages of one mailbox, kept in
// a small side file beside the index (M.uid next to M.mbx). The index has nothing that
// stays unique for a mailbox's whole life (a message number comes back after 999
// deliveries, and can do so within one second for a text of the same size), so every
// delivery draws the next value of a counter kept here and stores it by message
// number, together with the record's time and size.
//
// An id is "k" + the list's epoch (the second in which this side file was begun) +
// "." + the counter: never reused while the file lives, and a side file that was lost
// and begun again gets another epoch. A record the file does not know (delivered
// before the file existed, or the file was lost) gets an id made of its own time,
// number and size, digits and dots only, so it never equals a drawn one. Ids are 1 to
// 70 characters from 0x21 to 0x7E.
//
// The file is written only by deliveries, through a temporary file renamed into place
// before the index that lists their records; a POP3 session only reads it, with the
// index. It is not fsynced on its own (that would be a fourth sync in every round):
// a crash of the machine may lose its last versions. Then the records it no longer
// knows get ids of their own (a client keeping mail fetches them once more; nothing is
// lost), and since the counter never runs behind the clock (Assign), no id drawn later
// equals one drawn before. A side file that cannot be read or parsed is taken as absent.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "platform/Time.h"

class CMail;

class CUidList {
public:
    // M.uid for the index M.mbx.
    static std::string PathFor(const std::string& strIndexPath);

    // Reads the side file of the index at strIndexPath; absent or malformed gives an
    // empty list whose epoch is now.
    void Read(const std::string& strIndexPath);

    // The id of a record of this mailbox (its number is what follows the last "." of
    // its file name).
    std::string IdOf(const CMail& mail) const;

    // Draws a new id for a record about to be appended to the index.
    void Assign(const CMail& mail);

    // The side file's bytes.
    std::string Bytes() const;

private:
    struct CEntry {
        long long m_llTime = 0;
        uint32_t m_dwSize = 0;
        std::string m_strId;
    };
    static int NumberOf(const CMail& mail);

    long long m_llEpoch = CTime::GetCurrentTime().GetTime();
    unsigned long long m_ullNext = 1;
    std::map<int, CEntry> m_byNumber;
};

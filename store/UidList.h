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
// The file is written only by deliveries, under the mailbox's lock, before the index that
// lists their records: a round appends the lines of its new records to the file in place
// (one write of whole lines); now and then (when the file holds more lines than twice its
// numbers and 64 more, when it is new, or when it did not read back clean) the whole list
// goes through a temporary file renamed into place. A later line for a number replaces an
// earlier one. Appending spares each round a new file and the freeing of the old one,
// which on a busy disk cost as much as a sync. A POP3 session only reads it, with the
// index; a line it finds cut short (being appended, or cut by a crash) is no line, and
// one that does not parse is passed over. It is not fsynced on its own (that would be a
// fourth sync in every round):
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
    // The list has been written whole (Bytes) to its file.
    void WrittenWhole();

    // True when the ids drawn since the file was read or written may be appended to it
    // (AppendTo) rather than the whole list written again.
    bool CanAppend() const;
    // Appends the lines of the ids drawn since the file was read or written to the side
    // file at strPath (as CFile resolves it), after a line end should the file not end
    // with one. False, writing nothing, when the file is not there (the whole list is to
    // be written); throws CFileException when the write or the close fails.
    bool AppendTo(const std::string& strPath);

private:
    struct CEntry {
        long long m_llTime = 0;
        uint32_t m_dwSize = 0;
        std::string m_strId;
    };
    static int NumberOf(const CMail& mail);

    static void AppendLine(std::string& strBytes, int nNumber, const CEntry& entry);

    long long m_llEpoch = CTime::GetCurrentTime().GetTime();
    unsigned long long m_ullNext = 1;
    std::map<int, CEntry> m_byNumber;
    std::string m_strDrawn;              // the lines of the ids drawn since the last read or write
    size_t m_nDrawnLines = 0;
    size_t m_nFileLines = 0;             // the lines of numbers the file holds
    bool m_bAppendable = false;          // the file was read (or written) whole and clean
};

// store/SerialNo.h
//
// Serial numbers stamped into a message: a text that holds "x-serial_no: x" followed
// by one character, a key (up to 20 characters, ended by "#") and filler gets the next
// number of that key's series from the profile section "SerialNo", written over the
// placeholder. Entries read "YYY,NNNNN" (year number, last sequence); the year number
// is the local calendar year minus 1911, and a series starts again at 1 each year.
// The store never creates an entry; the operator does.
#pragma once

#include <functional>
#include <string>

// Where the series are kept (the application's profile, section "SerialNo"), given to
// the store by whoever starts it; the store reads no profile itself. Update runs fnNext
// under a lock that holds across processes: fnNext gets the key's entry as stored ("":
// none) and sets the new one, returning false to leave it. True when fnNext returned
// true and the new entry is written. Called on the loop and on the spool threads.
class CSerialSeries {
public:
    virtual ~CSerialSeries() = default;
    virtual bool Update(const std::string& strKey,
                        const std::function<bool(const std::string& strOld, std::string& strNew)>& fnNext) = 0;

    // The process's series (null: none, and no number is ever drawn).
    static CSerialSeries* Installed();
    static void Install(CSerialSeries* pSeries);
};

// The serial step of a delivery: may overwrite characters of strText in place (its
// length never changes) and sets strNote to the number, or empties it when the request
// could not be served. A text without a request is left alone, and so is strNote.
void ApplySerialNo(std::string& strText, std::string& strNote);
void ApplySerialNo(std::string& strText, std::string& strNote, int nYearNumber);

// On entry strSerial holds the key; on return the serial number ("%2d%s%05d" of year
// number, key and sequence), or empty when the key has no usable entry. The entry is
// updated (a failed profile write is not reported).
void AssignSerialNo(std::string& strSerial);
void AssignSerialNo(std::string& strSerial, int nYearNumber);

// The current local year minus 1911.
int CurrentSerialYear();

// False for a key that could not be a profile key on one line: empty, or holding CR,
// LF, "=", "[", "]", ";" or a zero byte. Such a key has no entry.
bool IsUsableSerialKey(const std::string& strKey);

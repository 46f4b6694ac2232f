// platform/Exception.h
//
// The failures that file and archive code raise. The store and the services let them
// pass; they stop at the one dispatch point of every entry into the core (the reactor's
// dispatch of a socket event or timer), which traces them and carries on.
#pragma once

#include <stdexcept>
#include <string>

class CException : public std::runtime_error {
public:
    explicit CException(const std::string& strWhat) : std::runtime_error(strWhat) {}
};

class CFileException : public CException {
public:
    enum {
        none, genericException, fileNotFound, badPath, tooManyOpenFiles, accessDenied,
        invalidFile, removeCurrentDir, directoryFull, badSeek, hardIO, sharingViolation,
        lockViolation, diskFull, endOfFile
    };

    CFileException(int nCause, int nOsError, const std::string& strFileName);

    // Maps an errno value to one of the causes above.
    static int CauseFromErrno(int nErrno);

    int m_cause;
    int m_lOsError;          // errno, or -1 when none was given
    std::string m_strFileName;
};

class CArchiveException : public CException {
public:
    enum { none, genericException, readOnly, endOfFile, writeOnly, badIndex, badClass, badSchema };

    CArchiveException(int nCause, const std::string& strFileName);

    int m_cause;
    std::string m_strFileName;
};

// platform/Exception.cpp
#include "platform/Exception.h"

#include <cerrno>
#include <cstring>

// Builds the message text of file and archive exceptions and sorts errno values into causes. The
// numeric cause, and the file name when there is one, go both into the text and into members, so
// handlers need not parse what().
static std::string FileText(int nCause, int nOsError, const std::string& strFileName)
{
    std::string strText = "file error " + std::to_string(nCause);
    // Leaves out the system text for 0 and for -1, the mark for no errno.
    if (nOsError > 0) {
        strText += " (";
        strText += std::strerror(nOsError);
        strText += ")";
    }
    if (!strFileName.empty())
        strText += ": " + strFileName;
    return strText;
}

CFileException::CFileException(int nCause, int nOsError, const std::string& strFileName)
    : CException(FileText(nCause, nOsError, strFileName)),
      m_cause(nCause), m_lOsError(nOsError), m_strFileName(strFileName)
{
}

int CFileException::CauseFromErrno(int nErrno)
{
    switch (nErrno) {
    case 0:            return none;
    case ENOENT:       return fileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG: return badPath;
    case EMFILE:
    case ENFILE:       return tooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS:        return accessDenied;
    case EBADF:        return invalidFile;
    case EBUSY:
    case ETXTBSY:      return sharingViolation;
    // A refused lock in CFile::Open does not get here: it is turned into sharingViolation before
    // this mapping.
    case EAGAIN:       return lockViolation;
    case ENOSPC:
    case EDQUOT:       return diskFull;
    case ESPIPE:       return badSeek;
    case EIO:          return hardIO;
    // ELOOP and EXDEV land here too, which is why ThrowUnresolved picks badPath itself.
    default:           return genericException;
    }
}

CArchiveException::CArchiveException(int nCause, const std::string& strFileName)
    : CException("archive error " + std::to_string(nCause) +
                 (strFileName.empty() ? std::string() : ": " + strFileName)),
      m_cause(nCause), m_strFileName(strFileName)
{
}

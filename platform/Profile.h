// platform/Profile.h
//
// CProfile: the application profile, an INI file of [sections] and key=value lines.
// Sections and keys match without regard to ASCII case; values are kept as written;
// other lines and comments survive a write. Each read sees the file as it is on disk
// now (another program may have changed it), but reads it only when it changed: the
// bytes last read or written are kept with the file's status (inode, size, nanosecond
// time), and one stat tells whether they are still the file's. Each write replaces the
// file atomically (temporary file in the same directory, fsync, rename, directory
// fsync). Reads and writes may come from any thread.
//
// GetProfileString / WriteProfileString act on the one application profile, installed
// at start-up with SetAppProfile.
#pragma once

#include <memory>
#include <string>

class CProfile {
public:
    explicit CProfile(const std::string& strPath);

    const std::string& GetPath() const { return m_strPath; }

    // The value, or strDefault when the section or key is missing.
    std::string GetString(const std::string& strSection, const std::string& strKey,
                          const std::string& strDefault = std::string()) const;

    // Sets the value, creating the section and key as needed. False when the file
    // could not be written durably; the old file is then left untouched.
    bool WriteString(const std::string& strSection, const std::string& strKey,
                     const std::string& strValue);

    // How many writes any profile of this process has made: a value derived from a
    // profile and kept (looked up again only now and then) is stale when it changed.
    static unsigned long WriteCount();

private:
    // The file's bytes as last read or written, if its status is still theirs.
    std::string ReadBytes() const;

    std::string m_strPath;
    struct CCache;
    std::shared_ptr<CCache> m_pCache;
};

// The default profile path: ${XDG_CONFIG_HOME:-$HOME/.config}/kelvra.ini
std::string DefaultProfilePath();

void SetAppProfile(CProfile* pProfile);
CProfile* GetAppProfile();

// Both act on the installed profile; without one, GetProfileString gives the default
// and WriteProfileString gives false.
std::string GetProfileString(const std::string& strSection, const std::string& strKey,
                             const std::string& strDefault = std::string());
bool WriteProfileString(const std::string& strSection, const std::string& strKey,
                        const std::string& strValue);

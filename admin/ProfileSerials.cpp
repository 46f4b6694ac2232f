// admin/ProfileSerials.cpp
#include "admin/ProfileSerials.h"

#include "platform/File.h"
#include "platform/FileLock.h"
#include "platform/Profile.h"

static const char kSerialSection[] = "SerialNo";
// Another holder keeps the lock for one read and one durable write of the profile.
static constexpr int kProfileLockWaitMs = 5000;

bool CProfileSerialSeries::Update(const std::string& strKey,
                                  const std::function<bool(const std::string& strOld, std::string& strNew)>& fnNext)
{
    CFileLock lock;
    const CProfile* pProfile = GetAppProfile();
    if (pProfile &&
        !lock.Lock(CFileLock::LockPathFor(CFile::ResolveLink(pProfile->GetPath())), kProfileLockWaitMs))
        return false;
    std::string strNew;
    if (!fnNext(GetProfileString(kSerialSection, strKey), strNew))
        return false;
    return WriteProfileString(kSerialSection, strKey, strNew);
}

// platform/StringMap.cpp
//
// The order of GetPairs is what the ".map" writer puts into the file, so it must stay
// exactly: buckets 0 to 16, newest entry first within a bucket, a replaced value in
// the place of the old one.
#include "platform/StringMap.h"

#include <cstdint>

CMapStringToString::CMapStringToString() : m_buckets(kHashTableSize)
{
}

// The full hash; the bucket is HashKey(key) % kHashTableSize.
unsigned CMapStringToString::HashKey(const std::string& strKey)
{
    uint32_t h = 0;
    for (const char c : strKey)
        h = h * 33u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
    return h;
}

bool CMapStringToString::Lookup(const std::string& strKey, std::string& strValue) const
{
    for (const auto& entry : m_buckets[HashKey(strKey) % kHashTableSize]) {
        if (entry.first == strKey) {
            strValue = entry.second;
            return true;
        }
    }
    return false;
}

bool CMapStringToString::Contains(const std::string& strKey) const
{
    std::string strIgnored;
    return Lookup(strKey, strIgnored);
}

void CMapStringToString::SetAt(const std::string& strKey, const std::string& strValue)
{
    auto& bucket = m_buckets[HashKey(strKey) % kHashTableSize];
    for (auto& entry : bucket) {
        if (entry.first == strKey) {
            entry.second = strValue;
            return;
        }
    }
    bucket.insert(bucket.begin(), {strKey, strValue});
    ++m_nCount;
}

bool CMapStringToString::RemoveKey(const std::string& strKey)
{
    auto& bucket = m_buckets[HashKey(strKey) % kHashTableSize];
    for (auto it = bucket.begin(); it != bucket.end(); ++it) {
        if (it->first == strKey) {
            bucket.erase(it);
            --m_nCount;
            return true;
        }
    }
    return false;
}

void CMapStringToString::RemoveAll()
{
    for (auto& bucket : m_buckets)
        bucket.clear();
    m_nCount = 0;
}

int CMapStringToString::GetCount() const
{
    return m_nCount;
}

std::vector<std::pair<std::string, std::string>> CMapStringToString::GetPairs() const
{
    std::vector<std::pair<std::string, std::string>> pairs;
    pairs.reserve(static_cast<size_t>(m_nCount));
    for (const auto& bucket : m_buckets)
        pairs.insert(pairs.end(), bucket.begin(), bucket.end());
    return pairs;
}

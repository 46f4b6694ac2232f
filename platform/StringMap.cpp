// platform/StringMap.cpp
//
// The order of GetPairs is what the ".map" writer puts into the file, so it must stay
// exactly: buckets 0 to 16, newest entry first within a bucket, a replaced value in
// the place of the old one.
#include "platform/StringMap.h"

#include <cstdint>
#include <utility>

CMapStringToString::CMapStringToString() : m_buckets(kHashTableSize)
{
}

// A copy has its own entries: the finder must point into the copy's buckets.
CMapStringToString::CMapStringToString(const CMapStringToString& other)
    : m_buckets(other.m_buckets), m_nCount(other.m_nCount)
{
    for (CBucket& bucket : m_buckets)
        for (auto it = bucket.begin(); it != bucket.end(); ++it)
            m_entries.emplace(it->first, it);
}

CMapStringToString& CMapStringToString::operator=(const CMapStringToString& other)
{
    if (this != &other) {
        CMapStringToString copy(other);
        *this = std::move(copy);
    }
    return *this;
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
    const auto it = m_entries.find(strKey);
    if (it == m_entries.end())
        return false;
    strValue = it->second->second;
    return true;
}

bool CMapStringToString::Contains(const std::string& strKey) const
{
    return m_entries.count(strKey) != 0;
}

void CMapStringToString::SetAt(const std::string& strKey, const std::string& strValue)
{
    const auto it = m_entries.find(strKey);
    if (it != m_entries.end()) {
        it->second->second = strValue;
        return;
    }
    CBucket& bucket = m_buckets[HashKey(strKey) % kHashTableSize];
    bucket.emplace_front(strKey, strValue);
    m_entries.emplace(strKey, bucket.begin());
    ++m_nCount;
}

bool CMapStringToString::RemoveKey(const std::string& strKey)
{
    const auto it = m_entries.find(strKey);
    if (it == m_entries.end())
        return false;
    m_buckets[HashKey(strKey) % kHashTableSize].erase(it->second);
    m_entries.erase(it);
    --m_nCount;
    return true;
}

void CMapStringToString::RemoveAll()
{
    for (CBucket& bucket : m_buckets)
        bucket.clear();
    m_entries.clear();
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
    for (const CBucket& bucket : m_buckets)
        pairs.insert(pairs.end(), bucket.begin(), bucket.end());
    return pairs;
}

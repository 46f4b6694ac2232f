// platform/StringMap.h
//
// CMapStringToString: a string-to-string hash table of 17 buckets whose iteration
// order is part of the file formats written from it: buckets 0 to 16 in ascending
// order, within a bucket the most recently inserted entry first. The bucket of a key
// is h mod 17 with h = h*33 + b over the key's bytes b taken as signed 8-bit values,
// in unsigned 32-bit arithmetic. SetAt replaces the value of an existing key in place
// (its position does not change). Keys compare byte for byte; zero bytes are kept.
#pragma once

#include <list>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class CMapStringToString {
public:
    CMapStringToString();
    CMapStringToString(const CMapStringToString& other);
    CMapStringToString& operator=(const CMapStringToString& other);
    CMapStringToString(CMapStringToString&&) = default;
    CMapStringToString& operator=(CMapStringToString&&) = default;

    bool Lookup(const std::string& strKey, std::string& strValue) const;
    bool Contains(const std::string& strKey) const;
    void SetAt(const std::string& strKey, const std::string& strValue);
    bool RemoveKey(const std::string& strKey);
    void RemoveAll();
    int GetCount() const;
    bool IsEmpty() const { return GetCount() == 0; }

    // All pairs in iteration order (see above).
    std::vector<std::pair<std::string, std::string>> GetPairs() const;

    static unsigned HashKey(const std::string& strKey);
    static constexpr unsigned kHashTableSize = 17;

private:
    using CBucket = std::list<std::pair<std::string, std::string>>;
    // m_buckets[b] holds the entries of bucket b, newest first; m_entries finds an
    // entry without walking its bucket, so large directories load in linear time.
    std::vector<CBucket> m_buckets;
    std::unordered_map<std::string, CBucket::iterator> m_entries;
    int m_nCount = 0;
};

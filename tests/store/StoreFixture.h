// tests/store/StoreFixture.h
//
// A temporary mail root named by a temporary profile, a user directory installed as
// the active document, and an operator-message sink; plus the SMTP delivery sequence
// and a hand-made index encoder for fixtures.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "admin/DocumentDirectory.h"
#include "admin/ProfileSerials.h"
#include "admin/KelvraDoc.h"
#include "admin/Password.h"
#include "platform/File.h"
#include "platform/Reactor.h"
#include "platform/Profile.h"
#include "store/MailServer.h"
#include "tests/support/TestSupport.h"

inline std::string Word(uint16_t w)
{
    return std::string{static_cast<char>(w & 0xFF), static_cast<char>(w >> 8)};
}

inline std::string DWord(uint32_t dw)
{
    return Word(static_cast<uint16_t>(dw & 0xFFFF)) + Word(static_cast<uint16_t>(dw >> 16));
}

// Short strings only (under 255 bytes): one length byte, then the bytes.
inline std::string Counted(const std::string& str)
{
    return std::string(1, static_cast<char>(str.size())) + str;
}

struct CRecordBytes {
    std::string strTo;
    std::string strSubject;
    std::string strFileName;
    uint32_t dwSize;
    uint32_t dwTime;
};

// An index written out field by field as the file format lays it down.
inline std::string IndexBytes(uint16_t wLastNumber, const std::vector<CRecordBytes>& records)
{
    std::string strBytes = Word(wLastNumber) + Word(static_cast<uint16_t>(records.size()));
    for (size_t i = 0; i < records.size(); ++i) {
        strBytes += i == 0 ? Hex("FF FF 01 00 05 00 43 4D 61 69 6C") : Hex("01 80");
        const CRecordBytes& r = records[i];
        strBytes += Counted(r.strTo) + Hex("00") + Counted(r.strSubject) + Counted(r.strFileName);
        strBytes += Hex("01 00") + DWord(r.dwSize) + DWord(r.dwTime);
    }
    return strBytes;
}

class CStoreFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_strRoot = m_dir.File("root");
        ASSERT_EQ(::mkdir(m_strRoot.c_str(), 0755), 0);
        ASSERT_TRUE(m_profile.WriteString("Mail", "Path", m_strRoot));
        SetAppProfile(&m_profile);
        SetActiveDocument(&m_doc);
        CStoreContext::Install(&m_storeContext.Get());
        CSerialSeries::Install(&m_serialSeries);
        AddMailbox("ann", "ann");
    }

    void TearDown() override
    {
        CFileFaults::Reset();
        CStoreContext::Install(nullptr);
        CSerialSeries::Install(nullptr);
        SetActiveDocument(nullptr);
        SetAppProfile(nullptr);
    }

    // A user with a mailbox directory; the password is hashed only when asked for.
    void AddMailbox(const std::string& strUser, const std::string& strMailbox,
                    const char* pszPassword = nullptr)
    {
        m_doc.m_mailboxes.SetAt(strUser, strMailbox);
        if (pszPassword)
            m_doc.m_passwords.SetAt(strUser, HashPassword(pszPassword));
        ::mkdir((m_strRoot + "/" + strMailbox).c_str(), 0755);
    }

    // Runs the loop (the store's threads hand their results back through it) until
    // fnDone says so, for at most about five seconds.
    bool PumpUntil(const std::function<bool()>& fnDone)
    {
        for (int i = 0; i < 1000; ++i) {
            CReactor::Get().RunReady();
            if (fnDone())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    std::string Path(const std::string& strName, const std::string& strMailbox = "ann") const
    {
        return m_strRoot + "/" + strMailbox + "/" + strName;
    }

    // The SMTP delivery of one message to one recipient: true when every step said so.
    bool Deliver(const std::string& strAddress, std::string& strText, std::string& strNote)
    {
        CMailServer server;
        if (!server.NewMail() || server.OpenMailbox(strAddress) != 0)
            return false;
        if (!server.SaveMessage(strText, strNote))
            return false;
        const int nLast = server.m_nLastNumber;
        if (!server.LoadIndex(false))
            return false;
        server.m_nLastNumber = nLast;
        return server.SaveIndex();
    }

    bool Deliver(const std::string& strAddress, const std::string& strText)
    {
        std::string strCopy = strText, strNote;
        return Deliver(strAddress, strCopy, strNote);
    }

    // The file names listed in a mailbox, in index order, as a fresh reader sees them.
    std::vector<std::string> Listed(const std::string& strUser = "ann")
    {
        std::vector<std::string> names;
        CMailServer reader;
        if (!reader.SelectMailbox(strUser, nullptr) || !reader.LoadIndex(false))
            return names;
        for (const auto& pMail : *reader.m_pMails)
            names.push_back(pMail->m_strFileName);
        return names;
    }

    CTempDir m_dir;
    CProfile m_profile{m_dir.File("kelvra.ini")};
    std::string m_strRoot;
    CKelvraDoc m_doc;
    CDocumentStoreContext m_storeContext{&m_doc};
    CProfileSerialSeries m_serialSeries;
    CRecordingMessageSink m_sink;
};

// tests/store/TextSpoolTest.cpp
//
// Texts streamed into a spool off the loop, driven by the reactor as the daemon drives
// it: the pieces reach the file in order whatever their split (the subject and the
// serial header cut across pieces included), the file becomes every recipient's
// message file with one serial number, the buffer a session holds stays bounded while
// the writes lag, and a text never ended, refused or not writable leaves no file.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "platform/FileLock.h"
#include "platform/Reactor.h"
#include "store/DeliveryBatch.h"
#include "store/SerialNo.h"
#include "store/TextSpool.h"
#include "tests/store/StoreFixture.h"

class TextSpool : public CStoreFixture {
protected:
    std::unique_ptr<CTextSpool> Open()
    {
        std::string strWhat;
        std::unique_ptr<CTextSpool> pSpool = CTextSpool::Open(CTextSpool::DirectoryFor("ann"), strWhat);
        EXPECT_TRUE(pSpool) << strWhat;
        return pSpool;
    }
    // Ends the spool and waits for its answer.
    bool EndAndWait(CTextSpool& spool, std::string* pWhat = nullptr)
    {
        bool bAnswered = false, bWritten = false;
        spool.End([&](bool bOk, const std::string& strWhat) {
            bAnswered = true;
            bWritten = bOk;
            if (pWhat)
                *pWhat = strWhat;
        });
        EXPECT_TRUE(PumpUntil([&] { return bAnswered; }));
        return bWritten;
    }
    std::vector<std::string> Names(const std::string& strBox = "ann")
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(m_strRoot + "/" + strBox))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(TextSpool, PiecesInOrderBecomeEveryRecipientsFileWithOneSerialNumber)
{
    AddMailbox("bob", "bob");
    const int nYear = CurrentSerialYear();
    ASSERT_TRUE(m_profile.WriteString("SerialNo", "SALES", std::to_string(nYear) + ",00012"));
    const std::string strText = "From: a\r\nSubject: Hi there\r\nx-serial_no: xxSALES#####\r\n\r\n" +
                                std::string(300000, 'b') + "\r\nend";
    const std::string strNumber = std::to_string(nYear) + "SALES00013";
    std::string strStamped = strText;
    strStamped.replace(strStamped.find("xxSALES#####"), strNumber.size(), strNumber);
    // Cut inside "Subject:", inside the serial header, and in big pieces after.
    const std::vector<size_t> cuts = {13, 40, 47, 70, 65536, 200000};
    std::unique_ptr<CTextSpool> pSpool = Open();
    ASSERT_TRUE(pSpool);
    size_t nAt = 0;
    for (const size_t nCut : cuts) {
        pSpool->Append(strText.data() + nAt, nCut - nAt);
        nAt = nCut;
    }
    pSpool->Append(strText.data() + nAt, strText.size() - nAt);
    ASSERT_TRUE(EndAndWait(*pSpool));
    EXPECT_EQ(pSpool->GetSize(), strText.size());
    EXPECT_EQ(pSpool->GetSubject(), " Hi there");

    CDeliveryBatch batch;
    std::shared_ptr<CDeliveryText> pText = CDeliveryText::Spooled(*pSpool);
    EXPECT_EQ(batch.Add("ann@pc7", pText), 0);
    EXPECT_EQ(batch.Add("bob", pText), 1);
    EXPECT_EQ(pText->GetNote(), strNumber);
    const std::string strSpool = pSpool->GetPath();
    pSpool.reset();                                  // the rounds still need its name
    EXPECT_TRUE(CTempDir::Exists(strSpool));
    const std::vector<CDeliveryBatch::COutcome> outcomes = batch.Commit();
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0].m_nResult, CDeliveryBatch::stored);
    EXPECT_EQ(outcomes[1].m_nResult, CDeliveryBatch::stored);
    EXPECT_EQ(CTempDir::ReadFile(Path("ann.1")), strStamped);
    EXPECT_EQ(CTempDir::ReadFile(Path("bob.1", "bob")), strStamped);
    struct stat annFile, bobFile;
    ASSERT_EQ(::stat(Path("ann.1").c_str(), &annFile), 0);
    ASSERT_EQ(::stat(Path("bob.1", "bob").c_str(), &bobFile), 0);
    EXPECT_EQ(annFile.st_ino, bobFile.st_ino);           // one file, two names
    EXPECT_EQ(m_profile.GetString("SerialNo", "SALES"), std::to_string(nYear) + ",00013");
    CMailServer reader;
    ASSERT_TRUE(reader.SelectMailbox("ann", nullptr));
    CMail mail;
    ASSERT_TRUE(reader.GetMailInfo(1, mail));
    EXPECT_EQ(mail.m_dwSize, strText.size());
    EXPECT_EQ(mail.m_strSubject, " Hi there");
    EXPECT_EQ(mail.m_strTo, "ann@pc7");
    pText.reset();                                   // the last holder: its own name goes
    EXPECT_TRUE(PumpUntil([&] { return !CTempDir::Exists(strSpool); }));
    EXPECT_EQ(Names(), (std::vector<std::string>{"ann.1", "ann.mbx", "ann.mbx.lock", "ann.uid"}));
}

// The writes held back: Append answers false once a megabyte waits, and the drained
// callback runs when the writes have caught up; the file then holds every byte.
TEST_F(TextSpool, BufferStaysBoundedWhileTheWritesLag)
{
    std::atomic<bool> bRelease{false};
    CFileFaults::SetObserver([&](const std::string& strStep, const std::string& strPath) {
        if (strStep != "write" || strPath.find("/spool-") == std::string::npos)
            return;
        for (int i = 0; i < 2000 && !bRelease; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    std::unique_ptr<CTextSpool> pSpool = Open();
    ASSERT_TRUE(pSpool);
    const std::string strPiece(65536, 'p');
    bool bDrained = false;
    int nPieces = 0;
    while (pSpool->Append(strPiece.data(), strPiece.size(), [&] { bDrained = true; })) {
        ++nPieces;
        ASSERT_LT(nPieces, 64) << "the buffer never filled";
    }
    ++nPieces;
    EXPECT_GE(nPieces * strPiece.size(), CTextSpool::kMaxBufferedBytes);
    EXPECT_LE(nPieces * strPiece.size(), CTextSpool::kMaxBufferedBytes + 2 * strPiece.size());
    bRelease = true;
    ASSERT_TRUE(PumpUntil([&] { return bDrained; }));
    CFileFaults::SetObserver(nullptr);
    ASSERT_TRUE(EndAndWait(*pSpool));
    EXPECT_EQ(CTempDir::ReadFile(pSpool->GetPath()), std::string(nPieces * strPiece.size(), 'p'));
}

// A text never ended, one too long for the index, and one whose write failed: nothing
// is delivered, and once the spool is gone no file of it is left.
TEST_F(TextSpool, TextNeverEndedRefusedOrUnwritableLeavesNoFile)
{
    const std::vector<std::string> before = Names();
    {
        std::unique_ptr<CTextSpool> pSpool = Open();
        ASSERT_TRUE(pSpool);
        pSpool->Append("never ended", 11);
    }
    // Its file is made and removed on the spool threads.
    EXPECT_TRUE(PumpUntil([&] { return Names() == before; }));

    CMailServer::SetMaxTextBytes(10);
    {
        std::unique_ptr<CTextSpool> pSpool = Open();
        ASSERT_TRUE(pSpool);
        pSpool->Append("0123456789", 10);
        pSpool->Append("a", 1);
        pSpool->Append(std::string(5000, 'z').data(), 5000);
        EndAndWait(*pSpool);
        EXPECT_TRUE(pSpool->IsTooBig());
        EXPECT_EQ(pSpool->GetSize(), 5011u);
        EXPECT_EQ(CTempDir::ReadFile(pSpool->GetPath()), "0123456789");   // no more was written
        CDeliveryBatch batch;
        EXPECT_EQ(batch.Add("ann", CDeliveryText::Spooled(*pSpool)), CDeliveryBatch::kTextTooBig);
    }
    CMailServer::SetMaxTextBytes(CMailServer::kMaxTextBytes);
    EXPECT_TRUE(PumpUntil([&] { return Names() == before; }));

    {
        std::unique_ptr<CTextSpool> pSpool = Open();
        ASSERT_TRUE(pSpool);
        CFileFaults::SetObserver([](const std::string& strStep, const std::string& strPath) {
            if (strStep == "write" && strPath.find("/spool-") != std::string::npos)
                CFileFaults::FailAt(1, 28 /* ENOSPC */);
        });
        pSpool->Append("cannot be written", 17);
        std::string strWhat;
        EXPECT_FALSE(EndAndWait(*pSpool, &strWhat));
        CFileFaults::SetObserver(nullptr);
        CFileFaults::Reset();
        EXPECT_FALSE(strWhat.empty());
        CDeliveryBatch batch;
        EXPECT_EQ(batch.Add("ann", CDeliveryText::Spooled(*pSpool)), -1);
    }
    EXPECT_TRUE(PumpUntil([&] { return Names() == before; }));
    EXPECT_TRUE(Listed().empty());
}

// Another process holds the profile's lock: the text with a serial request waits for
// it on a spool thread, while the loop goes on and another text is ended and answered
// meanwhile. Once the lock is free the number is drawn and written in place.
TEST_F(TextSpool, SerialNumberIsDrawnWhereNoLoopWaitsForTheProfileLock)
{
    const int nYear = CurrentSerialYear();
    ASSERT_TRUE(m_profile.WriteString("SerialNo", "K", std::to_string(nYear) + ",00001"));
    CFileLock held;
    ASSERT_TRUE(held.Lock(CFileLock::LockPathFor(m_profile.GetPath()), 0));
    std::unique_ptr<CTextSpool> pWaiting = Open(), pOther = Open();
    ASSERT_TRUE(pWaiting && pOther);
    const std::string strText = "x-serial_no: xxK#######\r\n\r\nbody";
    pWaiting->Append(strText.data(), strText.size());
    pOther->Append("plain", 5);
    bool bWaitingDone = false, bOtherDone = false;
    pWaiting->End([&](bool, const std::string&) { bWaitingDone = true; });
    pOther->End([&](bool, const std::string&) { bOtherDone = true; });
    ASSERT_TRUE(PumpUntil([&] { return bOtherDone; }));
    EXPECT_FALSE(bWaitingDone);
    held.Unlock();
    ASSERT_TRUE(PumpUntil([&] { return bWaitingDone; }));
    ASSERT_TRUE(pWaiting->IsWritten());
    const std::string strNumber = std::to_string(nYear) + "K00002";
    EXPECT_EQ(CTempDir::ReadFile(pWaiting->GetPath()), "x-serial_no: " + strNumber + "#\r\n\r\nbody");
    CDeliveryBatch batch;
    const std::shared_ptr<CDeliveryText> pText = CDeliveryText::Spooled(*pWaiting);
    EXPECT_EQ(batch.Add("ann", pText), 0);
    EXPECT_EQ(pText->GetNote(), strNumber);
    EXPECT_EQ(batch.Commit().at(0).m_nResult, CDeliveryBatch::stored);
}

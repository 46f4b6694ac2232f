// store/DeliveryBatch.cpp
//
// CDeliveryBatch: deliveries that share their syncs (the order and why it is safe are
// in the header). Each mailbox keeps the CMailServer of its first delivery, whose index
// was read then; Commit reads it again only if the file changed meanwhile (a POP3
// commit, another process), exactly as a single delivery does between its message and
// its index.
#include "store/DeliveryBatch.h"

#include <unistd.h>

#include "platform/Archive.h"
#include "platform/Exception.h"
#include "platform/File.h"
#include "platform/OperatorMessage.h"
#include "store/Mail.h"
#include "store/MailServer.h"

static const char kIndexCreateError[] = ".mbx create error!";

struct CDeliveryBatch::CMailbox {
    std::unique_ptr<CMailServer> m_pIndex;             // the index as read, its path
    std::vector<std::unique_ptr<CMail>> m_records;     // in the order of delivery
    std::set<std::string> m_files;                     // their message files
    std::vector<int> m_tickets;
    int m_nLastNumber = 0;
    std::string m_strIndexFile;                        // the index path, links resolved
    std::string m_strTemp;                             // the new index, once written
    std::string m_strUidFile;                          // the side file of unique ids
    std::string m_strUidTemp;                          // its new version, once written
    bool m_bFailed = false;
};

CDeliveryBatch::CDeliveryBatch() = default;

// Deliveries never committed leave whole message files that no record names: harmless,
// and replaced by the next delivery that takes their numbers.
CDeliveryBatch::~CDeliveryBatch() = default;

int CDeliveryBatch::Add(const std::string& strAddress, std::string& strText, std::string& strNote)
{
    auto pServer = std::make_unique<CMailServer>();
    pServer->NewMail();
    if (pServer->OpenMailbox(strAddress) != 0)
        return -1;
    const auto it = m_byIndexPath.find(pServer->m_strIndexPath);
    CMailbox* pBox = it == m_byIndexPath.end() ? nullptr : it->second;
    if (pBox)
        pServer->NumberAfter(pBox->m_files, pBox->m_nLastNumber);
    if (!pServer->WriteMessage(strText, strNote))
        return -1;

    if (!pBox) {
        m_mailboxes.push_back(std::make_unique<CMailbox>());
        pBox = m_mailboxes.back().get();
        m_byIndexPath[pServer->m_strIndexPath] = pBox;
    }
    const int nTicket = m_nTickets++;
    pBox->m_tickets.push_back(nTicket);
    pBox->m_nLastNumber = pServer->m_nLastNumber;
    pBox->m_files.insert(pServer->m_pPending->m_strFileName);
    pBox->m_records.push_back(std::move(pServer->m_pPending));
    if (!pBox->m_pIndex)
        pBox->m_pIndex = std::move(pServer);
    return nTicket;
}

void CDeliveryBatch::Fail(CMailbox& box, EResult nResult, const std::string& strWhat,
                          std::vector<COutcome>& outcomes, bool bRemoveFiles)
{
    box.m_bFailed = true;
    for (const int nTicket : box.m_tickets) {
        outcomes[static_cast<size_t>(nTicket)].m_nResult = nResult;
        outcomes[static_cast<size_t>(nTicket)].m_strWhat = strWhat;
    }
    for (std::string* pTemp : {&box.m_strTemp, &box.m_strUidTemp}) {
        if (!pTemp->empty())
            ::unlink(pTemp->c_str());
        pTemp->clear();
    }
    if (bRemoveFiles) {
        // Named by no index on disk: a file whose data may be torn must not stay.
        for (const std::string& strFile : box.m_files)
            ::unlink(strFile.c_str());
    }
}

std::vector<CDeliveryBatch::COutcome> CDeliveryBatch::Commit()
{
    std::vector<COutcome> outcomes(static_cast<size_t>(m_nTickets));
    auto boxFailure = [&](CMailbox& box, const std::string& strWhat, bool bRemoveFiles) {
        for (size_t i = 0; i < box.m_tickets.size(); ++i)
            AfxMessageBox(kIndexCreateError);     // as each delivery's own index write would
        Fail(box, indexError, strWhat, outcomes, bRemoveFiles);
    };

    // 1. The new indexes, written but not synced.
    for (const auto& pBox : m_mailboxes) {
        CMailbox& box = *pBox;
        CMailServer& index = *box.m_pIndex;
        try {
            if (!index.LoadIndex(false)) {
                Fail(box, indexError, std::string(), outcomes, true);
                continue;
            }
        } catch (const CException& e) {
            Fail(box, storeError, e.what(), outcomes, true);
            continue;
        }
        try {
            index.m_nLastNumber = box.m_nLastNumber;
            for (auto& pRecord : box.m_records) {
                // An index repaired meanwhile may list this message already, from its
                // file: the delivery's own record takes that one's place.
                std::erase_if(*index.m_pMails, [&pRecord](const std::unique_ptr<CMail>& pListed) {
                    return pListed->m_strFileName == pRecord->m_strFileName;
                });
                index.m_uids.Assign(*pRecord);
                index.m_pMails->push_back(std::move(pRecord));
            }
            box.m_strUidFile = CFile::ResolveLink(CUidList::PathFor(index.m_strIndexPath));
            box.m_strUidTemp = CFile::WriteTemporary(box.m_strUidFile, index.m_uids.Bytes());
            CArchive ar(index.m_strIndexPath);
            index.Serialize(ar);
            box.m_strIndexFile = CFile::ResolveLink(index.m_strIndexPath);
            box.m_strTemp = CFile::WriteTemporary(box.m_strIndexFile, ar.GetBytes());
        } catch (const CException& e) {
            boxFailure(box, e.what(), true);
        }
        index.ReleaseIndex();
    }

    // 2. Every message's data, and every new index's, on stable storage.
    for (const auto& pBox : m_mailboxes) {
        CMailbox& box = *pBox;
        if (box.m_bFailed)
            continue;
        try {
            for (const std::string& strFile : box.m_files)
                CFile::SyncFile(strFile);
        } catch (const CException& e) {
            Fail(box, storeError, e.what(), outcomes, true);
            continue;
        }
        try {
            CFile::SyncFile(box.m_strUidTemp);
            CFile::SyncFile(box.m_strTemp);
        } catch (const CException& e) {
            boxFailure(box, e.what(), true);
        }
    }

    // 3. Only now may an index list them.
    for (const auto& pBox : m_mailboxes) {
        CMailbox& box = *pBox;
        if (box.m_bFailed)
            continue;
        try {
            // The ids first: an index never lists a record whose id is not stored.
            CFile::RenameOver(box.m_strUidTemp, box.m_strUidFile);
            box.m_strUidTemp.clear();
            CFile::RenameOver(box.m_strTemp, box.m_strIndexFile);
            box.m_strTemp.clear();
        } catch (const CException& e) {
            boxFailure(box, e.what(), true);
        }
    }

    // 4. One directory sync per mailbox: the new index and its messages' entries.
    for (const auto& pBox : m_mailboxes) {
        CMailbox& box = *pBox;
        if (box.m_bFailed)
            continue;
        try {
            CFile::SyncDirectoryOf(box.m_strIndexFile);
            const std::string& strIndexPath = box.m_pIndex->m_strIndexPath;
            if (CFile::DirectoryOf(strIndexPath) != CFile::DirectoryOf(box.m_strIndexFile))
                CFile::SyncDirectoryOf(strIndexPath);   // the messages' own directory
        } catch (const CException& e) {
            boxFailure(box, e.what(), false);    // listed now: the files must stay
        }
    }

    m_mailboxes.clear();
    m_byIndexPath.clear();
    m_nTickets = 0;
    return outcomes;
}

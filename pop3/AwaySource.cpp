// pop3/AwaySource.cpp
//
// CAwaySource (the rules are in the header). The state is shared by this object and the
// read that is out: what the read writes (the piece, the end, the failure) is the
// reading thread's until its done function runs on the loop, which hands it back through
// the queue's mutex; m_bOut and m_bGone are the loop's alone.
#include "pop3/AwaySource.h"

#include <exception>

#include "platform/Exception.h"
#include "store/StoreReads.h"

struct CAwaySource::CState {
    CState(std::unique_ptr<COutputSource> pBody, const std::string& strPath, CStoreReads& reads)
        : m_pBody(std::move(pBody)), m_strPath(strPath), m_reads(reads) {}

    std::unique_ptr<COutputSource> m_pBody;
    const std::string m_strPath;
    CStoreReads& m_reads;
    // Written by a read, read on the loop after its done function.
    std::string m_strPiece;
    bool m_bEnded = false;
    bool m_bFailed = false;
    std::string m_strFailure;
    // The loop's.
    bool m_bOut = false;                 // a read is out
    bool m_bGone = false;                // the source has been freed
    CAwaySource* m_pSource = nullptr;    // while not gone
};

CAwaySource::CAwaySource(std::unique_ptr<COutputSource> pBody, const std::string& strPath, CStoreReads& reads)
    : m_pState(std::make_shared<CState>(std::move(pBody), strPath, reads))
{
    m_pState->m_pSource = this;
    StartRead();
}

CAwaySource::~CAwaySource()
{
    m_pState->m_bGone = true;
    m_pState->m_pSource = nullptr;
    if (!m_pState->m_bOut)
        FreeBody(m_pState);
}

void CAwaySource::FreeBody(const std::shared_ptr<CState>& pState)
{
    pState->m_reads.Submit([pState] { pState->m_pBody.reset(); }, nullptr);
}

void CAwaySource::StartRead()
{
    CState& state = *m_pState;
    state.m_bOut = true;
    std::shared_ptr<CState> pState = m_pState;
    state.m_reads.Submit(
        [pState] {
            try {
                CStoreReads::BeforeRead(pState->m_strPath);
                if (!pState->m_pBody->Fill(pState->m_strPiece, kPieceBytes))
                    pState->m_bEnded = true;
            } catch (const std::exception& e) {
                pState->m_bFailed = true;
                pState->m_strFailure = e.what();
            }
        },
        [pState] {
            pState->m_bOut = false;
            if (pState->m_bGone) {
                FreeBody(pState);
                return;
            }
            pState->m_pSource->TellReady();
        });
}

bool CAwaySource::Waiting()
{
    return m_pState->m_bOut;
}

bool CAwaySource::Fill(std::string& strOut, size_t nMax)
{
    (void)nMax;
    CState& state = *m_pState;
    if (state.m_bFailed)
        throw CException(state.m_strFailure);
    if (state.m_strPiece.empty()) {
        if (state.m_bEnded)
            return false;
        StartRead();                     // a read that brought nothing: the next one
        return true;
    }
    if (strOut.empty())
        strOut.swap(state.m_strPiece);
    else
        strOut += state.m_strPiece;
    state.m_strPiece.clear();
    if (!state.m_bEnded)
        StartRead();
    return true;
}

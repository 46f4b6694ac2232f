// net/ServiceMode.h
//
// CServiceMode: how one listener's sessions speak and what they work with, given by the
// server start-up (app/ServerStart) and copied into every session at accept. The strict mode is the
// default and speaks exactly as the server always has; the standard mode assembles
// CR LF lines over reads, answers pipelined commands in order, takes command words in
// any case and adds the commands and replies that mail clients expect. TLS, when set
// up, is offered in the standard mode (STARTTLS, STLS) and spoken from the first byte
// on the implicit-TLS listeners.
#pragma once

#include <memory>

class CPasswordChecks;
class CStoreReads;
class CSyncCommit;
class CTlsContext;
struct CStoreContext;

struct CServiceMode {
    bool m_bStandard = false;                    // "Protocol=standard" in [Mail]
    std::shared_ptr<CTlsContext> m_pTls;         // null: no TLS set up
    bool m_bImplicitTls = false;                 // an SmtpsPort / Pop3sPort listener
    bool m_bRequireTls = false;                  // POP3: USER/PASS need TLS off loopback
    // The user directory and mail root the sessions work with (store/UserDirectory.h);
    // null: the one installed for the process.
    const CStoreContext* m_pStore = nullptr;
    // The work beside the loop the sessions hand jobs to: the rounds of syncs, the
    // password checks and the POP3 sessions' mailbox reads (platform/WorkQueue.h).
    // Null: the process's own.
    CSyncCommit* m_pSync = nullptr;
    CPasswordChecks* m_pChecks = nullptr;
    CStoreReads* m_pReads = nullptr;
};

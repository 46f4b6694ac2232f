// app/ServerStart.h
//
// Start-up and shutdown of the network core, run by the view (window or daemon):
// StartServers creates the one CWinsock with the trace list (which traces
// "+I Startup OK"), makes it the application's manager, then starts the SMTP server
// and the POP3 server, each on its own even when the other failed; a failure is shown
// to the operator with its reason ("bind() error!", ...). StopServers deletes the
// manager, which closes every listener and session without farewell, then waits (at
// most 10 s) for the durable commits still under way and joins the sync thread.
//
// Ports and address come from the profile, section "Mail": "SmtpPort" (default 25),
// "Pop3Port" (default 110), "ListenAddress" (default: all interfaces),
// "MaxConnectionsPerAddress" (default 100, 0: no limit; per service), "MaxMessageSize"
// (default 26214400 bytes, 0: no limit), and the implicit-TLS "SmtpsPort" and
// "Pop3sPort" (default none). "Protocol", "TlsCertificate", "TlsKey" and "RequireTls"
// say how the sessions speak (net/ServiceMode.h); a TLS certificate or key that cannot
// be loaded is one operator message, and the plain servers start without TLS.
#pragma once

class CTraceList;
class CWnd;
struct CStoreContext;

struct CServerStartResult {
    bool bSmtpStarted = false;
    bool bPop3Started = false;
};

// The servers work with pStore's directory and mail root (null: the context installed
// for the process, CStoreContext::Installed).
CServerStartResult StartServers(CTraceList* pTraceList, CWnd* pWnd, const CStoreContext* pStore = nullptr);
void StopServers();

// app/KelvraApp.h
//
// CKelvraApp: what the desktop window and the daemon share at start-up and shutdown.
// It owns the application profile (installed for GetProfileString / WriteProfileString)
// and the one user directory document (installed as the active document, and given
// to the store and the servers as their directory with the profile's mail root), opens the ".map" file named on the command line, makes sure the profile names
// a mail root, and starts the network core 1.5 s later on the one reactor.
//
// Order of use, in both shells:
//   CCommandLine cmd; ParseCommandLine(args, cmd, strError);
//   CKelvraApp app; app.InitInstance(cmd, strMessage);   // profile, document, .map, mail root
//   app.ScheduleStart(pTraceList, pWnd, fnStarted);       // StartServers after 1500 ms
//   ... CReactor::Get().Run() (daemon) or the Qt loop bridged to the reactor (window) ...
//   app.Shutdown();                                       // StopServers, no farewell
// Errors: operator messages go through AfxMessageBox; functions that the shell must act
// on give false with the message text in strMessage and show nothing themselves.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "admin/DocumentDirectory.h"
#include "admin/ProfileSerials.h"
#include "app/ServerStart.h"

class CKelvraDoc;
class CProfile;
class CTraceList;
class CWnd;

// The command line of both shells: [--profile FILE] [FILE.map], and for the daemon
// --help, --version, --workers N and --user NAME. "--profile=FILE", "--workers=N" and
// "--user=NAME" are accepted as well.
struct CCommandLine {
    std::string m_strProfile;    // empty: DefaultProfilePath()
    std::string m_strMapFile;    // empty: start with an empty directory
    int m_nWorkers = 0;          // the daemon's --workers N; 0: not given (the window ignores it)
    std::string m_strUser;       // the daemon's --user NAME; empty: not given (the window ignores it)
    bool m_bHelp = false;
    bool m_bVersion = false;
};

// False with the reason in strError for an unknown option, a missing FILE after
// --profile or NAME after --user, a --workers that is not a number from 1 to kMaxWorkers, or more than one
// .map file. args excludes the program name.
bool ParseCommandLine(const std::vector<std::string>& args, CCommandLine& cmd,
                      std::string& strError);

// The usage text of the daemon (several lines, each ending in a newline).
std::string UsageText(const std::string& strProgram);

class CKelvraApp {
public:
    static constexpr const char* kVersion = "1.0.0.1";
    static constexpr const char* kTitle = "Pelorin Windows Application";
    static constexpr unsigned kStartDelayMs = 1500;
    static constexpr const char* kDefaultMailRoot = "/Pelorin";
    static constexpr int kMaxWorkers = 64;

    CKelvraApp();
    // Shuts the network core down if it runs, then uninstalls the document and profile.
    ~CKelvraApp();
    CKelvraApp(const CKelvraApp&) = delete;
    CKelvraApp& operator=(const CKelvraApp&) = delete;

    // Profile, document, the command line's .map file, then the mail root.
    // False when the profile directory cannot be made or the .map file cannot be
    // opened (strMessage says which); the document and profile are installed even
    // then, and the mail root step has run unless the profile failed.
    bool InitInstance(const CCommandLine& cmd, std::string& strMessage);

    // Opens the profile at strPath (default path when empty), creating its directory
    // (and parents) if missing, and installs it as the application profile.
    bool InitProfile(const std::string& strPath, std::string& strMessage);

    // The start-up mail root rule: "Mail"/"Path" read without default; when empty or
    // missing it is set to "/Pelorin", written, and that directory made (one level);
    // any failure of the mkdir, an existing directory included, shows the path followed
    // by " create error!". A configured path is neither tested nor created.
    // strDefaultRoot is "/Pelorin" except in tests.
    void EnsureMailRoot(const std::string& strDefaultRoot = kDefaultMailRoot);

    // Merges a .map file into the document (as File Open does) and remembers its path
    // for ReopenMapFile. False with the operator message in strMessage.
    bool OpenMapFile(const std::string& strPath, std::string& strMessage);
    // Reads the remembered .map file again (merge); true when there is none.
    bool ReopenMapFile(std::string& strMessage);
    const std::string& GetMapPath() const { return m_strMapPath; }

    // The daemon's processes: --workers when given, else the profile's "Mail"/"Workers"
    // (1 when missing or not a number from 1 to kMaxWorkers).
    static int WorkerCount(const CCommandLine& cmd);

    CKelvraDoc& GetDocument() { return *m_pDoc; }
    CProfile* GetProfile() { return m_pProfile.get(); }

    // Arms the start-up delay: after kStartDelayMs the reactor's one-shot runs
    // StartServers(pTraceList, pWnd) and then fnStarted with its result. Once only;
    // a second call while one is pending replaces it.
    void ScheduleStart(CTraceList* pTraceList, CWnd* pWnd,
                       std::function<void(const CServerStartResult&)> fnStarted = {});
    bool IsStartPending() const { return m_nStartTimer != 0; }
    bool IsRunning() const { return m_bRunning; }

    // Cancels a pending start and stops the servers (every session closed without
    // farewell, uncommitted POP3 deletions dropped). Safe to call more than once.
    void Shutdown();

private:
    std::unique_ptr<CProfile> m_pProfile;
    std::unique_ptr<CKelvraDoc> m_pDoc;
    // What the store and the servers are given: the active document and the mail root.
    CDocumentStoreContext m_storeContext;
    CProfileSerialSeries m_serialSeries;       // the profile's [SerialNo], for the store
    std::string m_strMapPath;
    unsigned m_nStartTimer = 0;
    bool m_bRunning = false;
};

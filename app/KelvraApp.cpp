// app/KelvraApp.cpp
//
// CKelvraApp: the start-up both shells share. Owns the profile and the user directory
// document, installs them for the core (SetAppProfile, SetActiveDocument), opens the
// command line's .map file by merging it as File Open does, applies the start-up rule
// for the mail root, and starts the servers on the reactor's one-shot 1.5 s later.
// Errors: the mail root message goes to the operator here; the .map and profile
// failures are handed back for the shell to act on (the daemon ends, the window goes
// on with an empty directory).

#include "app/KelvraApp.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <sys/stat.h>
#include <sys/types.h>

#include "admin/KelvraDoc.h"
#include "platform/OperatorMessage.h"
#include "platform/Profile.h"
#include "platform/Reactor.h"

// Turns the arguments into a CCommandLine, then brings the program up in stages. The constructor
// installs the document, store context and serial series; InitInstance adds the profile, the user
// directory and the mail root; ScheduleStart arms a timer whose callback starts the servers.
// m_nStartTimer and m_bRunning record how far the start has got, and Shutdown undoes what they
// show. The destructor calls Shutdown before it withdraws the installed pointers.
static const char kCreateError[] = " create error!";

// A worker count from 1 to kMaxWorkers written as a plain decimal; 0 otherwise.
static int ParseWorkers(const std::string& strValue)
{
    // The length and digit tests come first so that std::stoi can neither throw nor overflow.
    // "064" gives 64, "0064" is refused for its length, and "65" converts but falls outside the
    // range.
    if (strValue.empty() || strValue.size() > 3 || strValue.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    const int n = std::stoi(strValue);
    return n >= 1 && n <= CKelvraApp::kMaxWorkers ? n : 0;
}

// Reads the arguments from left to right. An option's separate value is taken by advancing i, so
// it is never looked at as an option itself: "--user --help" makes "--help" the name. A repeated
// option overwrites the earlier value, and on an error cmd keeps whatever was set before it.
bool ParseCommandLine(const std::vector<std::string>& args, CCommandLine& cmd,
                      std::string& strError)
{
    const std::string strWorkersError = "--workers needs a number from 1 to " + std::to_string(CKelvraApp::kMaxWorkers);
    bool bOptionsDone = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& strArg = args[i];
        // After "--" the option branches are all skipped, so a map file whose name begins with a
        // dash can still be given.
        if (!bOptionsDone && strArg == "--") {
            bOptionsDone = true;
        } else if (!bOptionsDone && (strArg == "--help" || strArg == "-h")) {
            cmd.m_bHelp = true;
        } else if (!bOptionsDone && strArg == "--version") {
            cmd.m_bVersion = true;
        } else if (!bOptionsDone && strArg == "--profile") {
            if (i + 1 >= args.size() || args[i + 1].empty()) {
                strError = "--profile needs a FILE";
                return false;
            }
            cmd.m_strProfile = args[++i];
        } else if (!bOptionsDone && strArg.rfind("--profile=", 0) == 0) {
            // Ten is the length of "--profile=", so "--profile=a.ini" leaves "a.ini". "--workers="
            // is just as long, while "--user=" takes seven.
            cmd.m_strProfile = strArg.substr(10);
            if (cmd.m_strProfile.empty()) {
                strError = "--profile needs a FILE";
                return false;
            }
        } else if (!bOptionsDone && (strArg == "--workers" || strArg.rfind("--workers=", 0) == 0)) {
            std::string strValue;
            if (strArg == "--workers")
                strValue = i + 1 < args.size() ? args[++i] : std::string();
            else
                strValue = strArg.substr(10);
            // A missing value has become an empty string, for which ParseWorkers gives 0 as for a
            // malformed number, so one test covers both.
            cmd.m_nWorkers = ParseWorkers(strValue);
            if (cmd.m_nWorkers == 0) {
                strError = strWorkersError;
                return false;
            }
        } else if (!bOptionsDone && (strArg == "--user" || strArg.rfind("--user=", 0) == 0)) {
            if (strArg == "--user")
                cmd.m_strUser = i + 1 < args.size() ? args[++i] : std::string();
            else
                cmd.m_strUser = strArg.substr(7);
            if (cmd.m_strUser.empty()) {
                strError = "--user needs a NAME";
                return false;
            }
        } else if (!bOptionsDone && strArg.size() > 1 && strArg[0] == '-') {
            // A lone "-" is too short for this branch and is taken as a map file name instead.
            strError = "unknown option " + strArg;
            return false;
        } else if (cmd.m_strMapFile.empty() && !strArg.empty()) {
            cmd.m_strMapFile = strArg;
        } else {
            strError = "only one .map file may be named";
            return false;
        }
    }
    return true;
}

std::string UsageText(const std::string& strProgram)
{
    return "Usage: " + strProgram + " [--profile FILE] [--workers N] [--user NAME] [FILE.map]\n"
           "       " + strProgram + " --help | --version\n"
           "Runs the mail server (SMTP and POP3) without a window.\n"
           "  --profile FILE  the profile to use (default "
           "${XDG_CONFIG_HOME:-$HOME/.config}/kelvra.ini)\n"
           "  --workers N     N server processes sharing the ports (default: the profile's\n"
           "                  Workers in [Mail], else 1)\n"
           "  --user NAME     started as root: bind the ports, then serve as NAME (default:\n"
           "                  the profile's User in [Mail]; User=root to serve as root)\n"
           "  FILE.map        the user directory to serve; read again when it changes,\n"
           "                  and on SIGHUP\n"
           "Trace lines go to standard output, operator messages to standard error.\n";
}

int CKelvraApp::WorkerCount(const CCommandLine& cmd)
{
    if (cmd.m_nWorkers > 0)
        return cmd.m_nWorkers;
    // An unusable profile value such as "0" or "65" falls back to one process, whereas the same
    // value on the command line is an error.
    const int n = ParseWorkers(GetProfileString("Mail", "Workers", "1"));
    return n > 0 ? n : 1;
}

CKelvraApp::CKelvraApp() : m_pDoc(std::make_unique<CKelvraDoc>())
{
    // The installed pointers refer to this object's own members, so the destructor has to withdraw
    // them.
    SetActiveDocument(m_pDoc.get());
    CStoreContext::Install(&m_storeContext.Get());
    CSerialSeries::Install(&m_serialSeries);
}

CKelvraApp::~CKelvraApp()
{
    // The servers stop while the document, store context and profile are still installed. Each
    // pointer is then cleared only if it is still this object's, so a replacement installed
    // meanwhile stays in place.
    Shutdown();
    if (GetActiveDocument() == m_pDoc.get())
        SetActiveDocument(nullptr);
    if (CStoreContext::Installed() == &m_storeContext.Get())
        CStoreContext::Install(nullptr);
    if (CSerialSeries::Installed() == &m_serialSeries)
        CSerialSeries::Install(nullptr);
    if (m_pProfile && GetAppProfile() == m_pProfile.get())
        SetAppProfile(nullptr);
}

bool CKelvraApp::InitInstance(const CCommandLine& cmd, std::string& strMessage)
{
    if (!InitProfile(cmd.m_strProfile, strMessage))
        return false;
    bool bOpened = true;
    if (cmd.m_strMapFile.empty())
        m_pDoc->OnNewDocument();
    else
        bOpened = OpenMapFile(cmd.m_strMapFile, strMessage);
    // Runs even when the map file could not be opened, since the window goes on with an empty
    // directory. It needs the profile installed above, which it reads and may write.
    EnsureMailRoot();
    return bOpened;
}

bool CKelvraApp::InitProfile(const std::string& strPath, std::string& strMessage)
{
    const std::string strFile = strPath.empty() ? DefaultProfilePath() : strPath;
    const std::filesystem::path dir = std::filesystem::path(strFile).parent_path();
    // A bare file name such as "kelvra.ini" has an empty parent path, so there is no directory to
    // make.
    if (!dir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec || !std::filesystem::is_directory(dir, ec)) {
            strMessage = dir.string() + kCreateError;
            return false;
        }
    }
    m_pProfile = std::make_unique<CProfile>(strFile);
    SetAppProfile(m_pProfile.get());
    return true;
}

void CKelvraApp::EnsureMailRoot(const std::string& strDefaultRoot)
{
    if (!GetProfileString("Mail", "Path").empty())
        return;                          // a configured root is neither tested nor made
    // Once this entry is stored, later starts return at the test above, so the mkdir is not
    // repeated even if it fails now.
    WriteProfileString("Mail", "Path", strDefaultRoot);
    if (::mkdir(strDefaultRoot.c_str(), 0700) != 0)
        AfxMessageBox(strDefaultRoot + kCreateError);
}

bool CKelvraApp::OpenMapFile(const std::string& strPath, std::string& strMessage)
{
    // Remembered before the open is tried, so ReopenMapFile can try again a file that failed the
    // first time.
    m_strMapPath = strPath;
    return m_pDoc->OnOpenDocument(strPath, strMessage);
}

bool CKelvraApp::ReopenMapFile(std::string& strMessage)
{
    if (m_strMapPath.empty())
        return true;
    return m_pDoc->OnOpenDocument(m_strMapPath, strMessage);
}

void CKelvraApp::ScheduleStart(CTraceList* pTraceList, CWnd* pWnd,
                               std::function<void(const CServerStartResult&)> fnStarted)
{
    if (m_nStartTimer != 0)
        CReactor::Get().CancelOneShot(m_nStartTimer);
    // The callback keeps this, pTraceList and pWnd as plain pointers. They must stay valid until
    // it has run or Shutdown has cancelled it.
    m_nStartTimer = CReactor::Get().SetOneShot(kStartDelayMs, [this, pTraceList, pWnd, fnStarted]() {
        // The one-shot is spent once it fires, so its handle is dropped first and nothing later
        // tries to cancel it.
        m_nStartTimer = 0;
        const CServerStartResult result = StartServers(pTraceList, pWnd);
        // Set without looking at the result, so Shutdown calls StopServers after any start
        // attempt. It is set before fnStarted, so a Shutdown made from there also stops the
        // servers.
        m_bRunning = true;
        if (fnStarted)
            fnStarted(result);
    });
}

void CKelvraApp::Shutdown()
{
    // Each mark is reset as its stage is undone, so a second call, such as the destructor's after
    // the shell's own, finds nothing left to do.
    if (m_nStartTimer != 0) {
        CReactor::Get().CancelOneShot(m_nStartTimer);
        m_nStartTimer = 0;
    }
    if (m_bRunning) {
        StopServers();
        m_bRunning = false;
    }
}

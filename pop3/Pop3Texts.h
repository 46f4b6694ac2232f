// pop3/Pop3Texts.h
//
// Every wire and trace text of the POP3 session, in one place (both of its source
// files use them).
#pragma once

namespace pop3 {

// Each word fills four characters plus a space, TOP being padded with a second one, so words start
// at multiples of five: LIST at 20, and 20 / 5 = 4. A new word must keep that width or the later
// positions shift.
inline constexpr char kCommands[] = "USER PASS STAT TOP  LIST RETR DELE QUIT RSET";
// Holds no CR LF, so whoever sends it must add the line end. Clients read the leading +OK as
// success and -ERR as failure.
inline constexpr char kGreeting[] = "+OK vorp Windows POP3 Ver1.0, Apr,15,1995";
inline constexpr char kStartLine[] = "+I VORP Windows POP3 Ver1.0 Start !";
inline constexpr char kTimeOut[] = "+I(TimeOut)kill POP3 socket connect!";
inline constexpr char kTooManyConnections[] = "-ERR too many connections from your address";
inline constexpr char kTooManyTrace[] = "-E POP3 connection refused, too many from ";
inline constexpr char kLogonRefused[] = "-ERR can't logon at this time,QUIT first.";
inline constexpr char kLogonError[] = "-ERR logon error,try again!";
inline constexpr char kLogonOk[] = "+OK use command STAT to check mail!";
// A prefix: the trailing space separates it from the user name that follows.
inline constexpr char kLogonFailed[] = "-E logon failed for user ";
inline constexpr char kLogonFailedFrom[] = " from ";
inline constexpr char kTooManyFailures[] = "+I (POP3) too many failed log-ons, connection closed";
// Starts with a colon because it continues a line already begun.
inline constexpr char kStoredUnusable[] = ": its stored password hash is unreadable or over the cost bound";
inline constexpr char kNotNowStat[] = "-ERR this command can't exec this time";
// Differs from kNotNowStat only in the final period, so merging the two would change the bytes a
// client receives.
inline constexpr char kNotNow[] = "-ERR this command can't exec this time.";
inline constexpr char kReadError[] = "-ERR mail read error";
inline constexpr char kFileErrorTrace[] = "-E POP3 mail file error, connection closed: ";
inline constexpr char kMessageFileError[] = "-E POP3 mail file cannot be read: ";
inline constexpr char kRetrUsage[] = "-ERR RETR <#msg> ,invalid command parameter!";
inline constexpr char kDeleUsage[] = "-ERR DELE <#msg> ,invalid command parameter!";
inline constexpr char kTopUsage[] = "-ERR TOP <#msg> <#line> ,invalid command parameter!";
inline constexpr char kUidlWord[] = "UIDL";
inline constexpr char kTlsRequired[] = "-ERR TLS is required to log on here: use STLS or the POP3S port";
inline constexpr char kSignOff[] = "+OK vorp POP3 server signing off!";
inline constexpr char kNotRemoved[] = "-ERR some deleted messages not removed";
inline constexpr char kNotRemovedTrace[] = "-E POP3 QUIT: deletions not saved: ";
inline constexpr char kLogout[] = "+OK logout !";
inline constexpr char kUserLogout[] = "+I (POP3) User Logout!";
// The first CR LF closes the last text line so that the dot stands alone; after text already
// ending in CR LF it adds an empty line.
inline constexpr char kEndOfMessage[] = "\r\n.\r\n";
// The standard mode's own replies.
inline constexpr char kStdUnknown[] = "-ERR unknown command";
inline constexpr char kStdLineTooLong[] = "-ERR command line too long";
// Opens a multi-line reply, which a client reads until a line holding only a dot.
inline constexpr char kStdCapa[] = "+OK Capability list follows";
// Must go out in plain text, since the TLS handshake starts right after its line end.
inline constexpr char kStdTlsReady[] = "+OK Begin TLS negotiation";
inline constexpr char kStdNoTls[] = "-ERR STLS not available";
inline constexpr char kStdOk[] = "+OK";
inline constexpr char kUidlListing[] = "+OK unique-id listing follows";

}  // namespace pop3

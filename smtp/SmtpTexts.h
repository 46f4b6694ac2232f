// smtp/SmtpTexts.h
//
// Every wire and trace text of the SMTP session, in one place (its source files share
// them). The strict texts serve the standard mode too wherever they fit.
#pragma once

namespace smtp {

inline constexpr char kCommands[] = "HELO MAIL RCPT DATA QUIT RSET";
inline constexpr char kGreeting[] = "220 vorp Windows SMTP Ver1.0, Apr,11,1995";
inline constexpr char kStartLine[] = "+I VORP Windows SMTP ver1.0 Start!";
inline constexpr char kTimeOut[] = "+I(TimeOut)kill SMTP socket connect!";
inline constexpr char kTooManyConnections[] = "421 too many connections from your address";
inline constexpr char kTooManyTrace[] = "-E SMTP connection refused, too many from ";
inline constexpr char kDataReply[] = "354 Enter mail,end with '.' on a line by itself";
inline constexpr char kAccepted[] = "250 Mail accepted!";
inline constexpr char kResourceLock[] = "451 SMTP resource lock,please try later";
inline constexpr char kNoRecipients[] = "554 no valid recipients";
inline constexpr char kResourceLockTrace[] = "-E SMTP resource(.mbx) lock!";
// Sent at MAIL when a SIZE value exceeds the limit, before any text comes, or at the end line once
// the text has outgrown it.
inline constexpr char kTooBig[] = "552 message size exceeds fixed maximum message size";
inline constexpr char kTooBigTrace[] = "-E mail text over the size limit discarded, bytes: ";
// Refuses only this recipient: those already kept stay, and DATA can still follow.
inline constexpr char kTooManyRecipients[] = "452 too many recipients";
inline constexpr char kResetState[] = "250 Reset State";
inline constexpr char kMailPrefix[] = "MAIL FROM:<";
inline constexpr char kRcptPrefix[] = "RCPT TO:<";
// The standard mode matches ".\r\n" line by line instead, so a "." line straight after DATA ends
// an empty text.
inline constexpr char kEndOfText[] = "\r\n.\r\n";
// The standard mode's own replies.
inline constexpr char kStdWords[] = "HELO EHLO MAIL RCPT DATA RSET NOOP QUIT VRFY HELP STARTTLS";
// Ends in a blank because OnStandardHelp appends kStdWords.
inline constexpr char kStdHelp[] = "214 Commands: ";
inline constexpr char kStdOk[] = "250 OK";
inline constexpr char kStdVrfy[] = "252 Cannot VRFY user, but will accept message and attempt delivery";
inline constexpr char kStdUnknown[] = "500 Command unrecognized";
inline constexpr char kStdLineTooLong[] = "500 Command line too long";
// Held back until the end line, since a reply amid the text would be out of step. A line of 998
// octets plus CR LF passes, 999 does not; kTooBig wins if both apply.
inline constexpr char kStdTextTooLong[] = "500 Text line too long, message not accepted";
inline constexpr char kStdMailSyntax[] = "501 Syntax: MAIL FROM:<address>";
// Also answers "RCPT TO:<>", whereas MAIL accepts an empty address.
inline constexpr char kStdRcptSyntax[] = "501 Syntax: RCPT TO:<address>";
inline constexpr char kStdSenderGiven[] = "503 Sender already given";
// Answers DATA without a sender too.
inline constexpr char kStdNeedMail[] = "503 Need MAIL before RCPT";
inline constexpr char kStdNeedRcpt[] = "503 Need RCPT before DATA";
// For MAIL, anything but a numeric SIZE or BODY=7BIT/8BITMIME; for RCPT, any parameter.
inline constexpr char kStdBadParameter[] = "555 Unsupported parameter";
// Must leave in clear text, before BeginTls.
inline constexpr char kStdTlsReady[] = "220 Ready to start TLS";
inline constexpr char kStdNoTls[] = "502 Command not implemented";
inline constexpr char kStdTlsActive[] = "503 TLS already active";

}  // namespace smtp

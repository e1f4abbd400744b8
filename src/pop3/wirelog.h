#pragma once

#include <QByteArray>

// What the program shows of the POP3 conversation, in a window, on a terminal or in the log
// (quellmail.pop3.wire, at debug level).
namespace WireLog {

// A command line as it may be shown: the password of PASS, the digest of APOP and an AUTH
// command's initial response become "****"; a SASL response line (saslResponse true: it holds the
// password or the token, only encoded) is "****" whole. Every other command is shown as sent.
QByteArray shownCommand(const QByteArray &line, bool saslResponse = false);

// A reply to a command that carried a secret (line as sent, shown as shownCommand gave it),
// made safe to show: some servers repeat the command they refuse, so wherever the reply holds
// the hidden part of the line, "****" stands instead. Other replies come back as they are.
QByteArray withoutSecret(const QByteArray &reply, const QByteArray &line, const QByteArray &shown);

// One line into quellmail.pop3.wire: "> " and a shown command, or "< " and a status line
// received (made plain: a hostile server's escape sequences do not reach a terminal).
void write(bool outgoing, const QByteArray &line);

} // namespace WireLog

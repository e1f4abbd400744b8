#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

class DovecotFixture;

// The demo mailbox a newcomer cleans on the first look: a realistic mix of spam and wanted mail
// and a few large messages, all generated here (the same every time), with the spammer list
// that goes with it.
namespace DemoMailbox {

inline const QString kUser = QStringLiteral("demo");
inline const QString kPassword = QStringLiteral("demo");
inline const QString kAccountName = QStringLiteral("Demo mailbox");

struct Message
{
    QByteArray raw;
    bool spam = false;    // caught by spammerList()
    bool trusted = false; // from a blocked domain, but let through by an exemption entry
    bool large = false;   // 300 KB or more
};

// Every message in mailbox order.
QList<Message> messages();
// The entries of the demo "Spamers.txt": blocked domains and addresses, and one trusted address
// in a blocked domain, marked with "*".
QList<QByteArray> spammerList();
// The file's text: one entry per line, CR LF, in the list's display order (case-blind ascending).
QByteArray spammerFile();

// Adds the demo user and its messages to the (not yet started or running) server.
bool fill(DovecotFixture *server);

// Stores the demo account for the server (host "127.0.0.1:port", the server's certificate
// trusted for that host), makes it the default account, sets WorkDir to workDir and writes the
// demo "Spamers.txt" there. Writes through the program's own settings code into the store of
// the current XDG_CONFIG_HOME. On failure returns false with the reason.
bool storeAccount(const DovecotFixture &server, const QString &workDir, QString *error);

} // namespace DemoMailbox

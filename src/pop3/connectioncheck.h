#pragma once

#include "pop3/pop3types.h"

#include <QByteArray>
#include <QList>
#include <QString>

// "Test connection" and `quellmail-cli check`: one pass over everything between the Host text
// and a mailbox, step by step, each with what was found and, when it failed or is risky, a
// hint in the program's words. Nothing is deleted; the session ends with QUIT.
//
// Steps, in order (a failed step ends the check, except the informational ones):
//   host syntax, name lookup (addresses), TCP connect (time), TLS (protocol, cipher, subject,
//   issuer, expiry, SHA-256, verification), greeting, CAPA, SASL mechanisms, login (when a
//   password or token is given), message count.
// Hints: a plain host on port 995 ("use pop3s://"); a certificate not trusted (its SHA-256 and
// how to trust it); a plain connection without STLS (the password would go in clear); a
// refused login at a known provider (its hint).
class ConnectionCheck
{
public:
    struct Input
    {
        QString host; // the Host text
        QString user;
        QByteArray password;    // or
        QByteArray accessToken; // a bearer token (SASL XOAUTH2 / OAUTHBEARER)
        QByteArray mechanism;   // for the token; empty: XOAUTH2
        TlsTrust trust;
        QString loginHint; // the provider's words for a refused login, if known
        int timeoutMs = 15000;
    };
    struct Step
    {
        QString name;   // "Name lookup", "TCP connect", "TLS", ...
        bool ok = true; // false: the step failed (the check ended there unless it says more)
        QStringList details;
        QString hint;
    };

    static QList<Step> run(const Input &input);
    // The steps as text lines for a terminal or a window: "name: detail", "  hint: ...".
    static QString format(const QList<Step> &steps);
    // Whether every step passed.
    static bool passed(const QList<Step> &steps);
    // Whether the check reached the host over TLS after STLS: the caller remembers it
    // (TlsTrust::spokeTlsBefore), as for any other session.
    static bool upgradedWithStls(const QList<Step> &steps);
};

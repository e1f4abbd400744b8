#pragma once

#include "cleanrun.h"
#include "sessionui.h"

#include <QString>

#include <functional>

class Pop3Client;

// The opening every session over a Pop3Client shares: "Wait a moment, please...", connect, the
// certificate question and one more connect with the certificate the user accepted, login,
// and the count ("You have N new msg(s) of T"). Failures are told through the SessionUi and
// leave the connection closed without QUIT. A failed client operation throws Pop3Error, as the
// client does.
class SessionOpening
{
public:
    enum class Outcome
    {
        LoggedIn,
        ConnectFailed,
        NoTls, // connected without TLS while the account requires it: nothing was sent
        LoginRefused,
    };

    struct Steps
    {
        // "Wait a moment, please...", the count's text, and the tooltip "Quell Mail (Not
        // connected)" after a failure; off for a front end without a status line.
        bool statusTexts = true;
        // With statusTexts: the status line cleared after a failure (the clean by sender);
        // otherwise it keeps what the front end showed for the failure.
        bool clearStatusOnFailure = true;
        // Refuse, before login, a connection without TLS when the account requires TLS
        // (NoTls; the client is closed). Off: the client refuses at login by throwing.
        bool refuseWithoutTls = false;
        // STAT then LAST after login.
        bool count = true;
        // Called once the server accepted the login, before the count: commands sent here share
        // the count's round trip.
        std::function<void()> beforeCount;
        // Called once the server accepted the login and, with count, after STAT and LAST (also
        // when they fail), so the capabilities after login are in (LOGIN-DELAY).
        std::function<void()> loggedIn;
    };

    SessionOpening(Pop3Client &client, SessionUi &ui);

    Outcome open(const CleanAccount &account, const Steps &steps);

    // After LoggedIn with Steps::count: the new messages (STAT count minus LAST), and the
    // count itself (the client's MsgCount).
    int newCount() const { return m_newCount; }
    // The trust the session connected with: the account's, with the certificate the user
    // accepted pinned.
    const TlsTrust &trust() const { return m_trust; }

private:
    bool retryWithTrustedCertificate(const QString &host);
    void notConnected(const Steps &steps);

    Pop3Client &m_client;
    SessionUi &m_ui;
    TlsTrust m_trust;
    int m_newCount = 0;
};

#pragma once

#include "cleanrun.h"
#include "sessionui.h"

#include "pop3/pop3session.h"

#include <QString>

#include <exception>
#include <functional>

// The opening every session over a Pop3Session shares: "Wait a moment, please...", connect, the
// certificate question and one more connect with the certificate the user accepted, login,
// and the count ("You have N new msg(s) of T"). Failures are told through the SessionUi and
// leave the connection closed without QUIT. A failed session operation throws Pop3Error, as the
// session does.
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

    SessionOpening(Pop3Session &session, SessionUi &ui);

    // Starts the opening; done gets the outcome, failed what a session operation threw (the
    // connection then closed without QUIT). The opening object outlives the call's end.
    void open(const CleanAccount &account, const Steps &steps, std::function<void(Outcome)> done,
              Pop3Session::Failure failed);

    // After LoggedIn with Steps::count: the new messages (STAT count minus LAST), and the
    // count itself (the session's messageCount()).
    int newCount() const { return m_newCount; }
    // The trust the session connected with: the account's, with the certificate the user
    // accepted pinned.
    const TlsTrust &trust() const { return m_trust; }

private:
    void connected();
    void loggedIn(bool accepted);
    // What a login refused with an RFC 2449 "not now" code tells the user.
    QString notNowText(const QByteArray &code);
    void count();
    // The caller's step before the count; what it threw, if anything.
    std::exception_ptr runBeforeCount();
    void counted();
    bool capabilitiesChanged(const std::exception_ptr &e);
    bool retryWithTrustedCertificate();
    void notConnected(const Steps &steps);

    Pop3Session &m_client;
    SessionUi &m_ui;
    TlsTrust m_trust;
    int m_newCount = 0;
    // The login and the count of this attempt: a continuation of an earlier one (after a
    // failure was told) does nothing. m_early: the count went out behind the login.
    int m_attempt = 0;
    bool m_early = false;
    bool m_loginAnswered = false;
    bool m_counted = false;
    CleanAccount m_account;
    Steps m_steps;
    std::function<void(Outcome)> m_done;
    Pop3Session::Failure m_failed;
};

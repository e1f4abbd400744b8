#pragma once

#include <QString>

struct Pop3Error;

// What opening a session needs from its front end: the status texts, the certificate question
// and how a failure is told. CleanUi is one; the clean by size and the CLI bring their own.
class SessionUi
{
public:
    virtual ~SessionUi() = default;

    virtual void setStatus(const QString &text) = 0;  // status panel 0
    virtual void setTooltip(const QString &text) = 0; // tray tooltip (cut to 62 by the tray)
    // A certificate failed verification: may the user trust this one certificate for this
    // host? The front end remembers a yes. Default: never.
    virtual bool trustCertificate(const QString & /*hostKey*/, const Pop3Error & /*error*/)
    {
        return false;
    }
    // The session could not connect, or its login was refused. text is the program's words;
    // cause is the client's last error (the server's text kept apart, the certificate).
    virtual void connectFailed(const QString &text, const Pop3Error &cause) = 0;
    virtual void loginRefused(const QString &text, const Pop3Error &cause) = 0;
    // The server at hostKey spoke TLS after STLS: the front end remembers it, so that a later
    // plain session without STLS is refused (TlsTrust::spokeTlsBefore).
    virtual void tlsSpoken(const QString & /*hostKey*/) {}
    // The server said "not now" to the login (RFC 2449 response codes: LOGIN-DELAY, SYS/TEMP,
    // IN-USE): no wrong password, a time to wait. text says how long, or to try again later.
    // Default: told like a failed connection.
    virtual void loginNotNow(const QString &text, const Pop3Error &cause)
    {
        connectFailed(text, cause);
    }
};

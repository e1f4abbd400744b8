#pragma once

#include <QByteArray>
#include <QMetaType>
#include <QString>
#include <QUrl>

// Where one OAuth2 provider signs people in (RFC 6749), and who the program is there.
struct OAuthEndpoints
{
    QUrl authorizeUrl; // authorization code with PKCE (RFC 7636), in the browser
    QUrl tokenUrl;     // code exchange, refresh, device polling
    QUrl deviceUrl;    // RFC 8628 device authorization; empty when the provider has none
    QString scope;     // blank-separated
    QString clientId;
    // Google's desktop clients come with a secret that Google treats as not confidential; empty
    // for everyone else.
    QString clientSecret;

    // Why these endpoints cannot be used (no client id, an address that is not https), or empty.
    // Plain http is accepted for loopback addresses only (a test server on this machine).
    QString problem() const;
};

// A token answer. Tokens are secrets: never logged, never in an error text, never shown.
struct OAuthTokens
{
    QByteArray accessToken;
    QByteArray refreshToken; // empty when the answer brought none (a refresh keeps the old one)
    qint64 expiresAt = 0;    // seconds since the epoch; 0 when the answer named no lifetime
};

// A failed sign-in or refresh. The message is the program's own; serverText is the provider's
// error code and description, untrusted, made safe by DisplayText: plain text only.
struct OAuthError
{
    enum class Code
    {
        None,
        Setup,       // no client id, a bad endpoint
        Network,     // no connection, TLS failure, an HTTP error without an OAuth2 answer
        Timeout,     // no complete answer within the time limit: try again later
        TryLater,    // the provider is failing or busy (HTTP 5xx, 429, temporarily_unavailable)
        BadReply,    // an answer that is not the JSON it should be, or too large
        SignInAgain, // the refresh token was refused (revoked, expired): a new sign-in is needed
        Denied,      // the user said no, or the provider refused the request
        Expired,     // the device code ran out before the user signed in
        BadRedirect, // the browser came back without our state, or without a code
        Cancelled,
        Store, // the refresh token could not be kept or read back
    };
    Code code = Code::None;
    QString message;
    QString serverText;

    bool isError() const { return code != Code::None; }
    // message, and the provider's words after it when there are any.
    QString text() const;
};

Q_DECLARE_METATYPE(OAuthTokens)
Q_DECLARE_METATYPE(OAuthError)

#pragma once

#include "oauth/oauthtypes.h"

#include <QByteArray>
#include <QString>

// Before each session of an account that signs in with OAuth2: a fresh access token from the
// stored refresh token (access tokens live an hour; one is never kept between sessions). A new
// refresh token in the answer replaces the stored one. A refused refresh gives
// OAuthError::Code::SignInAgain with the account named in the message.
struct SessionToken
{
    QByteArray accessToken;
    QByteArray mechanism; // XOAUTH2 or OAUTHBEARER
};

bool prepareTokenSession(const QString &accountName, const QString &keyText, SessionToken *out,
                         OAuthError *error, int timeoutMs = 30000);

/*
 * Exchanges an account's stored refresh token for an access token and pairs it with the mechanism
 * name for one session. The stored token is loaded first, then sent through refreshTokens, and a
 * replacement is saved before *out is filled. Failures return false with *error set; a StoreError
 * thrown along the way is caught here and becomes Code::Store.
 */
#include "oauth/tokensession.h"

#include "oauth/accountsignin.h"
#include "oauth/tokenrequest.h"
#include "oauth/tokenstore.h"
#include "settings/store.h"
#include "text/displaytext.h"

bool prepareTokenSession(const QString &accountName, const QString &keyText, SessionToken *out,
                         OAuthError *error, int timeoutMs)
{
    *error = {};
    *out = {};
    const QString shown = DisplayText::sanitized(accountName, 100);
    try {
        const AccountSignIn signIn = AccountSignIns::load(accountName);
        const QByteArray refresh = TokenStore::load(accountName, keyText, error);
        if (error->isError())
            return false;
        if (refresh.isEmpty()) {
            error->code = OAuthError::Code::SignInAgain;
            error->message =
                QStringLiteral("The account \"%1\" has not been signed in yet: sign in.")
                    .arg(shown);
            return false;
        }
        const OAuthTokens tokens =
            refreshTokens(AccountSignIns::endpoints(signIn), refresh, error, timeoutMs);
        // refreshTokens is not given the account's name, so a refusal gets its message replaced
        // here; other errors keep their own text.
        if (error->isError()) {
            if (error->code == OAuthError::Code::SignInAgain)
                error->message = QStringLiteral("The sign-in of the account \"%1\" is no longer "
                                                "valid (revoked or expired): sign in again.")
                                     .arg(shown);
            return false;
        }
        // An answer may leave out the refresh token, and the stored one then stays in use.
        if (!tokens.refreshToken.isEmpty() && tokens.refreshToken != refresh)
            TokenStore::save(accountName, tokens.refreshToken, keyText);
        out->accessToken = tokens.accessToken;
        out->mechanism = AccountSignIns::mechanism(signIn);
        return true;
    } catch (const StoreError &e) {
        error->code = OAuthError::Code::Store;
        error->message = e.message;
        return false;
    }
}

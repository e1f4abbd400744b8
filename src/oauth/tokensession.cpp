#include "oauth/tokensession.h"

#include "oauth/accountsignin.h"
#include "oauth/tokenrequest.h"
#include "oauth/tokenstore.h"
#include "settings/accounts.h"
#include "settings/store.h"
#include "text/displaytext.h"

#include <QHash>

namespace {

QHash<QString, TokenRefresh *> &flights()
{
    static QHash<QString, TokenRefresh *> running;
    return running;
}

} // namespace

TokenRefresh::TokenRefresh(const QString &accountName, const QString &keyText, QObject *parent)
    : QObject(parent), m_account(accountName), m_keyText(keyText)
{
}

TokenRefresh::~TokenRefresh() = default;

TokenRefresh *TokenRefresh::registry()
{
    static TokenRefresh *hub = new TokenRefresh(QString(), QString()); // lives to the end
    return hub;
}

bool TokenRefresh::inFlight(const QString &accountName)
{
    return flights().contains(accountName);
}

int TokenRefresh::inFlightCount()
{
    return int(flights().size());
}

void TokenRefresh::join(const QString &accountName, const QString &keyText, QObject *context,
                        const Done &done, int timeoutMs)
{
    TokenRefresh *refresh = flights().value(accountName);
    if (!refresh) {
        refresh = new TokenRefresh(accountName, keyText, registry());
        refresh->setTimeout(timeoutMs);
        flights().insert(accountName, refresh);
        // First of all: a caller's continuation already sees the refresh ended.
        connect(refresh, &TokenRefresh::finished, registry(), [refresh, accountName] {
            flights().remove(accountName);
            refresh->deleteLater();
            QMetaObject::invokeMethod(
                registry(), [] { emit registry()->ended(); }, Qt::QueuedConnection);
        });
        refresh->start();
    }
    connect(refresh, &TokenRefresh::finished, context ? context : registry(),
            [done](const SessionToken &token, const OAuthError &error) { done(token, error); });
}

void TokenRefresh::start()
{
    if (running())
        return;
    m_step = Step::ReadingStore;
    try {
        const AccountSignIn signIn = AccountSignIns::load(m_account);
        m_endpoints = AccountSignIns::endpoints(signIn);
        m_mechanism = AccountSignIns::mechanism(signIn);
    } catch (const StoreError &e) {
        OAuthError error;
        error.code = OAuthError::Code::Store;
        error.message = e.message;
        QMetaObject::invokeMethod(
            this, [this, error] { finish({}, error); }, Qt::QueuedConnection);
        return;
    }
    TokenStore::load(
        m_account, m_keyText, this,
        [this](const QByteArray &refresh, const OAuthError &error) { tokenRead(refresh, error); });
}

void TokenRefresh::tokenRead(const QByteArray &refresh, const OAuthError &error)
{
    if (error.isError()) {
        finish({}, error);
        return;
    }
    if (refresh.isEmpty()) {
        OAuthError none;
        none.code = OAuthError::Code::SignInAgain;
        none.message = QStringLiteral("The account \"%1\" has not been signed in yet: sign in.")
                           .arg(DisplayText::sanitized(m_account, 100));
        finish({}, none);
        return;
    }
    m_step = Step::AskingProvider;
    delete m_request;
    m_request = new TokenRequest(this);
    m_request->setTimeout(m_timeoutMs);
    refreshTokens(m_request, m_endpoints, refresh,
                  [this, refresh](const OAuthTokens &tokens, const OAuthError &e) {
                      answered(refresh, tokens, e);
                  });
}

void TokenRefresh::answered(const QByteArray &sent, const OAuthTokens &tokens,
                            const OAuthError &error)
{
    if (error.isError()) {
        OAuthError shown = error;
        if (shown.code == OAuthError::Code::SignInAgain)
            shown.message = QStringLiteral("The sign-in of the account \"%1\" is no longer "
                                           "valid (revoked or expired): sign in again.")
                                .arg(DisplayText::sanitized(m_account, 100));
        finish({}, shown);
        return;
    }
    SessionToken token;
    token.accessToken = tokens.accessToken;
    token.mechanism = m_mechanism;
    // An account deleted meanwhile (Delete account, Uninstall) is not brought back by its token.
    if (tokens.refreshToken.isEmpty() || tokens.refreshToken == sent ||
        !Accounts::accountExists(m_account)) {
        finish(token, {});
        return;
    }
    m_step = Step::KeepingNewOne;
    TokenStore::save(m_account, tokens.refreshToken, m_keyText, this,
                     [this, token](TokenStore::Place, const OAuthError &e) {
                         if (e.isError())
                             finish({}, e);
                         else
                             finish(token, {});
                     });
}

void TokenRefresh::finish(const SessionToken &token, const OAuthError &error)
{
    m_step = Step::Idle;
    emit finished(token, error);
}

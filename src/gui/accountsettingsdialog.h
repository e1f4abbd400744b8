#pragma once

#include "oauth/oauthtypes.h"
#include "oauth/providers.h"
#include "pop3/connectioncheck.h"

#include <QDialog>

#include <functional>

class BrowserSignIn;
class QComboBox;
class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

// "Account settings": one account's provider, host, user and sign-in method (password, app
// password, OAuth2), "Sign in…" for OAuth2 through the system browser and "Test connection".
// Save stores the account as "Save account data" does (Host, User, Password) plus its sign-in
// values under the account's key, the client id where the provider takes one from the
// settings, and the refresh token of a sign-in made here. Cancel stores nothing; a sign-in made
// here is then forgotten.
class AccountSettingsDialog : public QDialog
{
    Q_OBJECT
public:
    // Cancel, Escape and the close button wait while the password is on its way to the keyring:
    // a password it has taken would otherwise stay beside settings that were not saved.
    void reject() override;
    using Opener = std::function<bool(const QUrl &)>;
    // keyText: the machine key the password and a fallback token are enciphered under. opener:
    // how the authorization address reaches the browser (QDesktopServices::openUrl; a test
    // fetches it itself).
    AccountSettingsDialog(const QString &keyText, Opener opener, QWidget *parent = nullptr);
    ~AccountSettingsDialog() override;

    // Fills the form: the stored account of that name, else the given fields.
    void loadAccount(const QString &name, const QString &host, const QString &user,
                     const QString &password);
    QString accountName() const;
    // "Sign in…" clicked from code: the window's answer to a sign-in that is no longer valid.
    void startSignIn();

signals:
    void accountSaved(const QString &name);
    void signInFinished(bool ok);
    void checkFinished(bool passed);

private:
    void createControls();
    void providerChanged();
    void methodChanged();
    void signIn();
    void testConnection();
    // The check over input once its token, if any, is in; problem: why the login is not tried.
    void startCheck(const ConnectionCheck::Input &input, const QString &hostKey,
                    const QString &problem);
    void save();
    // The account is saved: the dialog says so and closes.
    // The account is in the settings: the new sign-in's token follows, else it is saved.
    void accountWritten(const QString &name, bool token);
    bool m_savingPassword = false;
    void saved(const QString &name);
    SignInMethod method() const;
    const ProviderPreset *preset() const;
    OAuthEndpoints endpoints() const;
    void showProblem(const QString &text);
    void forgetTokens();

    QString m_keyText;
    Opener m_opener;
    QString m_lastPresetHost;
    QString m_signInState;       // the account's sign-in as loaded: "Not signed in." ...
    bool m_signInFailed = false; // the status shows a failed sign-in
    BrowserSignIn *m_signIn = nullptr;
    OAuthTokens m_tokens; // of a sign-in made here, until Save

    QLineEdit *m_nameEdit;
    QComboBox *m_providerBox;
    QLineEdit *m_hostEdit;
    QLineEdit *m_userEdit;
    QComboBox *m_methodBox;
    QLabel *m_passwordLabel;
    QLineEdit *m_passwordEdit;
    QLabel *m_passwordPlace; // where the stored password is kept
    QLabel *m_clientIdLabel;
    QLineEdit *m_clientIdEdit;
    QLabel *m_clientSecretLabel;
    QLineEdit *m_clientSecretEdit;
    QLabel *m_authorizeLabel;
    QLineEdit *m_authorizeEdit;
    QLabel *m_tokenLabel;
    QLineEdit *m_tokenEdit;
    QLabel *m_scopeLabel;
    QLineEdit *m_scopeEdit;
    QLabel *m_deviceLabel;
    QLineEdit *m_deviceEdit;
    QLabel *m_mechanismLabel;
    QComboBox *m_mechanismBox;
    QPushButton *m_signInButton;
    QLabel *m_signInStatus;
    QLineEdit *m_signInAddress; // the address to open by hand, when no browser opened
    QLabel *m_signInHelp;       // what to do with it, and the terminal's way
    QPushButton *m_testButton;
    QPlainTextEdit *m_checkOutput;
    QLabel *m_problem;
    QDialogButtonBox *m_buttons;
};

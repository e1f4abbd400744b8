/*
 * Lets the user edit one mail account, sign in through the browser, test the connection and save.
 * The chosen provider decides which sign-in methods are offered, and provider and method together
 * decide which fields show. Tokens from a sign-in stay in m_tokens until saving stores the refresh
 * token or the dialog ends. Signing in, testing and saving each go on in callbacks, and buttons
 * are switched off meanwhile so that a step is not started twice. Saving runs in a fixed order:
 * the account with its password, then the sign-in settings, then the token, and only then does the
 * dialog close.
 */
#include "gui/accountsettingsdialog.h"

#include "gui/dialogs.h"
#include "oauth/accountsignin.h"
#include "oauth/browsersignin.h"
#include "oauth/tokensession.h"
#include "oauth/tokenstore.h"
#include "pop3/connectioncheck.h"
#include "settings/accounts.h"
#include "settings/certificates.h"
#include "settings/store.h"
#include "text/displaytext.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

const QString kTitle = QStringLiteral("Account settings");

} // namespace

AccountSettingsDialog::AccountSettingsDialog(const QString &keyText, Opener opener, QWidget *parent)
    : QDialog(parent), m_keyText(keyText), m_opener(std::move(opener))
{
    setObjectName(QStringLiteral("AccountSettingsDialog"));
    setWindowTitle(kTitle);
    createControls();
    // Called by hand, because the provider box was filled before its signal was connected; this
    // fills the method box and sets which fields show.
    providerChanged();
}

AccountSettingsDialog::~AccountSettingsDialog()
{
    // Covers a dialog that ends without saving after a sign-in.
    forgetTokens();
}

void AccountSettingsDialog::createControls()
{
    // The object names let a control be found by name from outside the class.
    const auto edit = [this](const char *name) {
        auto *e = new QLineEdit(this);
        e->setObjectName(QString::fromLatin1(name));
        return e;
    };
    m_nameEdit = edit("accountNameEdit");
    m_providerBox = new QComboBox(this);
    m_providerBox->setObjectName(QStringLiteral("providerBox"));
    // The id goes along as the item's data; preset() finds the provider by it, not by the shown
    // name.
    for (const ProviderPreset &p : Providers::presets())
        m_providerBox->addItem(p.name, p.id);
    m_hostEdit = edit("hostEdit");
    m_userEdit = edit("userEdit");
    m_methodBox = new QComboBox(this);
    m_methodBox->setObjectName(QStringLiteral("signInMethodBox"));
    m_passwordEdit = edit("passwordEdit");
    m_passwordEdit->setEchoMode(QLineEdit::Password);
    m_passwordPlace = new QLabel(this);
    m_passwordPlace->setObjectName(QStringLiteral("passwordPlaceLabel"));
    // Plain text here and on the other message labels, so that characters such as < in a message
    // are shown and not read as markup.
    m_passwordPlace->setTextFormat(Qt::PlainText);
    m_passwordPlace->setWordWrap(true);
    m_clientIdEdit = edit("clientIdEdit");
    m_clientSecretEdit = edit("clientSecretEdit");
    m_authorizeEdit = edit("authorizeUrlEdit");
    m_tokenEdit = edit("tokenUrlEdit");
    m_scopeEdit = edit("scopeEdit");
    m_deviceEdit = edit("deviceUrlEdit");
    m_mechanismBox = new QComboBox(this);
    m_mechanismBox->setObjectName(QStringLiteral("mechanismBox"));
    m_mechanismBox->addItem(QStringLiteral("XOAUTH2"), QStringLiteral("XOAUTH2"));
    m_mechanismBox->addItem(QStringLiteral("OAUTHBEARER"), QStringLiteral("OAUTHBEARER"));
    m_signInButton = new QPushButton(QStringLiteral("Sign in…"), this);
    m_signInButton->setObjectName(QStringLiteral("signInButton"));
    m_signInStatus = new QLabel(this);
    m_signInStatus->setObjectName(QStringLiteral("signInStatus"));
    m_signInStatus->setTextFormat(Qt::PlainText);
    m_signInStatus->setWordWrap(true);
    m_signInStatus->setTextInteractionFlags(Qt::TextSelectableByMouse |
                                            Qt::TextSelectableByKeyboard);
    // Shown only when no browser could be opened: the address to open by hand, to copy.
    m_signInAddress = new QLineEdit(this);
    m_signInAddress->setObjectName(QStringLiteral("signInAddress"));
    m_signInAddress->setReadOnly(true);
    // Its form row has no label text, so a screen reader needs the name given here.
    m_signInAddress->setAccessibleName(QStringLiteral("Sign-in address"));
    m_signInAddress->hide();
    m_signInHelp = new QLabel(this);
    m_signInHelp->setObjectName(QStringLiteral("signInHelp"));
    m_signInHelp->setTextFormat(Qt::PlainText);
    m_signInHelp->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_signInHelp->hide();
    m_testButton = new QPushButton(QStringLiteral("Test connection"), this);
    m_testButton->setObjectName(QStringLiteral("testConnectionButton"));
    m_checkOutput = new QPlainTextEdit(this);
    m_checkOutput->setObjectName(QStringLiteral("checkOutput"));
    m_checkOutput->setReadOnly(true);
    m_checkOutput->setMinimumHeight(120);
    m_problem = new QLabel(this);
    m_problem->setObjectName(QStringLiteral("problemLabel"));
    m_problem->setTextFormat(Qt::PlainText);
    m_problem->setWordWrap(true);
    m_buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, this);
    m_buttons->setObjectName(QStringLiteral("buttons"));

    auto *form = new QFormLayout;
    form->addRow(QStringLiteral("Account name"), m_nameEdit);
    form->addRow(QStringLiteral("Provider"), m_providerBox);
    form->addRow(QStringLiteral("Host (POP3 Server)"), m_hostEdit);
    form->addRow(QStringLiteral("User"), m_userEdit);
    form->addRow(QStringLiteral("Sign-in"), m_methodBox);
    // The labels of rows that come and go are kept as members, so that methodChanged() can hide
    // each one together with its field.
    m_passwordLabel = new QLabel(QStringLiteral("Password"), this);
    form->addRow(m_passwordLabel, m_passwordEdit);
    form->addRow(QString(), m_passwordPlace);
    m_clientIdLabel = new QLabel(QStringLiteral("Client id"), this);
    form->addRow(m_clientIdLabel, m_clientIdEdit);
    m_clientSecretLabel = new QLabel(QStringLiteral("Client secret"), this);
    form->addRow(m_clientSecretLabel, m_clientSecretEdit);
    m_authorizeLabel = new QLabel(QStringLiteral("Authorization address"), this);
    form->addRow(m_authorizeLabel, m_authorizeEdit);
    m_tokenLabel = new QLabel(QStringLiteral("Token address"), this);
    form->addRow(m_tokenLabel, m_tokenEdit);
    m_scopeLabel = new QLabel(QStringLiteral("Scope"), this);
    form->addRow(m_scopeLabel, m_scopeEdit);
    m_deviceLabel = new QLabel(QStringLiteral("Device sign-in address"), this);
    form->addRow(m_deviceLabel, m_deviceEdit);
    m_mechanismLabel = new QLabel(QStringLiteral("Mechanism"), this);
    form->addRow(m_mechanismLabel, m_mechanismBox);
    auto *signInRow = new QHBoxLayout;
    signInRow->addWidget(m_signInButton);
    signInRow->addWidget(m_signInStatus, 1);
    form->addRow(QString(), signInRow);
    form->addRow(QString(), m_signInHelp);
    form->addRow(QString(), m_signInAddress);

    auto *layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(m_testButton, 0, Qt::AlignLeft);
    layout->addWidget(m_checkOutput, 1);
    layout->addWidget(m_problem);
    layout->addWidget(m_buttons);

    // Connected only now, so that filling the boxes above does not run the handlers on half-built
    // controls.
    connect(m_providerBox, &QComboBox::currentIndexChanged, this,
            &AccountSettingsDialog::providerChanged);
    connect(m_methodBox, &QComboBox::currentIndexChanged, this,
            &AccountSettingsDialog::methodChanged);
    connect(m_signInButton, &QPushButton::clicked, this, &AccountSettingsDialog::signIn);
    connect(m_testButton, &QPushButton::clicked, this, &AccountSettingsDialog::testConnection);
    connect(m_buttons, &QDialogButtonBox::accepted, this, &AccountSettingsDialog::save);
    // reject() is virtual, so Cancel ends in this class's override and is ignored while a password
    // is being saved.
    connect(m_buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    resize(520, 560);
}

// Null when the chosen id belongs to no preset; callers check for it.
const ProviderPreset *AccountSettingsDialog::preset() const
{
    return Providers::find(m_providerBox->currentData().toString());
}

// An empty box would read as method number 0, which is why providerChanged() looks at the count
// first.
SignInMethod AccountSettingsDialog::method() const
{
    return SignInMethod(m_methodBox->currentData().toInt());
}

// Runs on a pick in the box, from the constructor and from loadAccount(). It settles the host
// first, then refills the method box, then fills in the client, and leaves the showing and hiding
// to methodChanged().
void AccountSettingsDialog::providerChanged()
{
    const ProviderPreset *p = preset();
    if (!p)
        return;
    // The preset's host replaces an empty field or a preset's host; a host the user typed is
    // replaced only when the user says so (asked only of a shown dialog: a load asks nothing).
    const QString typed = m_hostEdit->text();
    // Three cases count as not typed by the user: an empty field, the host the last provider put
    // there, and the host of any known preset.
    bool presetHost = typed.isEmpty() || typed == m_lastPresetHost;
    for (const ProviderPreset &known : Providers::presets())
        presetHost = presetHost || (!known.host.isEmpty() && typed == known.host);
    if (!p->host.isEmpty() && typed != p->host &&
        (presetHost ||
         (isVisible() &&
          Dialogs::confirm(this, QStringLiteral("Replace the host \"%1\" with %2's host \"%3\"?")
                                     .arg(DisplayText::sanitized(typed, 200), p->name, p->host)))))
        m_hostEdit->setText(p->host);
    // Remembered even when the user kept the old host; it is what the next change of provider
    // compares the field with.
    m_lastPresetHost = p->host;
    // A failed sign-in belonged to the provider before: the account's own state shows again.
    if (m_signInFailed) {
        m_signInFailed = false;
        m_signInStatus->setText(m_signInState);
    }
    // The method chosen before is kept if the new provider offers it too, otherwise the provider's
    // first one is taken. On the first run the box is empty and the first method stands in, so
    // each preset needs at least one.
    const SignInMethod before = m_methodBox->count() ? method() : p->methods.first();
    // Blocked, because clearing and refilling would run methodChanged() on a half-filled box; it
    // runs once at the end instead.
    m_methodBox->blockSignals(true);
    m_methodBox->clear();
    for (SignInMethod m : p->methods)
        m_methodBox->addItem(signInMethodName(m), int(m));
    const int keep = m_methodBox->findData(int(before));
    m_methodBox->setCurrentIndex(keep >= 0 ? keep : 0);
    m_methodBox->blockSignals(false);
    // Only a preset that names a client id value has its client filled in. If the store cannot be
    // read, the fields keep what they show.
    if (!p->clientIdValue.isEmpty()) {
        try {
            const OAuthEndpoints e = Providers::endpoints(*p);
            m_clientIdEdit->setText(e.clientId);
            m_clientSecretEdit->setText(e.clientSecret);
        } catch (const StoreError &) {
        }
    }
    methodChanged();
}

// Sets every optional row from the provider and method alone, so it can be run again at any time.
// With "other" and OAuth2 all the address, scope and mechanism rows show; with a preset they stay
// hidden, as endpoints() takes the preset's own values.
void AccountSettingsDialog::methodChanged()
{
    const ProviderPreset *p = preset();
    const bool token = method() == SignInMethod::OAuth2;
    const bool other = p && p->id == QLatin1String("other");
    m_passwordLabel->setVisible(!token);
    m_passwordEdit->setVisible(!token);
    // The text is set by loadAccount(), and an empty label would only leave a gap in the form.
    m_passwordPlace->setVisible(!token && !m_passwordPlace->text().isEmpty());
    m_passwordLabel->setText(method() == SignInMethod::AppPassword ? QStringLiteral("App password")
                                                                   : QStringLiteral("Password"));
    // A preset shows the client id, and below it the secret, only if it names a value for it;
    // "other" shows both.
    const bool clientId = token && p && (other || !p->clientIdValue.isEmpty());
    m_clientIdLabel->setVisible(clientId);
    m_clientIdEdit->setVisible(clientId);
    const bool secret = token && p && (other || !p->clientSecretValue.isEmpty());
    m_clientSecretLabel->setVisible(secret);
    m_clientSecretEdit->setVisible(secret);
    for (QWidget *w :
         {static_cast<QWidget *>(m_authorizeLabel), static_cast<QWidget *>(m_authorizeEdit),
          static_cast<QWidget *>(m_tokenLabel), static_cast<QWidget *>(m_tokenEdit),
          static_cast<QWidget *>(m_scopeLabel), static_cast<QWidget *>(m_scopeEdit),
          static_cast<QWidget *>(m_deviceLabel), static_cast<QWidget *>(m_deviceEdit),
          static_cast<QWidget *>(m_mechanismLabel), static_cast<QWidget *>(m_mechanismBox)})
        w->setVisible(token && other);
    m_signInButton->setVisible(token);
    m_signInStatus->setVisible(token);
}

// Fills the dialog for name, which need not exist yet: then the sign-in settings keep their
// defaults and the state reads "Not signed in." A store that cannot be read is treated the same
// way.
void AccountSettingsDialog::loadAccount(const QString &name, const QString &host,
                                        const QString &user, const QString &password)
{
    m_nameEdit->setText(name);
    AccountSignIn s;
    try {
        if (Accounts::accountExists(name))
            s = AccountSignIns::load(name);
    } catch (const StoreError &) {
    }
    // The host is set before providerChanged() runs, because that compares it with the presets'
    // hosts to decide whether it may be replaced.
    m_lastPresetHost.clear();
    m_hostEdit->setText(host);
    const int providerIndex = m_providerBox->findData(s.provider);
    // Blocked so that providerChanged() runs once, below, after m_lastPresetHost fits the new
    // provider. A provider id that is not in the box selects the last entry.
    m_providerBox->blockSignals(true);
    m_providerBox->setCurrentIndex(providerIndex >= 0 ? providerIndex : m_providerBox->count() - 1);
    m_providerBox->blockSignals(false);
    if (const ProviderPreset *p = preset())
        m_lastPresetHost = p->host;
    providerChanged();
    // Only after providerChanged(), which has filled the box with this provider's methods. A
    // stored method the provider does not offer leaves the choice made there.
    const int methodIndex = m_methodBox->findData(int(s.method));
    if (methodIndex >= 0)
        m_methodBox->setCurrentIndex(methodIndex);
    m_userEdit->setText(user);
    m_passwordEdit->setText(password);
    // A preset's addresses are not stored with the account, so there is nothing to fill in for
    // one. The client comes after providerChanged() as well, so the account's own values stand in
    // the fields.
    if (s.provider == QLatin1String("other")) {
        m_authorizeEdit->setText(s.authorizeUrl);
        m_tokenEdit->setText(s.tokenUrl);
        m_scopeEdit->setText(s.scope);
        m_deviceEdit->setText(s.deviceUrl);
        const int mechanism =
            m_mechanismBox->findData(QString::fromLatin1(AccountSignIns::mechanism(s)));
        m_mechanismBox->setCurrentIndex(mechanism >= 0 ? mechanism : 0);
        m_clientIdEdit->setText(s.clientId);
        m_clientSecretEdit->setText(s.clientSecret);
    }
    Accounts::PasswordPlace passwordWhere = Accounts::PasswordPlace::None;
    try {
        if (Accounts::accountExists(name))
            passwordWhere = Accounts::passwordPlace(name);
    } catch (const StoreError &) {
    }
    switch (passwordWhere) {
    case Accounts::PasswordPlace::SecretService:
        m_passwordPlace->setText(
            QStringLiteral("The stored password is kept in the desktop's Secret Service."));
        break;
    case Accounts::PasswordPlace::Settings:
        m_passwordPlace->setText(QStringLiteral("The stored password is kept enciphered in the "
                                                "settings file (no Secret Service answered)."));
        break;
    case Accounts::PasswordPlace::None:
        m_passwordPlace->clear();
        break;
    }
    TokenStore::Place where = TokenStore::Place::None;
    try {
        if (Accounts::accountExists(name))
            where = TokenStore::place(name);
    } catch (const StoreError &) {
    }
    // Kept apart from the label, which a sign-in overwrites with its progress or error;
    // providerChanged() puts this text back after a failed one.
    m_signInState =
        where == TokenStore::Place::None
            ? QStringLiteral("Not signed in.")
            : QStringLiteral("Signed in (kept in the %1).").arg(TokenStore::placeName(where));
    m_signInFailed = false;
    m_signInStatus->setText(m_signInState);
    // Run again because the password place text has been set since, and because choosing the
    // method that was already chosen sends no signal.
    methodChanged();
}

QString AccountSettingsDialog::accountName() const
{
    return m_nameEdit->text();
}

// With a preset the addresses and scope come from the preset, whatever the hidden fields hold. The
// client id and secret are read from the fields in both cases, since providerChanged() puts a
// preset's values there.
OAuthEndpoints AccountSettingsDialog::endpoints() const
{
    const ProviderPreset *p = preset();
    OAuthEndpoints e;
    if (p && p->id != QLatin1String("other")) {
        e.authorizeUrl = p->authorizeUrl;
        e.tokenUrl = p->tokenUrl;
        e.deviceUrl = p->deviceUrl;
        e.scope = p->scope;
    } else {
        // Strict mode makes a malformed address an invalid QUrl instead of a corrected one.
        e.authorizeUrl = QUrl(m_authorizeEdit->text().trimmed(), QUrl::StrictMode);
        e.tokenUrl = QUrl(m_tokenEdit->text().trimmed(), QUrl::StrictMode);
        e.deviceUrl = QUrl(m_deviceEdit->text().trimmed(), QUrl::StrictMode);
        e.scope = m_scopeEdit->text().trimmed();
    }
    e.clientId = m_clientIdEdit->text().trimmed();
    e.clientSecret = m_clientSecretEdit->text().trimmed();
    return e;
}

// Starts the sign-in without a click. Choosing OAuth2 first makes the status label visible, which
// methodChanged() hides for the password methods.
void AccountSettingsDialog::startSignIn()
{
    const int oauth = m_methodBox->findData(int(SignInMethod::OAuth2));
    if (oauth >= 0)
        m_methodBox->setCurrentIndex(oauth);
    signIn();
}

void AccountSettingsDialog::signIn()
{
    // The button is off while a sign-in runs, but startSignIn() can still come here; the earlier
    // one is then cancelled before the new one takes its place.
    if (m_signIn)
        m_signIn->cancel();
    m_signIn = new BrowserSignIn(endpoints(), m_opener, this);
    m_signInStatus->setText(QStringLiteral("Waiting for the sign-in in the browser…"));
    m_signInAddress->clear();
    m_signInAddress->hide();
    m_signInHelp->hide();
    m_signInButton->setEnabled(false);
    // The handlers hold their own sign-in, not m_signIn: one that ends late deletes itself and
    // clears m_signIn only if no newer one has replaced it.
    BrowserSignIn *flow = m_signIn;
    // The sign-in is not ended here: the user may still open the address by hand, so the button
    // stays off until finished or failed arrives.
    connect(flow, &BrowserSignIn::browserNotOpened, this, [this](const QUrl &url) {
        QString name = m_nameEdit->text().trimmed();
        // The name goes into a command line to be typed: with no name yet it reads NAME, and My
        // mail becomes "My mail", so that a terminal takes it as one word.
        if (name.isEmpty())
            name = QStringLiteral("NAME");
        else if (name.contains(QLatin1Char(' ')) || name.contains(QLatin1Char('"')))
            name = QLatin1Char('"') + name.replace(QLatin1Char('"'), QStringLiteral("\\\"")) +
                   QLatin1Char('"');
        m_signInStatus->setText(QStringLiteral("No web browser could be opened."));
        m_signInHelp->setText(
            QStringLiteral("Open this address in a browser on this computer, or save the\n"
                           "account and sign in on a terminal with:\n"
                           "quellmail-cli login --account ") +
            DisplayText::sanitized(name, 200));
        m_signInHelp->show();
        m_signInAddress->setText(url.toString(QUrl::FullyEncoded));
        m_signInAddress->setToolTip(m_signInAddress->text());
        m_signInAddress->show();
        // Selected for copying, its start in view.
        m_signInAddress->setSelection(int(m_signInAddress->text().size()),
                                      -int(m_signInAddress->text().size()));
    });
    // The tokens are only held in memory here; save() and accountWritten() store them. Those of an
    // earlier sign-in are overwritten first.
    connect(flow, &BrowserSignIn::finished, this, [this, flow](const OAuthTokens &t) {
        forgetTokens();
        m_tokens = t;
        m_signInFailed = false;
        m_signInStatus->setText(QStringLiteral("Signed in. Save keeps the sign-in."));
        m_signInAddress->hide();
        m_signInHelp->hide();
        m_signInButton->setEnabled(true);
        // Deleted later, not now: the object is still in the middle of sending this signal.
        flow->deleteLater();
        if (m_signIn == flow)
            m_signIn = nullptr;
        emit signInFinished(true);
    });
    // Tokens from an earlier sign-in in this dialog are left as they are. The flag lets the next
    // change of provider replace the error with the account's own state.
    connect(flow, &BrowserSignIn::failed, this, [this, flow](const OAuthError &e) {
        m_signInFailed = true;
        m_signInStatus->setText(e.text());
        m_signInButton->setEnabled(true);
        flow->deleteLater();
        if (m_signIn == flow)
            m_signIn = nullptr;
        emit signInFinished(false);
    });
    // Started once everything is connected, so that a failure reported at once is not missed.
    flow->start();
}

// Tests what the fields say now, saved or not. With OAuth2 the token of a sign-in made in this
// dialog comes first, then the stored account's; with neither the check starts without one.
void AccountSettingsDialog::testConnection()
{
    ConnectionCheck::Input input;
    input.setHost(m_hostEdit->text().trimmed());
    input.user = m_userEdit->text();
    // A trusted certificate is looked up by the server's key, which exists only if the host field
    // could be read as a server.
    if (input.hasServer())
        input.trust.pinnedSha256 = Certificates::trustedFingerprint(input.server.key());
    if (const ProviderPreset *p = preset())
        input.loginHint = p->loginHint;
    QString problem;
    if (method() == SignInMethod::OAuth2) {
        AccountSignIn s;
        s.provider = preset() ? preset()->id : QStringLiteral("other");
        s.method = SignInMethod::OAuth2;
        if (s.provider == QLatin1String("other"))
            s.mechanism = m_mechanismBox->currentData().toString().toLatin1();
        input.saslMechanism = AccountSignIns::mechanism(s);
        if (!m_tokens.accessToken.isEmpty()) {
            input.accessToken = m_tokens.accessToken;
        } else if (Accounts::accountExists(accountName())) {
            // The stored sign-in's token first (joining a refresh a run may have started); the
            // check goes on from its answer.
            m_testButton->setEnabled(false);
            m_checkOutput->setPlainText(QStringLiteral("Checking…"));
            const QString hostKey = input.hasServer() ? input.server.key() : QString();
            TokenRefresh::join(
                accountName(), m_keyText, this,
                [this, input, hostKey](const SessionToken &token, const OAuthError &error) mutable {
                    // The check is started even when no token could be had; the reason travels
                    // along and is added to the output as the login step.
                    input.accessToken = token.accessToken;
                    startCheck(input, hostKey, error.isError() ? error.text() : QString());
                });
            return;
        }
    } else {
        input.password = m_passwordEdit->text().toLocal8Bit();
    }
    m_testButton->setEnabled(false);
    m_checkOutput->setPlainText(QStringLiteral("Checking…"));
    startCheck(input, input.hasServer() ? input.server.key() : QString(), problem);
}

void AccountSettingsDialog::startCheck(const ConnectionCheck::Input &input, const QString &hostKey,
                                       const QString &problem)
{
    // The check runs from the event loop; closing the dialog ends it (a child of the dialog).
    auto *check = new ConnectionCheck(this);
    // hostKey was taken when the test began, so editing the host field meanwhile does not put the
    // TLS mark on another server.
    connect(check, &ConnectionCheck::finished, this,
            [this, check, hostKey, problem](const QList<ConnectionCheck::Step> &steps) {
                check->deleteLater();
                // Reached over STLS: a later session without it is refused, as after a clean.
                if (ConnectionCheck::upgradedWithStls(steps) && !hostKey.isEmpty()) {
                    // If the mark cannot be stored the result of the test is shown all the same.
                    try {
                        Certificates::setSpokeTls(hostKey);
                    } catch (const StoreError &) {
                    }
                }
                QString text = ConnectionCheck::format(steps);
                if (!problem.isEmpty())
                    text += QStringLiteral("Login: not tried: ") + problem + QLatin1Char('\n');
                m_checkOutput->setPlainText(text);
                // The one place where the button comes back on, so a second test cannot start
                // while one runs.
                m_testButton->setEnabled(true);
                emit checkFinished(ConnectionCheck::passed(steps));
            });
    check->start(input);
}

void AccountSettingsDialog::showProblem(const QString &text)
{
    m_problem->setText(text);
}

// Checks the fields in order, stops at the first problem and shows it; nothing is stored until all
// checks have passed. The account is then written, and the rest follows in the callback.
void AccountSettingsDialog::save()
{
    const QString name = accountName();
    QString why;
    if (!Accounts::checkAccountName(name, &why))
        return showProblem(why);
    HostSpec spec;
    if (!HostSpec::parse(m_hostEdit->text().trimmed(), &spec, &why))
        return showProblem(why);
    if (m_userEdit->text().isEmpty())
        return showProblem(QStringLiteral("Type the user name."));
    const bool token = method() == SignInMethod::OAuth2;
    if (!token && m_passwordEdit->text().isEmpty())
        return showProblem(QStringLiteral("Type the password."));
    const ProviderPreset *p = preset();
    AccountSignIn s;
    s.provider = p ? p->id : QStringLiteral("other");
    s.method = method();
    // Addresses, mechanism and client are kept with the account only for "other"; for a preset
    // just the provider and the method are.
    if (s.provider == QLatin1String("other")) {
        s.authorizeUrl = m_authorizeEdit->text().trimmed();
        s.tokenUrl = m_tokenEdit->text().trimmed();
        s.scope = m_scopeEdit->text().trimmed();
        s.deviceUrl = m_deviceEdit->text().trimmed();
        s.mechanism = m_mechanismBox->currentData().toString().toLatin1();
        s.clientId = m_clientIdEdit->text().trimmed();
        s.clientSecret = m_clientSecretEdit->text().trimmed();
    }
    try {
        // OAuth2 needs a refresh token, either new from this dialog or stored earlier for this
        // account. An account that does not exist yet cannot have a stored one, so the place is
        // asked only for one that does.
        if (token && m_tokens.refreshToken.isEmpty() &&
            (!Accounts::accountExists(name) || TokenStore::place(name) == TokenStore::Place::None))
            return showProblem(QStringLiteral("Sign in first: click \"Sign in…\"."));
    } catch (const StoreError &e) {
        return showProblem(e.message);
    }
    // The password may go to the keyring, which answers later: Save waits for it, and the rest
    // of the account is saved once the password is.
    const QString clientId = m_clientIdEdit->text();
    const QString clientSecret = m_clientSecretEdit->text();
    m_buttons->button(QDialogButtonBox::Save)->setEnabled(false);
    m_buttons->button(QDialogButtonBox::Cancel)->setEnabled(false);
    // Switching off the buttons does not stop Escape or the window's close button; this flag does,
    // through reject().
    m_savingPassword = true;
    Accounts::saveAccount(name,
                          {m_hostEdit->text().trimmed(), m_userEdit->text(),
                           token ? QString() : m_passwordEdit->text()},
                          m_keyText, this,
                          [this, name, s, token, p, clientId, clientSecret](const QString &error) {
                              // Works with the values captured when Save was clicked, not with the
                              // fields, which can be edited while the password is on its way. The
                              // buttons come back first, so that after an error the user can
                              // correct it and save again.
                              m_savingPassword = false;
                              m_buttons->button(QDialogButtonBox::Save)->setEnabled(true);
                              m_buttons->button(QDialogButtonBox::Cancel)->setEnabled(true);
                              if (!error.isEmpty())
                                  return showProblem(error);
                              try {
                                  AccountSignIns::save(name, s);
                                  // A preset's client is stored for the provider, not under the
                                  // account's name, which setClient() is not given.
                                  if (token && p && !p->clientIdValue.isEmpty())
                                      Providers::setClient(*p, clientId, clientSecret);
                                  // An account that now signs in with a password has no more use
                                  // for its stored token.
                                  if (!token)
                                      TokenStore::remove(name);
                              } catch (const StoreError &e) {
                                  return showProblem(e.message);
                              }
                              accountWritten(name, token);
                          });
}

// Escape, Cancel and the window's close button all arrive here. Nothing closes while the password
// is being saved, as the callback still has the rest of the account to write.
void AccountSettingsDialog::reject()
{
    if (m_savingPassword)
        return;
    QDialog::reject();
}

void AccountSettingsDialog::accountWritten(const QString &name, bool token)
{
    // With a password, or with OAuth2 and no new sign-in, there is no token to store: the one kept
    // before stays in use.
    if (!token || m_tokens.refreshToken.isEmpty())
        return saved(name);
    // The new sign-in's token goes to the keyring when one runs: the dialog closes once it is
    // kept, and stays open with the reason when it could go nowhere.
    m_buttons->button(QDialogButtonBox::Save)->setEnabled(false);
    TokenStore::save(name, m_tokens.refreshToken, m_keyText, this,
                     [this, name](TokenStore::Place, const OAuthError &error) {
                         m_buttons->button(QDialogButtonBox::Save)->setEnabled(true);
                         // The account itself is written by now. m_tokens still holds the sign-in,
                         // so another click on Save can try again without a new one.
                         if (error.isError())
                             showProblem(error.text());
                         else
                             saved(name);
                     });
}

void AccountSettingsDialog::saved(const QString &name)
{
    // The tokens go first, then accountSaved is sent, and only then does the dialog close, so
    // directly connected receivers have the name before accepted() arrives.
    forgetTokens();
    emit accountSaved(name);
    accept();
}

void AccountSettingsDialog::forgetTokens()
{
    // Filled with zeros before the assignment, after which the old buffers can no longer be
    // reached from here. Empty tokens do no harm, so this may run at any time and more than once.
    m_tokens.accessToken.fill('\0');
    m_tokens.refreshToken.fill('\0');
    m_tokens = OAuthTokens();
}

/*
 * Holds the table of known mail providers and joins it with the OAuth2 client settings. The table
 * is built once, on the first call of presets(); find() and forHost() search it and hand out
 * pointers into it. endpoints() turns a row into what the sign-in code needs, with the client id
 * and secret from the settings first and from the build second, and setClient() writes those
 * settings. Sign-in methods are turned into text and back here too.
 */
#include "oauth/providers.h"

#include "pop3/pop3types.h"
#include "settings/store.h"

#ifndef QUELL_MICROSOFT_CLIENT_ID
// A definition from the build wins over this one. It has to be a quoted string, since it ends up
// inside QStringLiteral.
#define QUELL_MICROSOFT_CLIENT_ID ""
#endif
#ifndef QUELL_GOOGLE_CLIENT_ID
#define QUELL_GOOGLE_CLIENT_ID ""
#endif
#ifndef QUELL_GOOGLE_CLIENT_SECRET
#define QUELL_GOOGLE_CLIENT_SECRET ""
#endif

// signInMethodFromName() reads these texts back, so changing one makes names stored earlier
// unknown.
QString signInMethodName(SignInMethod method)
{
    switch (method) {
    case SignInMethod::Password:
        return QStringLiteral("password");
    case SignInMethod::AppPassword:
        return QStringLiteral("app password");
    case SignInMethod::OAuth2:
        return QStringLiteral("OAuth2");
    }
    return {};
}

// Case does not matter: "oauth2" gives OAuth2. For an unknown name *out keeps its old value, so
// look at the result first. A new method has to join the list in the loop as well, or its name
// cannot be read back.
bool signInMethodFromName(const QString &name, SignInMethod *out)
{
    for (SignInMethod m :
         {SignInMethod::Password, SignInMethod::AppPassword, SignInMethod::OAuth2}) {
        if (name.compare(signInMethodName(m), Qt::CaseInsensitive) == 0) {
            *out = m;
            return true;
        }
    }
    return false;
}

namespace Providers {

namespace {

// Makes both Microsoft rows, which differ in id and name only. The value name for a secret stays
// empty, so setClient() stores none for them.
ProviderPreset microsoft(const QString &id, const QString &name)
{
    ProviderPreset p;
    p.id = id;
    p.name = name;
    p.host = QStringLiteral("pop3s://outlook.office365.com:995");
    // Outlook.com has taken no password over POP3 since September 2024, Microsoft 365 since 2022.
    p.methods = {SignInMethod::OAuth2};
    p.mechanism = "XOAUTH2";
    // "common" serves both personal and work accounts.
    p.authorizeUrl =
        QUrl(QStringLiteral("https://login.microsoftonline.com/common/oauth2/v2.0/authorize"));
    p.tokenUrl = QUrl(QStringLiteral("https://login.microsoftonline.com/common/oauth2/v2.0/token"));
    p.deviceUrl =
        QUrl(QStringLiteral("https://login.microsoftonline.com/common/oauth2/v2.0/devicecode"));
    // offline_access asks for a refresh token, without which DeviceSignIn ends with an error.
    p.scope = QStringLiteral("https://outlook.office.com/POP.AccessAsUser.All offline_access");
    // This is the name of the settings value, not a client id.
    p.clientIdValue = QStringLiteral("Microsoft Client Id");
    p.builtInClientId = QStringLiteral(QUELL_MICROSOFT_CLIENT_ID);
    p.loginHint = QStringLiteral("Microsoft accepts POP3 only when POP is switched on in "
                                 "Outlook's settings (Mail > Forwarding and IMAP > POP), and only "
                                 "with an OAuth2 sign-in.");
    return p;
}

// Leaves the OAuth2 fields empty: setClient() throws for such a row, and problem() rejects its
// endpoints.
ProviderPreset appPasswordPreset(const QString &id, const QString &name, const QString &host,
                                 const QString &hint)
{
    ProviderPreset p;
    p.id = id;
    p.name = name;
    p.host = host;
    p.methods = {SignInMethod::AppPassword, SignInMethod::Password};
    p.loginHint = hint;
    return p;
}

// The order matters to forHost() too, which takes the first match. Both Microsoft rows have the
// same host, so a search by host gives "outlook", never "microsoft365".
QList<ProviderPreset> makePresets()
{
    QList<ProviderPreset> list;
    list << microsoft(QStringLiteral("outlook"), QStringLiteral("Outlook.com / Hotmail"));
    list << microsoft(QStringLiteral("microsoft365"), QStringLiteral("Microsoft 365"));
    ProviderPreset g;
    g.id = QStringLiteral("gmail");
    g.name = QStringLiteral("Gmail");
    g.host = QStringLiteral("pop3s://pop.gmail.com:995");
    g.methods = {SignInMethod::OAuth2, SignInMethod::AppPassword};
    g.mechanism = "XOAUTH2";
    g.authorizeUrl = QUrl(QStringLiteral("https://accounts.google.com/o/oauth2/v2/auth"));
    g.tokenUrl = QUrl(QStringLiteral("https://oauth2.googleapis.com/token"));
    g.deviceUrl = QUrl(QStringLiteral("https://oauth2.googleapis.com/device/code"));
    g.scope = QStringLiteral("https://mail.google.com/");
    g.clientIdValue = QStringLiteral("Google Client Id");
    g.clientSecretValue = QStringLiteral("Google Client Secret");
    g.builtInClientId = QStringLiteral(QUELL_GOOGLE_CLIENT_ID);
    g.builtInClientSecret = QStringLiteral(QUELL_GOOGLE_CLIENT_SECRET);
    g.loginHint = QStringLiteral("Gmail needs POP switched on (Settings > Forwarding and "
                                 "POP/IMAP) and an OAuth2 sign-in or an app password (Google "
                                 "account > Security > App passwords, with 2-Step Verification "
                                 "on).");
    list << g;
    list << appPasswordPreset(QStringLiteral("yahoo"), QStringLiteral("Yahoo Mail"),
                              QStringLiteral("pop3s://pop.mail.yahoo.com:995"),
                              QStringLiteral("Yahoo needs an app password (Account security > "
                                             "Generate app password); the account password is "
                                             "refused."));
    list << appPasswordPreset(QStringLiteral("gmx"), QStringLiteral("GMX"),
                              QStringLiteral("pop3s://pop.gmx.net:995"),
                              QStringLiteral("GMX needs POP3 switched on in its web mail "
                                             "(Settings > POP3 & IMAP), and an app password when "
                                             "two-factor sign-in is on."));
    list << appPasswordPreset(QStringLiteral("fastmail"), QStringLiteral("Fastmail"),
                              QStringLiteral("pop3s://pop.fastmail.com:995"),
                              QStringLiteral("Fastmail needs an app password with POP access "
                                             "(Settings > Privacy & Security > App passwords)."));
    // This row has no host, so forHost() passes over it.
    ProviderPreset other;
    other.id = QStringLiteral("other");
    other.name = QStringLiteral("Other");
    other.methods = {SignInMethod::Password, SignInMethod::AppPassword, SignInMethod::OAuth2};
    other.mechanism = "XOAUTH2";
    list << other;
    return list;
}

// Gives an empty text for an empty name, a key that does not open and a value of blanks alone, so
// endpoints() needs one test for "nothing set".
QString readText(const QString &name)
{
    if (name.isEmpty())
        return {};
    RegistryKey key;
    if (!key.openKey(kOAuth2Key, false))
        return {};
    return key.readString(name).trimmed();
}

} // namespace

const QList<ProviderPreset> &presets()
{
    // Not changed once built, so the pointers from find() and forHost() stay good until the
    // program ends.
    static const QList<ProviderPreset> list = makePresets();
    return list;
}

const ProviderPreset *find(const QString &id)
{
    for (const ProviderPreset &p : presets()) {
        if (p.id == id)
            return &p;
    }
    return nullptr;
}

// Both texts go through HostSpec::parse() and only the host parts are compared. Text that does not
// parse gives nullptr, the same as an unknown host.
const ProviderPreset *forHost(const QString &hostText)
{
    HostSpec spec;
    QString error;
    if (!HostSpec::parse(hostText, &spec, &error))
        return nullptr;
    for (const ProviderPreset &p : presets()) {
        HostSpec preset;
        if (!p.host.isEmpty() && HostSpec::parse(p.host, &preset, &error) &&
            preset.host.compare(spec.host, Qt::CaseInsensitive) == 0)
            return &p;
    }
    return nullptr;
}

OAuthEndpoints endpoints(const ProviderPreset &preset)
{
    OAuthEndpoints e;
    e.authorizeUrl = preset.authorizeUrl;
    e.tokenUrl = preset.tokenUrl;
    e.deviceUrl = preset.deviceUrl;
    e.scope = preset.scope;
    // Read anew on each call, so a changed client id counts from the next call. Nothing is checked
    // here; that is left to OAuthEndpoints::problem().
    e.clientId = readText(preset.clientIdValue);
    if (e.clientId.isEmpty())
        e.clientId = preset.builtInClientId;
    e.clientSecret = readText(preset.clientSecretValue);
    if (e.clientSecret.isEmpty())
        e.clientSecret = preset.builtInClientSecret;
    return e;
}

// Throws StoreError when the row names no client id value or the key does not open.
void setClient(const ProviderPreset &preset, const QString &clientId, const QString &clientSecret)
{
    if (preset.clientIdValue.isEmpty())
        throw StoreError(QStringLiteral("This provider takes no client id."));
    RegistryKey key;
    if (!key.openKey(kOAuth2Key, true))
        throw StoreError(QStringLiteral("The settings could not be written."));
    QList<QPair<QString, QString>> values{{preset.clientIdValue, clientId.trimmed()}};
    // The secret is written even when the caller gave none, so that the one of an earlier client
    // does not stay beside the new id.
    if (!preset.clientSecretValue.isEmpty())
        values.append({preset.clientSecretValue, clientSecret.trimmed()});
    key.writeStrings(values);
}

} // namespace Providers

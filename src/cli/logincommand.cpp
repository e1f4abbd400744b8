// quellmail-cli login: the device grant (RFC 8628) for a stored account.
#include "sessionoptions.h"
#include "stopsignal.h"
#include "subcommands.h"

#include "oauth/accountsignin.h"
#include "oauth/devicesignin.h"
#include "oauth/providers.h"
#include "oauth/tokenstore.h"
#include "platform/machinekey.h"
#include "settings/accounts.h"
#include "settings/store.h"
#include "text/displaytext.h"

#include <QCommandLineParser>

// Signs a stored account in through the OAuth2 device grant and stores the resulting refresh
// token. runLogin first checks the options against the account's stored sign-in settings and works
// on a local AccountSignIn. Then it runs a DeviceSignIn inside runToEnd, where signals carry the
// code to show, the failure or the tokens. On success the account settings are saved before the
// token, and the command ends when the token store reports back. The two helpers print an error
// and give the exit code for it.
const char loginHelp[] =
    "quellmail-cli login --account NAME [--provider ID] [--client-id ID]\n"
    "                    [--client-secret SECRET]\n"
    "  Signs the stored account NAME in with OAuth2 from the terminal (the device grant):\n"
    "  prints an address and a code, and waits while you open the address in any browser,\n"
    "  enter the code and sign in there. The sign-in (a refresh token, never shown) is kept\n"
    "  in the desktop's Secret Service when one runs, else enciphered in the settings.\n"
    "  Run it again when a run says the sign-in is no longer valid.\n"
    "  --account NAME      the stored account to sign in\n"
    "  --provider ID       also set the account's provider and OAuth2 as its sign-in method:\n"
    "                      outlook, microsoft365, gmail, other\n"
    "  --client-id ID      the OAuth2 client id registered with the provider, kept for the\n"
    "                      account's provider (Microsoft, Google) or for the account itself\n"
    "                      (other)\n"
    "  --client-secret SECRET  the secret that comes with that client where the provider\n"
    "                      gives one (Google's desktop clients; not a confidential value)\n"
    "  Ctrl-C stops waiting; nothing is stored then.\n";

namespace {

// Prints the error and maps its code to an exit code, so the failed handler can pass the result
// straight to ended. A Timeout, for example, counts as ConnectFailed, like a network error.
int signInFailed(const OAuthError &error, QTextStream &err)
{
    // The text can name an address from the settings: shown as untrusted text.
    err << "quellmail-cli login: " << DisplayText::sanitized(error.text(), 1000) << '\n';
    switch (error.code) {
    case OAuthError::Code::Setup:
        return ExitCode::Usage;
    case OAuthError::Code::Network:
    case OAuthError::Code::Timeout:
    case OAuthError::Code::TryLater:
        return ExitCode::ConnectFailed;
    case OAuthError::Code::Cancelled:
        return ExitCode::EndedEarly;
    // Codes without a case of their own count as a refused sign-in.
    default:
        return ExitCode::LoginRefused;
    }
}

// Shared by the StoreError handlers and the token store's callback: settings and keyring failures
// both end with ExitCode::Usage.
int storeFailed(const QString &message, QTextStream &err)
{
    err << "quellmail-cli login: " << DisplayText::sanitized(message, 1000) << '\n';
    return ExitCode::Usage;
}

} // namespace

int runLogin(const QStringList &args, QTextStream &out, QTextStream &err)
{
    QCommandLineParser parser;
    const QCommandLineOption account = CliOptions::account();
    const QCommandLineOption provider(QStringLiteral("provider"), {}, QStringLiteral("ID"));
    const QCommandLineOption clientId(QStringLiteral("client-id"), {}, QStringLiteral("ID"));
    const QCommandLineOption clientSecret(QStringLiteral("client-secret"), {},
                                          QStringLiteral("SECRET"));
    const QCommandLineOption help = CliOptions::help();
    parser.addOptions({account, provider, clientId, clientSecret, help});
    // QCommandLineParser takes the first list element as the program name and skips it, so "login"
    // is put in front; without it the first real argument would be lost. parse() returns false on
    // a bad option, where process() would exit the program itself.
    if (!parser.parse(QStringList{QStringLiteral("login")} + args)) {
        err << "quellmail-cli login: " << DisplayText::sanitized(parser.errorText()) << '\n';
        return ExitCode::Usage;
    }
    // Tested before the check for --account, so --help works alone.
    if (parser.isSet(help)) {
        out << loginHelp;
        return ExitCode::Ok;
    }
    if (!parser.positionalArguments().isEmpty() || !parser.isSet(account)) {
        err << "quellmail-cli login: --account NAME is required\n";
        return ExitCode::Usage;
    }
    const QString name = parser.value(account);
    // For messages only; lookups and saves use the unaltered name.
    const QString shownName = DisplayText::sanitized(name, 100);
    try {
        if (!Accounts::accountExists(name)) {
            err << "quellmail-cli login: no stored account \"" << shownName << "\"\n";
            return ExitCode::Usage;
        }
        AccountSignIn signIn = AccountSignIns::load(name);
        if (parser.isSet(provider)) {
            const ProviderPreset *p = Providers::find(parser.value(provider));
            if (!p || !p->methods.contains(SignInMethod::OAuth2)) {
                err << "quellmail-cli login: \""
                    << DisplayText::sanitized(parser.value(provider), 40)
                    << "\" is not a provider that signs in with OAuth2\n";
                return ExitCode::Usage;
            }
            // Set before the usesToken() check below, so that check judges the provider and method
            // just chosen. Both changes stay in memory until AccountSignIns::save.
            signIn.provider = p->id;
            signIn.method = SignInMethod::OAuth2;
        }
        if (!signIn.usesToken()) {
            err << "quellmail-cli login: the account \"" << shownName
                << "\" signs in with a password; choose OAuth2 in its account settings or give "
                   "--provider\n";
            return ExitCode::Usage;
        }
        if (parser.isSet(clientSecret) && !parser.isSet(clientId)) {
            err << "quellmail-cli login: --client-secret goes with --client-id\n";
            return ExitCode::Usage;
        }
        const ProviderPreset *preset = Providers::find(signIn.provider);
        // find() can return null, so the pointer is tested first. The result decides below whether
        // a given client id goes to the provider's settings or to the account.
        const bool presetClient = preset && !preset->clientIdValue.isEmpty();
        if (parser.isSet(clientId)) {
            // Trimming makes a value of spaces alone count as empty, which is refused below.
            // Without --client-secret the secret is an empty string, and it is passed on with the
            // new id.
            const QString id = parser.value(clientId).trimmed();
            const QString secret = parser.value(clientSecret).trimmed();
            if (id.isEmpty()) {
                err << "quellmail-cli login: --client-id needs a value\n";
                return ExitCode::Usage;
            }
            if (presetClient) {
                Providers::setClient(*preset, id, secret);
            } else if (signIn.provider == QLatin1String("other")) {
                signIn.clientId = id;
                signIn.clientSecret = secret;
                // Kept even if the sign-in fails: the next try needs it as much.
                AccountSignIns::save(name, signIn);
            } else {
                err << "quellmail-cli login: the provider of the account \"" << shownName
                    << "\" brings its own client id\n";
                return ExitCode::Usage;
            }
        }
        // Read after the client id was put in place above, so that this sign-in can already use
        // it.
        const OAuthEndpoints endpoints = AccountSignIns::endpoints(signIn);
        // The device grant, then the keyring, from the program's event loop.
        DeviceSignIn device(endpoints);
        StopSignal stop;
        QObject::connect(&stop, &StopSignal::stopRequested, &device, &DeviceSignIn::cancel);
        // The lifetime comes in seconds and is rounded up to whole minutes: 900 gives 959 / 60 =
        // 15, and 901 gives 960 / 60 = 16.
        QObject::connect(&device, &DeviceSignIn::codeReady, &device,
                         [&out](const QUrl &address, const QString &code, int expires) {
                             out << "To sign in, open "
                                 << DisplayText::sanitized(address.toString(), 200)
                                 << "\nand enter the code " << DisplayText::sanitized(code, 40)
                                 << "\nWaiting for the sign-in (at most " << (expires + 59) / 60
                                 << " min; Ctrl-C stops)...\n";
                             // The user has to see the address and code while the command waits,
                             // so they must not stay in the stream's buffer.
                             out.flush();
                         });
        return runToEnd([&](const std::function<void(int)> &ended) {
            QObject::connect(
                &device, &DeviceSignIn::failed, &device,
                [&err, ended](const OAuthError &error) { ended(signInFailed(error, err)); });
            // ended is captured by value because the enclosing lambda's parameter is gone once
            // that lambda returns, while this signal can come later.
            QObject::connect(
                &device, &DeviceSignIn::finished, &device, [&, ended](const OAuthTokens &tokens) {
                    try {
                        // A StoreError is caught here because Qt does not support exceptions
                        // leaving a slot through its event loop. After a failed save the refresh
                        // token is not stored.
                        AccountSignIns::save(name, signIn);
                    } catch (const StoreError &e) {
                        ended(storeFailed(e.message, err));
                        return;
                    }
                    // The result arrives in the callback, so ended is called there and not after
                    // this call.
                    TokenStore::save(
                        name, tokens.refreshToken, machineKeyText(), &device,
                        [&out, &err, ended](TokenStore::Place where, const OAuthError &error) {
                            if (error.isError()) {
                                ended(storeFailed(error.text(), err));
                                return;
                            }
                            out << "Signed in. The sign-in is kept in the "
                                << TokenStore::placeName(where) << ".\n";
                            ended(ExitCode::Ok);
                        });
                });
            // Started last, once the handlers are connected, so no signal can be missed.
            device.start();
        });
    } catch (const StoreError &e) {
        // Reached by a StoreError from the settings calls made before the event loop runs.
        return storeFailed(e.message, err);
    }
}

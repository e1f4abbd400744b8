/*
 * Turns command-line options or stored names into a filled StoredAccount, and prints what is
 * stored. load() builds one account from its values, sign-in and certificate trust; the list,
 * by-name and default lookups go through it, and chosenAccount() adds the typed route and the
 * checks both routes share. Failures travel as data: load() puts a StoreError or an unreadable
 * secret into `problem`, the lookups make an error text of it, and chooseAccount() makes an exit
 * code of that. A token account still needs prepareToken() before its run.
 */
#include "storedaccounts.h"

#include "sessionoptions.h"
#include "subcommands.h"
#include "terminalui.h"
#include "typedpassword.h"

#include "oauth/accountsignin.h"
#include "oauth/tokensession.h"
#include "oauth/tokenstore.h"
#include "platform/machinekey.h"
#include "settings/accounts.h"
#include "settings/certificates.h"
#include "settings/options.h"
#include "settings/store.h"
#include "text/displaytext.h"

namespace {

// Waits in runToEnd(), so neither this nor the lookups that call it may run from inside the
// program's event loop: a second exec() returns at once, before a late answer has filled the
// values. The name is set on every return, but the rest counts only when `problem` is empty.
StoredAccount load(const QString &name, const QString &key)
{
    StoredAccount stored;
    stored.name = name;
    AccountData data;
    QString secretProblem;
    try {
        // A password in the desktop's secret store comes from the program's event loop.
        runToEnd([&](const std::function<void(int)> &ended) {
            Accounts::loadAccount(
                name, key, nullptr,
                [&data, &secretProblem, ended](const AccountData &values, const QString &problem) {
                    // Copied into locals because they are read after the callback has returned and
                    // the loop has ended.
                    data = values;
                    secretProblem = problem;
                    ended(ExitCode::Ok);
                });
        });
    } catch (const StoreError &e) {
        // secretsUnreadable stays false here, so chooseAccount() reports this as a usage error,
        // unlike the secret store's failure below.
        stored.problem = e.message;
        return stored;
    }
    if (!secretProblem.isEmpty()) {
        stored.problem = secretProblem;
        stored.secretsUnreadable = true;
        return stored;
    }
    // Assigns only the MailAccount part and leaves the rest of the CleanAccount at its defaults.
    // It replaces that whole part, so the name, password and sign-in have to be set after it.
    static_cast<MailAccount &>(stored.account) = data.mailbox();
    stored.account.name = name;
    stored.account.password = data.password;
    try {
        if (AccountSignIns::load(name).usesToken())
            stored.account.signIn = MailAccount::SignIn::Token;
    } catch (const StoreError &e) {
        // No early return: the mailbox values stay filled in, but the set problem still makes
        // storedAccount() refuse the account.
        stored.problem = e.message;
    }
    Certificates::applyStoredTrust(&stored.account);
    return stored;
}

} // namespace

namespace {

// Writes the reason to err and maps the refusal to an exit code, so that a script can tell "sign
// in again" (4) from "try later" (3). Only SignInAgain adds the login command, since a new sign-in
// is its direct remedy.
int tokenRefused(const StoredAccount &account, const OAuthError &error, QTextStream &err)
{
    // The text can name an address from the settings: shown as untrusted text.
    err << "  " << DisplayText::sanitized(error.text(), 1000) << '\n';
    switch (error.code) {
    case OAuthError::Code::SignInAgain:
        err << "  Run: quellmail-cli login --account " << DisplayText::sanitized(account.name, 100)
            << '\n';
        return ExitCode::LoginRefused;
    case OAuthError::Code::Network:
    case OAuthError::Code::Timeout:
    case OAuthError::Code::TryLater:
        return ExitCode::ConnectFailed;
    case OAuthError::Code::Store:
        return ExitCode::SecretsUnreadable;
    case OAuthError::Code::Setup:
        return ExitCode::Usage;
    // A code without a case of its own counts as a refused login, with no command suggested.
    default:
        return ExitCode::LoginRefused;
    }
}

} // namespace

// Both account and err are used when the refresh ends, possibly long after this call has returned,
// so the caller must keep them alive until done is called. done itself is copied into the
// callback.
void prepareToken(StoredAccount *account, QTextStream &err, const std::function<void(int)> &done)
{
    if (!account->usesToken()) {
        done(ExitCode::Ok);
        return;
    }
    TokenRefresh::join(account->name, machineKeyText(), nullptr,
                       [account, &err, done](const SessionToken &token, const OAuthError &error) {
                           if (error.isError()) {
                               done(tokenRefused(*account, error, err));
                               return;
                           }
                           // Stored before done is called, because done may start the run that
                           // logs in with this token.
                           account->account.accessToken = token.accessToken;
                           account->account.saslMechanism = token.mechanism;
                           done(ExitCode::Ok);
                       });
}

int prepareToken(StoredAccount *account, QTextStream &err)
{
    // Works for a password account too: done is then called inside start, and runToEnd() returns
    // without entering the loop. The captured references hold because this call blocks until the
    // end.
    return runToEnd([account, &err](const std::function<void(int)> &ended) {
        prepareToken(account, err, ended);
    });
}

void rememberSpokeTls(const QString &hostKey)
{
    try {
        Certificates::setSpokeTls(hostKey);
    } catch (const StoreError &) {
        // Not remembered: the next session is checked as a first one.
    }
}

// out should come in freshly made: the typed route does not reset secretsUnreadable, and a flag
// left from an earlier account would change the exit code chosen here.
std::optional<int> chooseAccount(const QCommandLineParser &parser, const char *command,
                                 StoredAccount *out, QTextStream &err)
{
    QString error;
    if (chosenAccount(parser, out, &error))
        return std::nullopt;
    if (!out->secretsUnreadable)
        return CliOptions::usage(err, command, error);
    // Written without usage(), since its pointer to --help would not help with a secret store that
    // cannot be read.
    err << "quellmail-cli " << command << ": " << DisplayText::sanitized(error, 1000) << '\n';
    return ExitCode::SecretsUnreadable;
}

// Accounts that could not be read stay in the list with their `problem` set, so the caller can
// name them instead of silently passing over them. The machine key is fetched once for all names.
QList<StoredAccount> storedAccounts()
{
    const QString key = machineKeyText();
    QList<StoredAccount> list;
    for (const QString &name : Accounts::accountNames())
        list << load(name, key);
    return list;
}

bool storedAccount(const QString &name, StoredAccount *out, QString *error)
{
    if (!Accounts::accountExists(name)) {
        *error = QStringLiteral("no stored account \"") + DisplayText::sanitized(name, 100) +
                 QLatin1Char('"');
        return false;
    }
    *out = load(name, machineKeyText());
    // *out is already filled when this fails, and chooseAccount() relies on that to read
    // secretsUnreadable from it.
    if (!out->problem.isEmpty()) {
        *error = QStringLiteral("the stored account \"") + DisplayText::sanitized(name, 100) +
                 QStringLiteral("\": ") + out->problem;
        return false;
    }
    return true;
}

bool defaultStoredAccount(StoredAccount *out, QString *error)
{
    const QString name = Accounts::defaultAccountName();
    // This route is taken when no account option was given, hence the message asks for --host.
    if (name.isEmpty()) {
        *error = QStringLiteral("--host is required (no default account is stored)");
        return false;
    }
    return storedAccount(name, out, error);
}

bool chosenAccount(const QCommandLineParser &parser, StoredAccount *out, QString *error)
{
    // --password-file alone does not count as typed: it leads to the stored route and is refused
    // there, so that a default account never runs with another password. --user alone does count
    // and ends at "--host is required".
    const bool typed = parser.isSet(QStringLiteral("host")) || parser.isSet(QStringLiteral("user"));
    const bool named = parser.isSet(QStringLiteral("account"));
    if (named || !typed) {
        if (typed || parser.isSet(QStringLiteral("password-file"))) {
            *error = QStringLiteral("a stored account brings its own host, user and password: "
                                    "drop --host, --user and --password-file");
            return false;
        }
        try {
            const bool found =
                named ? storedAccount(parser.value(QStringLiteral("account")), out, error)
                      : defaultStoredAccount(out, error);
            if (!found)
                return false;
        } catch (const StoreError &e) {
            *error = e.message;
            return false;
        }
        // A token account may have an empty password; its access token is fetched later by
        // prepareToken().
        if (out->account.host.isEmpty() || out->account.user.isEmpty() ||
            (out->account.password.isEmpty() && !out->usesToken())) {
            *error = QStringLiteral("the stored account \"") +
                     DisplayText::sanitized(out->name, 100) +
                     QStringLiteral("\" has an empty host, user or password");
            return false;
        }
    } else {
        out->account.host = parser.value(QStringLiteral("host"));
        out->account.user = parser.value(QStringLiteral("user"));
        if (out->account.host.isEmpty()) {
            *error = QStringLiteral("--host is required");
            return false;
        }
        if (out->account.user.isEmpty()) {
            *error = QStringLiteral("--user is required");
            return false;
        }
        // Comes after the host and user checks, so a missing option is reported before any
        // password is looked for.
        if (!typedPassword(parser.value(QStringLiteral("password-file")), &out->account.password,
                           error))
            return false;
    }
    QString why;
    // Both routes parse the host here, with 110 as the port when none is given; the message says
    // whether the bad host was stored or typed.
    if (!out->account.setHost(out->account.host, 110, &why)) {
        *error = (named || !typed ? QStringLiteral("bad stored host: ")
                                  : QStringLiteral("bad --host: ")) +
                 why;
        return false;
    }
    // Follows setHost() because the stored pin belongs to the parsed host. A typed account has not
    // been through load(), so this is where it gets its pin.
    Certificates::applyStoredTrust(&out->account);
    return true;
}

QString defaultListPath()
{
    QString dir;
    try {
        // An unreadable store is treated like an unset work directory: the bare file name is
        // returned, which resolves against the current folder.
        dir = Options::workDir();
    } catch (const StoreError &) {
        dir.clear();
    }
    return dir.isEmpty() ? Options::kSpamersFileName : Options::spamersPath(dir);
}

// `quellmail-cli accounts`: the stored accounts, names and hosts, never a password.
int runAccounts(const QStringList &args, QTextStream &out, QTextStream &err)
{
    if (!args.isEmpty()) {
        if (args.first() == QLatin1String("--help") || args.first() == QLatin1String("-h")) {
            // Index 1 is this command's row in the table of subcommands(); moving that row would
            // print another command's help.
            out << subcommands().at(1).help;
            return ExitCode::Ok;
        }
        err << "quellmail-cli accounts: unexpected argument \""
            << DisplayText::sanitized(args.first(), 100) << "\"\n";
        return ExitCode::Usage;
    }
    try {
        const QStringList names = Accounts::accountNames();
        const QString defaultName = Accounts::defaultAccountName();
        for (const QString &name : names) {
            RegistryKey key;
            QString host;
            // Caught per account, so one unreadable entry does not end the listing. The host is
            // read straight from the key, as load() would also fetch the password.
            try {
                if (key.openKey(Accounts::accountKeyPath(name), false))
                    host = key.readString(Accounts::kHost);
            } catch (const StoreError &) {
                host = QStringLiteral("(not readable)");
            }
            QString method;
            QString kept;
            try {
                const AccountSignIn signIn = AccountSignIns::load(name);
                method = AccountSignIns::describe(signIn);
                // Where the account's secret is: its sign-in, or its password.
                if (signIn.usesToken()) {
                    const TokenStore::Place place = TokenStore::place(name);
                    kept = place == TokenStore::Place::None ? QStringLiteral("not signed in")
                                                            : TokenStore::placeName(place);
                } else {
                    const Accounts::PasswordPlace place = Accounts::passwordPlace(name);
                    kept = place == Accounts::PasswordPlace::None
                               ? QStringLiteral("no password stored")
                               : Accounts::passwordPlaceName(place);
                }
            } catch (const StoreError &) {
                // Also replaces a method that was already described when only the lookup of the
                // secret's place failed; `kept` is then empty.
                method = QStringLiteral("(not readable)");
            }
            out << DisplayText::sanitized(name) << '\t' << DisplayText::sanitized(host) << '\t'
                << method;
            // The column is left out, not left blank, so "(default)" is the fifth field normally
            // but the fourth after an unreadable sign-in.
            if (!kept.isEmpty())
                out << '\t' << kept;
            if (name == defaultName)
                out << "\t(default)";
            out << '\n';
        }
        // Goes to err and still ends with Ok: an empty store is no failure, and standard output
        // stays empty for scripts.
        if (names.isEmpty())
            err << "No accounts are stored.\n";
    } catch (const StoreError &e) {
        err << "quellmail-cli accounts: " << DisplayText::sanitized(e.message, 1000) << '\n';
        return ExitCode::Usage;
    }
    return ExitCode::Ok;
}

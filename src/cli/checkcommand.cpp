// quellmail-cli check: everything between a Host text and a mailbox, step by step, with hints.
#include "sessionoptions.h"
#include "storedaccounts.h"
#include "subcommands.h"
#include "typedpassword.h"

#include "oauth/providers.h"
#include "pop3/connectioncheck.h"
#include "settings/certificates.h"
#include "text/displaytext.h"

#include <QCommandLineParser>

// runCheck hands this to CliOptions::parse. Its closing lines describe what checkEnded returns, so
// the two must change together.
const char checkHelp[] =
    "quellmail-cli check --host H [--user U] [options]\n"
    "quellmail-cli check --account NAME [options]\n"
    "  Checks the way to a mailbox step by step and says what it found: the name lookup,\n"
    "  the TCP connection and its time, TLS (version, cipher, certificate subject, issuer,\n"
    "  expiry, SHA-256, verification), the greeting, CAPA and the SASL mechanisms, and\n"
    "  with a user and a password (or a stored account) the login and the message count.\n"
    "  A failed step comes with a hint. Nothing is deleted.\n"
    "  --host H            the POP3 server, as for clean\n"
    "  --user U            log in as U; the password from --password-file or\n"
    "                      QUELLMAIL_PASSWORD (without one, the check stops before login)\n"
    "  --password-file F   read the password from the first line of file F\n"
    "  --account NAME      check the stored account NAME, with its password or OAuth2 sign-in\n"
    "  --ca-file F, --trust-fingerprint SHA256, --require-tls   as for list\n"
    "  The exit code is 0 when every step passed, 3 when the connection or TLS failed,\n"
    "  4 when the login was refused.\n";

namespace {

// Shows the steps and gives the exit code.
int checkEnded(const ConnectionCheck::Input &input, const QList<ConnectionCheck::Step> &steps,
               QTextStream &out)
{
    // Done before the steps are judged, so a STLS upgrade is remembered even when the login after
    // it fails. Without a parsed server there is no host and port to remember it under.
    if (ConnectionCheck::upgradedWithStls(steps) && input.hasServer())
        rememberSpokeTls(input.server.key());
    out << ConnectionCheck::format(steps);
    out.flush();
    // The first failed step alone decides the exit code. Steps are told apart by name: "Login" and
    // "Host" have codes of their own, and a step under another name counts as a failed connection.
    for (const ConnectionCheck::Step &s : steps) {
        if (s.ok)
            continue;
        if (s.name == QLatin1String("Login"))
            return ExitCode::LoginRefused;
        return s.name == QLatin1String("Host") ? ExitCode::Usage : ExitCode::ConnectFailed;
    }
    return ExitCode::Ok;
}

} // namespace

// Fills one Input from a stored account or from the options, lays the TLS options over its trust,
// then runs the check and returns the code checkEnded picks.
int runCheck(const QStringList &args, QTextStream &out, QTextStream &err)
{
    QCommandLineParser parser;
    CliOptions::addMailboxOptions(parser);
    // A value here means the command is already over, and it is the exit code to return.
    if (const auto ended = CliOptions::parse(parser, args, "check", checkHelp,
                                             CliOptions::Arguments::None, out, err))
        return *ended;
    const QCommandLineOption host = CliOptions::host();
    const QCommandLineOption user = CliOptions::user();
    const QCommandLineOption passwordFile = CliOptions::passwordFile();
    const QCommandLineOption account = CliOptions::account();
    const auto usage = [&err](const QString &message) {
        return CliOptions::usage(err, "check", message);
    };

    ConnectionCheck::Input input;
    QString error;
    StoredAccount stored;
    if (parser.isSet(account)) {
        // chooseAccount refuses --host, --user and --password-file beside it.
        if (const auto failed = chooseAccount(parser, "check", &stored, err))
            return *failed;
        // Must come before the copies below, which take the access token from stored.
        if (const int refused = prepareToken(&stored, err); refused != ExitCode::Ok)
            return refused;
        // Assigns only the MailAccount part of input; the password and the token are not in it and
        // follow on their own.
        static_cast<MailAccount &>(input) = stored.account;
        input.password = stored.account.password.toLocal8Bit();
        input.accessToken = stored.account.accessToken;
    } else {
        if (!parser.isSet(host) || parser.value(host).isEmpty())
            return usage(QStringLiteral("--host or --account is required"));
        // The result is not tested: a text that does not parse leaves server empty, the case
        // checkEnded guards with hasServer().
        input.setHost(parser.value(host));
        input.user = parser.value(user);
        Certificates::applyStoredTrust(&input);
        // Without a user, or with neither password source, the password stays empty. The variable
        // counts as given even when it is set to an empty value.
        if (!input.user.isEmpty() &&
            (parser.isSet(passwordFile) || qEnvironmentVariableIsSet("QUELLMAIL_PASSWORD"))) {
            QString password;
            if (!typedPassword(parser.value(passwordFile), &password, &error))
                return usage(error);
            input.password = password.toLocal8Bit();
        }
    }
    // Runs for both kinds of account and after the stored trust is in place, so the options work
    // on top of it.
    if (!applyTlsOptions(parser, &input.trust, &error))
        return usage(error);
    if (const ProviderPreset *p = Providers::forHost(input.host))
        input.loginHint = p->loginHint;

    // The check runs from the program's event loop, as a clean does.
    ConnectionCheck check;
    // check lives in this frame and the lambdas hold input and out by reference, so runToEnd may
    // return only once ended has been called.
    return runToEnd([&](const std::function<void(int)> &ended) {
        // Connected before start, so a check that finishes at once still reaches ended.
        QObject::connect(&check, &ConnectionCheck::finished, &check,
                         [&input, ended, &out](const QList<ConnectionCheck::Step> &steps) {
                             ended(checkEnded(input, steps, out));
                         });
        check.start(input);
    });
}

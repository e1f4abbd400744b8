// `quellmail-cli clean`: one cleaning run by sender on a terminal.
#include "rulescommands.h"
#include "sessionoptions.h"
#include "stopsignal.h"
#include "storedaccounts.h"
#include "subcommands.h"
#include "terminalui.h"

#include "deleted/binsettings.h"
#include "filter/cleanrun.h"
#include "filter/runguard.h"
#include "filter/spammerlist.h"
#include "learn/learnedscore.h"
#include "learn/learnedstep.h"
#include "oauth/providers.h"
#include "pop3/pop3session.h"
#include "rules/rules.h"
#include "settings/accounts.h"
#include "settings/authservid.h"
#include "settings/options.h"
#include "settings/store.h"
#include "text/displaytext.h"

#include <QCommandLineParser>
#include <QFile>

namespace {

// How long a run waits for another process's run on the same mailbox.
constexpr int RunLockWaitMs = 2000;

int usage(QTextStream &err, const QString &message)
{
    return CliOptions::usage(err, "clean", message);
}

// The report of one cleaning run that ended with result; returns the exit code.
int reportRun(CleanRun::Result result, CleanRun &run, Pop3Session &client, TerminalCleanUi &ui,
              const CleanAccount &account, const CleanOptions &options, QTextStream &out,
              QTextStream &err)
{

    // A session refused for want of TLS (--require-tls) ends at login, before USER: it is a
    // failed connection.
    const bool noTls = result == CleanRun::Result::EndedEarly &&
                       client.lastError().code == Pop3Error::Code::TlsFailed;
    if (result == CleanRun::Result::ConnectFailed || result == CleanRun::Result::LoginFailed ||
        noTls)
        reportConnectFailure(err, client.lastError(), QStringLiteral("  "));
    if (result == CleanRun::Result::LoginFailed) {
        // What the big providers want that a refused login does not say.
        if (const ProviderPreset *p = Providers::forHost(account.host);
            p && !p->loginHint.isEmpty())
            err << "  hint: " << p->loginHint << '\n';
    }
    if (noTls)
        return ExitCode::ConnectFailed;
    if (options.dryRun && result == CleanRun::Result::Completed)
        out << "Dry run: " << run.wouldDeleteCount() << " spam msgs found, none deleted.\n";
    if (options.recordSenders)
        out << ui.sendersText();
    out.flush();
    err.flush();

    switch (result) {
    case CleanRun::Result::Completed: {
        // Kept messages are named, so a run that left some behind is not mistaken for a clean
        // one.
        const QList<CleanRun::Unreadable> unreadable = run.unreadable();
        const QList<QPair<int, QString>> refused = client.refusedDeletions();
        if (!unreadable.isEmpty()) {
            QStringList numbers;
            for (const CleanRun::Unreadable &u : unreadable)
                numbers << QString::number(u.number);
            err << unreadable.size()
                << " msg(s) could not be read and were kept: " << numbers.join(QStringLiteral(", "))
                << '\n';
        }
        for (const auto &r : refused)
            err << "Message " << r.first
                << " was not deleted (server: " << DisplayText::sanitized(r.second, 200) << ")\n";
        err.flush();
        // Spam kept because the store could not be used: the store's code, as --help says.
        if (run.storeUnusable() && run.keptForCopyCount() != 0)
            return ExitCode::StoreFailed;
        return unreadable.isEmpty() && refused.isEmpty() && run.keptForCopyCount() == 0
                   ? ExitCode::Ok
                   : ExitCode::SomeKept;
    }
    case CleanRun::Result::ConnectFailed:
        return ExitCode::ConnectFailed;
    case CleanRun::Result::LoginFailed:
        return ExitCode::LoginRefused;
    case CleanRun::Result::Skipped:
        return ExitCode::Usage;
    case CleanRun::Result::OutcomeUnknown:
        // The report on standard output said it; no count is claimed either way.
        return ExitCode::OutcomeUnknown;
    case CleanRun::Result::Refused:
    case CleanRun::Result::TooSoon:
    case CleanRun::Result::EndedEarly:
        break;
    }
    if (result == CleanRun::Result::EndedEarly)
        err << "The run ended before its report.\n";
    return ExitCode::EndedEarly;
}

} // namespace

int runClean(const QStringList &args, QTextStream &out, QTextStream &err)
{
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    CliOptions::addMailboxOptions(parser,
                                  CliOptions::List | CliOptions::Rules | CliOptions::AuthservId);
    const QCommandLineOption preview(QStringLiteral("preview"));
    const QCommandLineOption dryRun(QStringLiteral("dry-run"));
    const QCommandLineOption verbose(QStringLiteral("verbose"));
    const QCommandLineOption senders(QStringLiteral("senders"));
    const QCommandLineOption all(QStringLiteral("all"));
    const QCommandLineOption noCopy(QStringLiteral("no-copy"));
    const QCommandLineOption rescan(QStringLiteral("rescan"));
    const QCommandLineOption learnedOption(QStringLiteral("learned"));
    const QCommandLineOption retrLimit(QStringLiteral("retr-limit"), {}, QStringLiteral("KB"));
    parser.addOptions(
        {preview, dryRun, verbose, senders, all, noCopy, rescan, learnedOption, retrLimit});
    if (const auto ended = CliOptions::parse(parser, args, "clean", subcommands().first().help,
                                             CliOptions::Arguments::None, out, err))
        return *ended;
    const QCommandLineOption host = CliOptions::host();
    const QCommandLineOption user = CliOptions::user();
    const QCommandLineOption passwordFile = CliOptions::passwordFile();
    const QCommandLineOption account = CliOptions::account();
    const QCommandLineOption listFile = CliOptions::listFile();
    const QCommandLineOption rulesFile = CliOptions::rulesFile();
    const QCommandLineOption authserv = CliOptions::authservId();
    if (parser.isSet(account) && parser.isSet(all))
        return usage(err, QStringLiteral("--account and --all exclude each other"));
    // Without TOP, messages up to this size are read whole to judge their header.
    qint64 retrLimitKb = 256;
    if (parser.isSet(retrLimit)) {
        bool ok = false;
        retrLimitKb = parser.value(retrLimit).toLongLong(&ok);
        if (!ok || retrLimitKb < 0 || retrLimitKb > 1024 * 1024)
            return usage(err, QStringLiteral("--retr-limit takes a size in KB from 0 to 1048576"));
    }

    QList<StoredAccount> targets;
    QString error;
    if (parser.isSet(all)) {
        if (parser.isSet(host) || parser.isSet(user) || parser.isSet(passwordFile))
            return usage(err, QStringLiteral("a stored account brings its own host, user and "
                                             "password: drop --host, --user and --password-file"));
        targets = storedAccounts();
    } else {
        StoredAccount one;
        if (const auto failed = chooseAccount(parser, "clean", &one, err))
            return *failed;
        targets << one;
    }
    for (StoredAccount &t : targets) {
        if (!applyTlsOptions(parser, &t.account.trust, &error))
            return usage(err, error);
    }
    if (parser.isSet(all) && targets.isEmpty()) {
        out << "No accounts are stored.\n";
        return ExitCode::Ok;
    }

    const QString listPath = parser.isSet(listFile) ? parser.value(listFile) : defaultListPath();
    // The matcher is built once for every account of the run, at the first header, from the
    // file's text as read.
    SpammerList list;
    QString warning;
    if (!list.loadFile(listPath, &error, &warning))
        return usage(err,
                     QStringLiteral("cannot read the spammer list ") + listPath + ": " + error);
    if (!warning.isEmpty())
        err << warning << '\n';

    // Rules.txt beside the list is read when it is there; --rules names another file. A line
    // that does not parse is named and left out; the others are used.
    RuleSet rules;
    const QString rulesPath =
        parser.isSet(rulesFile) ? parser.value(rulesFile) : defaultRulesPath();
    if ((parser.isSet(rulesFile) || QFile::exists(rulesPath)) && !loadRules(rulesPath, &rules, err))
        return ExitCode::Usage;

    CleanOptions options;
    options.preview = parser.isSet(preview);
    options.recordSenders = parser.isSet(senders);
    options.dryRun = parser.isSet(dryRun);
    options.rescan = parser.isSet(rescan);
    options.keep.enabled = true;
    options.keep.settings = BinSettings::load();
    options.keep.copies = options.keep.settings.keepCopies && !parser.isSet(noCopy);
    options.keep.flow = DeletionFlow::CliClean;
    options.rules = &rules;

    // The learned score: shown always, acting when turned on (and its model ready).
    bool scoreActs = parser.isSet(learnedOption);
    if (!scoreActs) {
        try {
            scoreActs = Options::isSet(Options::kLearnedScore);
        } catch (const StoreError &) {
            scoreActs = false;
        }
    }
    const QString modelPath = LearnedScore::defaultPath();
    LearnedModel model;
    bool haveModel = true;
    {
        QString modelError;
        if (!LearnedScore::loadFile(modelPath, &model, &modelError)) {
            err << "quellmail-cli clean: the learned score's file "
                << DisplayText::sanitized(modelPath, 200)
                << " cannot be used: " << DisplayText::sanitized(modelError) << '\n';
            if (scoreActs)
                return ExitCode::Usage;
            err << "  The run goes on without the score.\n";
            haveModel = false;
        }
    }
    // A model with nothing of one kind says nothing: the run is then exactly as without it.
    const auto scoring = [&] {
        return haveModel && model.spamMessages() > 0 && model.hamMessages() > 0 ? &model : nullptr;
    };
    options.learned.model = scoring();
    options.learned.acts = scoreActs;

    TerminalCleanUi ui(out, err);
    ui.setVerbose(parser.isSet(verbose));
    ui.setRulesDecide(!rules.isEmpty());
    Pop3Session client;
    client.setRetrLimit(retrLimitKb * 1024);
    CleanRun run(client, ui);
    StopSignal stop;
    bool stopped = false;
    QObject::connect(&stop, &StopSignal::stopRequested, &run, [&] {
        stopped = true;
        if (run.running())
            run.stop();
    });

    // The accounts one after the other, each run started from the event loop; the next one
    // starts when the last one has finished.
    int exitCode = ExitCode::Ok;
    int index = 0;
    std::function<void(int)> finished;
    StoredAccount *current = nullptr;
    CleanOptions currentOptions;
    QString storedId;
    // The mailbox of the run under way, held from the token refresh to the run's end: a second
    // quellmail-cli (or the window) on it waits briefly, then says a run is in progress.
    RunGuard::Claim claim;
    std::function<void()> next;
    // The run of one account whose token, if any, is in: false when it did not start.
    std::function<bool(StoredAccount &)> startRun;
    next = [&] {
        while (index < targets.size()) {
            StoredAccount &target = targets[index++];
            if (stopped)
                break;
            if (parser.isSet(all)) {
                out << "Account " << DisplayText::sanitized(target.name) << " ("
                    << DisplayText::sanitized(target.account.host) << ")\n";
                HostSpec spec;
                if (!target.problem.isEmpty()) {
                    err << "  skipped: " << DisplayText::sanitized(target.problem, 1000) << '\n';
                    if (exitCode == ExitCode::Ok)
                        exitCode = ExitCode::Usage;
                    continue;
                }
                if (target.account.host.isEmpty() || target.account.user.isEmpty() ||
                    (target.account.password.isEmpty() && !target.usesToken())) {
                    out << "  skipped: host, user or password is empty\n";
                    continue;
                }
                if (!HostSpec::parse(target.account.host, &spec, &error)) {
                    err << "  skipped: bad host: " << DisplayText::sanitized(error, 1000) << '\n';
                    if (exitCode == ExitCode::Ok)
                        exitCode = ExitCode::Usage;
                    continue;
                }
            }
            claim.release();
            claim = RunGuard::shared().claim(
                RunGuard::mailboxKey(target.account.host, target.account.user), RunLockWaitMs);
            if (!claim) {
                err << "quellmail-cli clean: " << RunGuard::otherProcessText() << '\n';
                if (exitCode == ExitCode::Ok)
                    exitCode = ExitCode::EndedEarly;
                continue;
            }
            // Refreshed right before the session: an access token lives about an hour. The
            // accounts go on from the refresh's answer.
            if (target.usesToken()) {
                prepareToken(&target, err, [&, t = &target](int refused) {
                    if (refused != ExitCode::Ok && exitCode == ExitCode::Ok)
                        exitCode = refused;
                    if (refused != ExitCode::Ok || stopped || !startRun(*t))
                        next();
                });
                return;
            }
            if (startRun(target))
                return;
        }
        claim.release();
        finished(exitCode);
    };
    startRun = [&](StoredAccount &target) {
        // The provider's authserv-id: given, else stored with the account, else learned by
        // this run and then stored, so later fields are judged against the first ones seen.
        CleanOptions accountOptions = options;
        accountOptions.authservId = parser.value(authserv).toUtf8();
        const bool stored = !target.name.isEmpty();
        if (stored)
            accountOptions.judgedPath = Accounts::judgedFilePath(target.name);
        storedId.clear();
        if (accountOptions.authservId.isEmpty() && stored) {
            try {
                storedId = AuthservId::stored(target.name);
            } catch (const StoreError &) {
                storedId.clear();
            }
            accountOptions.authservId = storedId.toUtf8();
        }
        current = &target;
        currentOptions = accountOptions;
        return run.start(target.account, list, accountOptions);
    };
    QObject::connect(&run, &CleanRun::runFinished, &run, [&](CleanRun::Result result) {
        StoredAccount &target = *current;
        const int code =
            reportRun(result, run, client, ui, target.account, currentOptions, out, err);
        // What the user and the list decided teaches the score, for this account's next
        // message and the next account's.
        if (haveModel && !options.dryRun && !run.userDecisions().isEmpty()) {
            QString learnError;
            if (!LearnedScore::learnInto(modelPath, run.userDecisions(), &learnError) ||
                !LearnedScore::loadFile(modelPath, &model, &learnError))
                err << "The learned score could not learn this run's decisions: "
                    << DisplayText::sanitized(learnError) << '\n';
            options.learned.model = scoring();
        }
        const bool stored = !target.name.isEmpty();
        const QByteArray learned = run.learnedAuthservId();
        if (stored && storedId.isEmpty() && !learned.isEmpty() && !parser.isSet(authserv)) {
            try {
                AuthservId::store(target.name, QString::fromUtf8(learned));
                out << "Learned the authserv-id " << DisplayText::fromBytes(learned, 200)
                    << " for the account " << DisplayText::sanitized(target.name, 100) << ".\n";
            } catch (const StoreError &e) {
                err << "The authserv-id could not be stored: " << e.message << '\n';
            }
        }
        if (exitCode == ExitCode::Ok)
            exitCode = code;
        claim.release();
        // From the event loop: the run that just ended is done with its last step.
        QMetaObject::invokeMethod(&run, next, Qt::QueuedConnection);
    });
    return runToEnd([&](const std::function<void(int)> &done) {
        finished = done;
        next();
    });
}

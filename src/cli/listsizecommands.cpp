// `quellmail-cli list` and `quellmail-cli size`: the mailbox by message size on a terminal.
#include "rulescommands.h"
#include "sessionoptions.h"
#include "stopsignal.h"
#include "storedaccounts.h"
#include "subcommands.h"

#include "deleted/binsettings.h"
#include "filter/copythendelete.h"
#include "filter/headerscan.h"
#include "filter/runguard.h"
#include "filter/sessionopening.h"
#include "pop3/pop3session.h"
#include "pop3/sizecleanheaders.h"
#include "rules/rules.h"
#include "settings/authservid.h"
#include "settings/store.h"
#include "text/displaytext.h"

#include <QCommandLineParser>
#include <QSet>
#include <QTimer>

#include <memory>
#include <optional>

namespace {

// After Ctrl-C, the QUIT under way may take this long in all before the connection is closed
// without it, whatever the server sends meanwhile.
constexpr int StopDeadlineMs = 3000;

using CliOptions::usage;

// How long a run waits for another process's run on the same mailbox.
constexpr int RunLockWaitMs = 2000;

// Parses the words and claims the mailbox; gives the exit code when the command ends here
// (help, usage, a run in progress), no value when it goes on.
std::optional<int> parse(QCommandLineParser &parser, const QStringList &args, const char *command,
                         const char *help, StoredAccount *target, RunGuard::Claim *claim,
                         QTextStream &out, QTextStream &err)
{
    if (const auto ended =
            CliOptions::parse(parser, args, command, help, CliOptions::Arguments::None, out, err))
        return *ended;
    QString error;
    if (const auto failed = chooseAccount(parser, command, target, err))
        return failed;
    if (!applyTlsOptions(parser, &target->account.trust, &error))
        return usage(err, command, error);
    // The mailbox is this run's from the token refresh on: another process's run on it is
    // waited for briefly, then named.
    *claim = RunGuard::shared().claim(
        RunGuard::mailboxKey(target->account.host, target->account.user), RunLockWaitMs);
    if (!*claim) {
        err << "quellmail-cli " << command << ": " << RunGuard::otherProcessText() << '\n';
        return ExitCode::EndedEarly;
    }
    if (const int refused = prepareToken(target, err); refused != ExitCode::Ok)
        return refused;
    return std::nullopt;
}

// Calls step(i, next) for i from 0 to n - 1, one after another, then done. A step whose next
// comes at once does not nest: the loop goes on here, so a long list costs no stack.
class Loop : public std::enable_shared_from_this<Loop>
{
public:
    using Step = std::function<void(int, const std::function<void()> &)>;
    static void run(int n, Step step, std::function<void()> done)
    {
        auto loop = std::make_shared<Loop>();
        loop->m_n = n;
        loop->m_step = std::move(step);
        loop->m_done = std::move(done);
        loop->go();
    }

private:
    void go()
    {
        const std::shared_ptr<Loop> self = shared_from_this();
        m_inside = true;
        while (m_at < m_n) {
            m_nextCame = false;
            m_step(m_at++, [self] {
                if (self->m_inside)
                    self->m_nextCame = true;
                else
                    self->go();
            });
            if (!m_nextCame) {
                m_inside = false;
                return;
            }
        }
        m_inside = false;
        m_done();
    }

    int m_n = 0;
    int m_at = 0;
    bool m_inside = false;
    bool m_nextCame = false;
    Step m_step;
    std::function<void()> m_done;
};

// One session of list or size: connect, log in, the command's work, and Ctrl-C, from the
// program's event loop. Every way it can end maps to one exit code; no exception leaves it.
class Session : public SessionUi
{
public:
    Session(const char *command, QTextStream &err) : m_command(command), m_err(err)
    {
        QObject::connect(&m_stop, &StopSignal::stopRequested, &m_session, [this] { stop(); });
    }

    Pop3Session &session() { return m_session; }
    bool stopped() const { return m_stopped; }
    // What Ctrl-C does besides its own (a task that stops itself).
    void onStop(std::function<void()> stop) { m_onStop = std::move(stop); }

    // The opening's steps for list and size.
    static SessionOpening::Steps steps()
    {
        SessionOpening::Steps steps;
        steps.statusTexts = false;
        steps.refuseWithoutTls = true;
        steps.count = false;
        return steps;
    }

    // The exit code of an opening that did not log in (reported); no value when logged in.
    std::optional<int> openingCode(SessionOpening::Outcome outcome, const CleanAccount &account)
    {
        switch (outcome) {
        case SessionOpening::Outcome::LoggedIn:
            return std::nullopt;
        case SessionOpening::Outcome::ConnectFailed:
            return m_stopped ? stoppedCode() : ExitCode::ConnectFailed;
        case SessionOpening::Outcome::NoTls:
            noTls(account);
            return ExitCode::ConnectFailed;
        case SessionOpening::Outcome::LoginRefused:
            m_session.abort();
            return ExitCode::LoginRefused;
        }
        return ExitCode::EndedEarly;
    }

    void noTls(const CleanAccount &account)
    {
        m_err << "quellmail-cli " << m_command << ": Connect failed.\n  "
              << DisplayText::sanitized(account.host, 100)
              << " offers no TLS (neither pop3s:// nor STLS) and --require-tls is set: "
                 "nothing was sent\n";
    }

    // The session ended before its report: a failure or Ctrl-C.
    int endedEarly() { return endedEarly(m_session.lastError()); }
    int endedEarly(const Pop3Error &e)
    {
        if (m_stopped)
            return stoppedCode();
        m_err << "quellmail-cli " << m_command
              << ": the run ended early: " << DisplayText::sanitized(e.message, 1000);
        if (!e.serverText.isEmpty())
            m_err << " (server: " << DisplayText::fromBytes(e.serverText, 200) << ")";
        m_err << "\n";
        m_session.abort();
        return ExitCode::EndedEarly;
    }

    // To be called directly before Quit(). Called later, a Ctrl-C during QUIT would cut the
    // connection at once; called earlier, a Ctrl-C during the work would only start the deadline.
    // The flag is not reset.
    void enterQuit() { m_quitting = true; }

private:
    // SessionUi: a terminal has no status line; the failures go to stderr.
    void setStatus(const QString &) override {}
    void tlsSpoken(const QString &hostKey) override { rememberSpokeTls(hostKey); }
    void setTooltip(const QString &) override {}
    void connectFailed(const QString &, const Pop3Error &cause) override
    {
        // Ctrl-C cut the connect short: said as a stop.
        if (m_stopped)
            return;
        m_err << "quellmail-cli " << m_command << ": Connect failed.\n";
        reportConnectFailure(m_err, cause, QStringLiteral("  "));
    }
    void loginNotNow(const QString &text, const Pop3Error &cause) override
    {
        m_err << "quellmail-cli " << m_command << ": " << text;
        if (!cause.serverText.isEmpty())
            m_err << " (server: " << DisplayText::fromBytes(cause.serverText, 200) << ")";
        m_err << "\n";
    }
    void loginRefused(const QString &, const Pop3Error &cause) override
    {
        m_err << "quellmail-cli " << m_command << ": Unauthorized access...";
        if (!cause.serverText.isEmpty())
            m_err << " (server: " << DisplayText::fromBytes(cause.serverText, 200) << ")";
        m_err << "\n";
    }

    // Before QUIT nothing waits to be committed: the connection closes at once. A QUIT under
    // way gets a fixed deadline, then the connection closes without it.
    void stop()
    {
        if (m_stopped)
            return;
        m_stopped = true;
        if (m_onStop) {
            m_onStop();
            return;
        }
        if (!m_quitting) {
            m_session.abort();
            return;
        }
        m_session.quitWithin(StopDeadlineMs, [](bool) {});
    }

    int stoppedCode()
    {
        m_err << "quellmail-cli " << m_command << ": stopped (Ctrl-C or SIGTERM)\n";
        m_session.abort();
        return ExitCode::EndedEarly;
    }

    const char *m_command;
    QTextStream &m_err;
    Pop3Session m_session;
    StopSignal m_stop;
    std::function<void()> m_onStop;
    bool m_stopped = false;
    bool m_quitting = false;
};

} // namespace

const char listHelp[] =
    "quellmail-cli list --host H --user U [options]\n"
    "quellmail-cli list [--account NAME] [options]\n"
    "  One line per message: number, a tab, the size in KB (octets div 1024), a tab, the\n"
    "  sender line, a tab, the subject line (empty when the header has none).\n"
    "  --host H            POP3 server: host (port 110, STLS when offered), host:port,\n"
    "                      or pop3s://host[:port] (TLS from the first byte, port 995)\n"
    "  --user U            the mailbox user name\n"
    "  --password-file F   read the password from the first line of file F;\n"
    "                      without it the environment variable QUELLMAIL_PASSWORD is used\n"
    "  --account NAME      the account stored under NAME (as for clean); without --host\n"
    "                      and --account the default account is used\n"
    "  --ca-file F         also trust the CA certificate(s) in PEM file F\n"
    "                      (a certificate trusted in the window is trusted here too)\n"
    "  --trust-fingerprint SHA256\n"
    "                      trust the server certificate with this SHA-256 fingerprint\n"
    "                      (64 hex digits, colons allowed), as a failed check prints it\n"
    "  --require-tls       refuse a session without TLS (pop3s:// or STLS): nothing is sent\n"
    "  Ctrl-C ends the session at once; nothing is deleted.\n";

const char sizeHelp[] =
    "quellmail-cli size --host H --user U --limit KB [--dry-run] [options]\n"
    "quellmail-cli size [--account NAME] --limit KB [--dry-run] [options]\n"
    "  Deletes, in one session, every message whose size in KB (octets div 1024) is at or\n"
    "  above the limit; --limit 0 deletes every message. The deletions take effect only when\n"
    "  the server accepts QUIT: on any failure no message is reported deleted.\n"
    "  --limit KB          the size limit in kilobytes (a whole number)\n"
    "  --dry-run           report what would be deleted, send no DELE\n"
    "  --no-copy           delete without keeping a copy first (the log row is still\n"
    "                      written); by default each message is copied before its DELE,\n"
    "                      and one whose copy cannot be made is kept\n"
    "  --rules F           a rules file: a message a keep rule names is kept whatever its\n"
    "                      size (the other rules do not apply to the clean by size)\n"
    "  --host, --user, --password-file, --account, --ca-file, --trust-fingerprint,\n"
    "  --require-tls as for list\n"
    "  Ctrl-C before QUIT closes the session without it: nothing is deleted. During QUIT the\n"
    "  server has 3 s more to confirm; without its answer nothing is reported deleted.\n";

int runList(const QStringList &args, QTextStream &out, QTextStream &err)
{
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    CliOptions::addMailboxOptions(parser);
    StoredAccount target;
    RunGuard::Claim claim;
    if (const auto ended = parse(parser, args, "list", listHelp, &target, &claim, out, err))
        return *ended;

    Session session("list", err);
    HeaderScan scan(session.session(), session);
    session.onStop([&scan] { scan.stop(); });
    HeaderScan::Options options;
    options.steps = Session::steps();
    options.listSizes = true;
    options.which = HeaderScan::Which::Listed;
    options.quitDeadlineMs = StopDeadlineMs;
    QObject::connect(&scan, &HeaderScan::header, &scan,
                     [&](int number, const QByteArray &header, const QString &) {
                         const SizeCleanMessage m = SizeCleanHeaders::message(number, header);
                         out << number << '\t' << scan.sizes().value(number) / 1024 << " KB\t"
                             << DisplayText::fromBytes(m.from) << '\t'
                             << DisplayText::fromBytes(m.subject) << '\n';
                         out.flush();
                     });
    return runToEnd([&](const std::function<void(int)> &ended) {
        QObject::connect(
            &scan, &HeaderScan::finished, &scan, [&, ended](const HeaderScan::Result &result) {
                switch (result.outcome) {
                case HeaderScan::Outcome::Done:
                    // Nothing to commit: the listing is complete whatever QUIT
                    // brings.
                    ended(ExitCode::Ok);
                    return;
                case HeaderScan::Outcome::ConnectFailed:
                    ended(*session.openingCode(SessionOpening::Outcome::ConnectFailed,
                                               target.account));
                    return;
                case HeaderScan::Outcome::NoTls:
                    ended(*session.openingCode(SessionOpening::Outcome::NoTls, target.account));
                    return;
                case HeaderScan::Outcome::LoginRefused:
                    ended(ExitCode::LoginRefused);
                    return;
                case HeaderScan::Outcome::NoSuchMessage:
                case HeaderScan::Outcome::EndedEarly:
                case HeaderScan::Outcome::Stopped:
                    ended(session.endedEarly(result.error));
                    return;
                }
            });
        scan.start(target.account, options);
    });
}

int runSize(const QStringList &args, QTextStream &out, QTextStream &err)
{
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    CliOptions::addMailboxOptions(parser, CliOptions::Rules);
    const QCommandLineOption limitOption(QStringLiteral("limit"), {}, QStringLiteral("KB"));
    const QCommandLineOption dryRun(QStringLiteral("dry-run"));
    const QCommandLineOption noCopy(QStringLiteral("no-copy"));
    parser.addOptions({limitOption, dryRun, noCopy});
    const QCommandLineOption rulesFile = CliOptions::rulesFile();
    StoredAccount target;
    RunGuard::Claim claim;
    if (const auto ended = parse(parser, args, "size", sizeHelp, &target, &claim, out, err))
        return *ended;
    // With rules, a keep rule keeps a message whatever its size; the others do not apply here.
    RuleSet rules;
    if (parser.isSet(rulesFile) && !loadRules(parser.value(rulesFile), &rules, err))
        return ExitCode::Usage;
    const QString limitText = parser.value(limitOption);
    bool ok = !limitText.isEmpty() && limitText.size() <= 9;
    for (QChar c : limitText)
        ok = ok && c >= QLatin1Char('0') && c <= QLatin1Char('9');
    if (!ok)
        return usage(err, "size",
                     QStringLiteral("--limit KB is required: a whole number of "
                                    "kilobytes (0 deletes every message)"));
    const qint64 limit = limitText.toLongLong();
    const bool dry = parser.isSet(dryRun);

    Session session("size", err);
    Pop3Session &client = session.session();
    QList<QPair<int, qint64>> chosen;
    bool deletionsSent = false;
    bool committed = false;
    // A copy before each DELE; a message whose copy cannot be made is kept.
    const BinSettings settings = BinSettings::load();
    CopyKeeper keeper(DeletionFlow::CliSize,
                      DeletedAccount{target.name, target.account.host, target.account.user},
                      settings, settings.keepCopies && !parser.isSet(noCopy));
    QSet<int> requested;
    QByteArray authservId;
    try {
        authservId = AuthservId::stored(target.name).toUtf8();
    } catch (const StoreError &) {
        authservId.clear();
    }

    // The session's steps, one after another from the event loop: the opening, LIST (and UIDL
    // for the copies), the keep rules' headers, the copies and DELEs, QUIT. A failure at any
    // step ends them (the connection closed without QUIT); the report follows.
    SessionOpening opening(client, session);
    QMap<int, qint64> sizes;
    QMap<int, QByteArray> ids;
    std::unique_ptr<CopyThenDelete> deletions;
    std::optional<int> openingCode;
    runToEnd([&](const std::function<void(int)> &endedOnce) {
        // The steps end once: a failure that an abort brings after QUIT changes nothing.
        const auto over = std::make_shared<bool>(false);
        const auto ended = [over, endedOnce](int exitCode) {
            if (*over)
                return;
            *over = true;
            endedOnce(exitCode);
        };
        const auto failed = [&, ended](const std::exception_ptr &) {
            committed = false;
            ended(-1);
        };
        // Runs a step; what it throws ends the steps as a failure does.
        const auto step = [failed](const std::function<void()> &body) {
            try {
                body();
            } catch (...) {
                failed(std::current_exception());
            }
        };
        const auto quit = [&, ended] {
            // The deletions take effect only with the server's answer to QUIT.
            if (client.failed() || session.stopped()) {
                ended(-1);
                return;
            }
            session.enterQuit();
            client.quitWithin(-1, [&, ended](bool accepted) {
                committed = accepted && !client.failed();
                ended(-1);
            });
        };
        const auto deleteChosen = [&, quit, step, failed] {
            if (dry) {
                quit();
                return;
            }
            deletions = std::make_unique<CopyThenDelete>(client, keeper, [&](int n) {
                requested.insert(n);
                deletionsSent = true;
            });
            Loop::run(
                int(chosen.size()),
                [&, step, failed](int at, const std::function<void()> &next) {
                    if (session.stopped()) {
                        next();
                        return;
                    }
                    const auto &c = chosen.at(at);
                    KeptMessage details;
                    details.why =
                        QStringLiteral("size %1 KB, limit %2 KB").arg(c.second).arg(limit);
                    details.number = c.first;
                    details.size = sizes.value(c.first, -1);
                    details.uidl = ids.value(c.first);
                    step([&] { deletions->request(details, {}, next, failed); });
                },
                [&, quit, step, failed] {
                    if (session.stopped()) {
                        quit();
                        return;
                    }
                    step([&] { deletions->settleAll(quit, failed); });
                });
        };
        const auto keepByRules = [&, deleteChosen, failed] {
            if (rules.isEmpty()) {
                deleteChosen();
                return;
            }
            // The headers are read before the first DELE, so the copies' pipeline stays as it
            // is. A header that cannot be read keeps its message: no rule could be asked.
            auto left = std::make_shared<QList<QPair<int, qint64>>>();
            Loop::run(
                int(chosen.size()),
                [&, left, failed](int at, const std::function<void()> &next) {
                    const auto c = chosen.at(at);
                    client.retrieveHeader(
                        c.first,
                        [&, left, c, next](const QByteArray &header) {
                            QString why;
                            if (header.isEmpty()) {
                                why = QStringLiteral("unreadable: ") + client.headerProblem();
                            } else {
                                RuleMessage message(header, sizes.value(c.first, -1), authservId);
                                const Decision d = decide(rules, message, {}, {});
                                if (d.by == Decision::By::KeepRule)
                                    why = d.why;
                            }
                            if (why.isEmpty()) {
                                *left << c;
                            } else {
                                out << "Message " << c.first << " (" << c.second
                                    << " KB) kept: " << DisplayText::sanitized(why) << '\n';
                            }
                            next();
                        },
                        failed);
                },
                [&, left, deleteChosen] {
                    chosen = *left;
                    deleteChosen();
                });
        };
        const auto settleEarlier = [&] {
            const CopyKeeper::Settled settled = keeper.settle(
                ids.values(), sizes.isEmpty()                             ? CopyKeeper::Ids::Empty
                              : !ids.isEmpty() && client.listingsInStep() ? CopyKeeper::Ids::Listed
                                                                          : CopyKeeper::Ids::None);
            if (settled.deleted + settled.kept > 0)
                err << "quellmail-cli size: deletions of an earlier session whose end was not "
                       "known: "
                    << settled.deleted << " carried out, " << settled.kept
                    << " not (still on the server)\n";
            if (settled.unknown > 0)
                err << "quellmail-cli size: " << settled.unknown
                    << " deletion(s) of an earlier session stay unknown: no unique id tells "
                       "whether they were carried out\n";
        };
        const auto listed = [&, keepByRules] {
            for (auto it = sizes.cbegin(); it != sizes.cend(); ++it) {
                // The listed size in KB (octets div 1024) at or above the limit.
                if (it.value() / 1024 >= limit)
                    chosen.append({it.key(), it.value() / 1024});
            }
            keepByRules();
        };
        opening.open(
            target.account, Session::steps(),
            [&, ended, listed, settleEarlier, failed, step](SessionOpening::Outcome outcome) {
                openingCode = session.openingCode(outcome, target.account);
                if (openingCode) {
                    ended(*openingCode);
                    return;
                }
                // Rows an earlier session left pending or unknown are settled by the unique ids.
                const bool settle = !dry && keeper.begin() && keeper.hasUnsettled();
                if (!dry && ((keeper.usable() && keeper.copies()) || settle)) {
                    step([&, settle] {
                        client.listSizesAndIds(
                            [&, listed, settle](const Pop3Session::Listing &listing) {
                                sizes = listing.sizes;
                                ids = listing.ids;
                                if (settle)
                                    settleEarlier();
                                listed();
                            },
                            failed);
                    });
                } else {
                    step([&] {
                        client.listSizes(
                            [&, listed](const QMap<int, qint64> &listedSizes) {
                                sizes = listedSizes;
                                listed();
                            },
                            failed);
                    });
                }
            },
            failed);
    });
    if (openingCode)
        return *openingCode;
    QSet<int> refusedNumbers;
    for (const auto &r : client.refusedDeletions())
        refusedNumbers.insert(r.first);
    // QUIT went out and its answer was lost: neither deleted nor kept.
    const bool unknown = client.deletionsInDoubt() > 0;
    keeper.finish(committed ? DeletedRow::Outcome::Deleted
                  : unknown ? DeletedRow::Outcome::Unknown
                            : DeletedRow::Outcome::Kept,
                  refusedNumbers);
    if (!keeper.keptReport().isEmpty())
        err << "quellmail-cli size: " << DisplayText::sanitized(keeper.keptReport(), 2000) << '\n';
    if (unknown) {
        if (session.stopped())
            err << "quellmail-cli size: stopped (Ctrl-C or SIGTERM)\n";
        out << "The answer to QUIT was lost: " << client.deletionsInDoubt()
            << " deletion(s) may or may not have been carried out.\n";
        return ExitCode::OutcomeUnknown;
    }
    if (!committed) {
        const bool refused = client.lastError().code == Pop3Error::Code::ServerError;
        const int code = session.endedEarly();
        // Without an answer to QUIT the server may or may not have removed them: claim none.
        if (!deletionsSent || refused)
            err << "quellmail-cli size: no message was deleted\n";
        else
            err << "quellmail-cli size: the server did not confirm the deletions; none is "
                   "reported deleted\n";
        return code;
    }
    // Only the DELEs the server accepted were committed by its QUIT.
    QMap<int, QString> refused;
    for (const auto &r : client.refusedDeletions())
        refused.insert(r.first, r.second);
    for (const auto &c : chosen) {
        out << "Message " << c.first << " (" << c.second << " KB) ";
        if (refused.contains(c.first))
            out << "not deleted (server: " << DisplayText::sanitized(refused.value(c.first), 200)
                << ")\n";
        else if (!dry && !requested.contains(c.first))
            out << "kept: no copy could be made\n";
        else
            out << (dry ? "would be deleted" : "deleted") << '\n';
    }
    if (dry)
        out << "Dry run: " << chosen.size() << " msgs would be deleted.\n";
    else
        out << "Done. " << client.acceptedDeletions() << " msgs deleted.\n";
    if (!refused.isEmpty()) {
        err << "quellmail-cli size: " << refused.size() << " msg(s) were not deleted\n";
        return ExitCode::SomeKept;
    }
    if (keeper.keptCount() != 0)
        return ExitCode::SomeKept;
    return ExitCode::Ok;
}

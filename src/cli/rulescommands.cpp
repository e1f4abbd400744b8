// `quellmail-cli rules` and `quellmail-cli explain`: the rules file checked, and one message
// taken apart rule by rule and entry by entry, deleting nothing.
#include "rulescommands.h"

#include "sessionoptions.h"
#include "storedaccounts.h"
#include "subcommands.h"
#include "typedpassword.h"

#include "filter/headerscan.h"
#include "filter/sessionopening.h"
#include "filter/spammerlist.h"
#include "learn/headertokens.h"
#include "learn/learnedscore.h"
#include "pop3/pop3session.h"
#include "rules/rules.h"
#include "settings/authservid.h"
#include "settings/certificates.h"
#include "settings/options.h"
#include "settings/store.h"
#include "text/displaytext.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

using CliOptions::usage;

// A rule has three possible results. Whatever is neither True nor False is printed as undecided,
// so a rule that could not be settled does not read as one that did not match.
const char *truthWord(Truth t)
{
    return t == Truth::True ? "fired" : t == Truth::False ? "no" : "undecided";
}

// Delete and Ask are named explicitly and everything else falls through to "keep", so an action
// added later would be shown as keep until it gets its own word here.
const char *actionWord(Decision::Action a)
{
    return a == Decision::Action::Delete ? "delete" : a == Decision::Action::Ask ? "ask" : "keep";
}

// explain's session on a terminal: no status line; a failure is one line on stderr.
class ExplainUi : public SessionUi
{
public:
    // Holds a reference, not a copy, so the stream must outlive this object; runExplain passes on
    // the stream it was itself given.
    explicit ExplainUi(QTextStream &err) : m_err(err) {}
    void setStatus(const QString &) override {}
    void setTooltip(const QString &) override {}
    // The one callback that does something other than print or ignore: it hands the host key on to
    // rememberSpokeTls.
    void tlsSpoken(const QString &hostKey) override { rememberSpokeTls(hostKey); }
    void connectFailed(const QString &, const Pop3Error &cause) override
    {
        // A headline first, then the cause indented by two spaces. For a TLS failure with a
        // certificate at hand, reportConnectFailure adds the fingerprint and the option that
        // trusts it.
        m_err << "quellmail-cli explain: Connect failed.\n";
        reportConnectFailure(m_err, cause, QStringLiteral("  "));
    }
    void loginRefused(const QString &, const Pop3Error &) override
    {
        m_err << "quellmail-cli explain: Unauthorized access...\n";
    }
    void loginNotNow(const QString &text, const Pop3Error &) override
    {
        m_err << "quellmail-cli explain: " << text << '\n';
    }

private:
    QTextStream &m_err;
};

// The learned score of the message, with the tokens for and against it.
void explainLearnedScore(const QByteArray &header, const QByteArray &authservId, QTextStream &out)
{
    LearnedModel model;
    QString error;
    // An unusable score file ends this section and nothing more: the function returns no status,
    // so runExplain still prints its closing line and returns Ok.
    if (!LearnedScore::loadFile(LearnedScore::defaultPath(), &model, &error)) {
        out << "Learned score: its file cannot be used: " << DisplayText::sanitized(error) << '\n';
        return;
    }
    // Both kinds of decisions are needed before a score is shown. With 50 spam and 0 wanted
    // messages the function still stops here, and judge is not called.
    if (model.spamMessages() == 0 || model.hamMessages() == 0) {
        out << "Learned score: nothing learned yet (see quellmail-cli learn)\n";
        return;
    }
    // The tokens are taken with the same authserv-id that runExplain used for the rules, so both
    // parts of the output look at the header in the same way.
    const LearnedScore::Verdict v =
        LearnedScore::judge(model, HeaderTokens::of(header, authservId, true));
    out << "Learned score: " << QString::number(v.score, 'f', 4) << " ("
        << LearnedScore::bandWord(v.band) << "; from " << model.spamMessages() << " spam and "
        << model.hamMessages() << " wanted decisions"
        << (LearnedScore::ready(model) ? "" : ", not yet enough to act") << ")\n";
    // The loop runs over the addresses of the two token lists, which lets the next line tell by
    // comparing pointers which heading belongs to which side. At most ten tokens are printed per
    // side. The qMin is required because QList::first(n) must not be asked for more than the list
    // holds: with 3 tokens it asks for 3, with 25 for 10.
    for (const auto *side : {&v.forSpam, &v.againstSpam}) {
        out << (side == &v.forSpam ? "  for spam:" : "  against:");
        if (side->isEmpty())
            out << " none";
        out << '\n';
        for (const LearnedScore::Verdict::Token &t : side->first(qMin<qsizetype>(side->size(), 10)))
            out << "    " << QString::number(t.probability, 'f', 3) << "  "
                << DisplayText::fromBytes(t.text, 120) << '\n';
    }
}

} // namespace

// An unreadable settings store is not an error here. The folder is left empty, which stands for
// the current folder, so the rules commands still work without usable settings.
QString defaultRulesPath()
{
    QString dir;
    try {
        dir = Options::workDir();
    } catch (const StoreError &) {
        dir.clear();
    }
    return RulesFile::pathIn(dir);
}

// Used where the rules are about to be applied: bad lines are reported but do not make the call
// fail, so the result is true even if no line parsed. When the file cannot be read, *rules is left
// as it was. The check command parses for itself instead, because its exit code depends on the
// number of errors.
bool loadRules(const QString &path, RuleSet *rules, QTextStream &err)
{
    QStringList lines;
    QString error;
    if (!RulesFile::read(path, &lines, &error)) {
        err << "cannot read the rules file " << DisplayText::sanitized(path, 200) << ": " << error
            << '\n';
        return false;
    }
    // parse fills this list beside the rules it returns, so one bad line costs one rule and not
    // the whole file.
    QList<RuleSet::Error> errors;
    *rules = RuleSet::parse(lines, &errors);
    for (const RuleSet::Error &e : errors)
        err << DisplayText::sanitized(path, 200) << ':' << e.line << ": "
            << DisplayText::sanitized(e.message) << " (this rule is not used)\n";
    return true;
}

const char rulesHelp[] =
    "quellmail-cli rules check [FILE]\n"
    "  Reads a rules file (default: Rules.txt in the stored work directory, else in the\n"
    "  current folder) and prints each rule with its line; every line that does not parse\n"
    "  is named on stderr with the reason, and the exit code is then 2. The spammer list\n"
    "  beside the file (Spamers.txt) is read too, and every entry shorter than 3\n"
    "  characters or holding control characters is named (such entries are still used).\n"
    "quellmail-cli rules authserv-id --account NAME [--set ID | --forget]\n"
    "  Shows the authserv-id stored for the account (the name its provider puts first in\n"
    "  the Authentication-Results fields it stamps), sets it, or forgets it so the next\n"
    "  clean learns it again from the first such field it sees.\n";

const char explainHelp[] =
    "quellmail-cli explain [--account NAME | --host H --user U] [options] N\n"
    "  For message N, prints every rule and whether it fired, the list's entries that occur\n"
    "  in its header, the decision with the rule or entry that made it, and the learned\n"
    "  score with the tokens for and against it. Deletes nothing.\n"
    "  --account NAME      the stored account (default: the default account)\n"
    "  --host H, --user U, --password-file F, and the TLS options, as for clean\n"
    "  --list F            the spammer list file (default: Spamers.txt, as for clean)\n"
    "  --rules F           the rules file (default: Rules.txt beside Spamers.txt)\n"
    "  --authserv-id ID    the provider's authserv-id (default: the account's stored one;\n"
    "                      without one, that of the message's topmost field, not stored)\n";

// Dispatches on the first argument, "check" or "authserv-id"; args holds what followed "rules" on
// the command line. Wrong use, unreadable files, store errors and rule lines that do not parse all
// come back as ExitCode::Usage.
int runRules(const QStringList &args, QTextStream &out, QTextStream &err)
{
    // The same text serves two cases. Without arguments it is a complaint, on stderr with the
    // Usage code; when asked for, it is the result, on stdout with Ok.
    if (args.isEmpty() || args.first() == QLatin1String("--help") ||
        args.first() == QLatin1String("-h")) {
        (args.isEmpty() ? err : out) << rulesHelp;
        return args.isEmpty() ? ExitCode::Usage : ExitCode::Ok;
    }
    const QString &what = args.first();
    if (what == QLatin1String("check")) {
        // args still includes the word "check" itself, so a size of 2 means one file and a size of
        // 1 means the default path.
        if (args.size() > 2)
            return usage(err, "rules", QStringLiteral("rules check takes one file"));
        const QString path = args.size() == 2 ? args.at(1) : defaultRulesPath();
        QStringList lines;
        QString error;
        if (!RulesFile::read(path, &lines, &error))
            return usage(err, "rules",
                         QStringLiteral("cannot read ") + DisplayText::sanitized(path, 200) +
                             QStringLiteral(": ") + error);
        // Good rules go to stdout and errors to stderr, so the two can be redirected separately.
        // The total comes after both: 5 usable rules and 2 bad lines print "5 rules; lines with
        // errors: 2".
        QList<RuleSet::Error> errors;
        const RuleSet rules = RuleSet::parse(lines, &errors);
        for (const Rule &r : rules.rules())
            out << "line " << r.line << ": " << DisplayText::sanitized(r.text) << '\n';
        for (const RuleSet::Error &e : errors)
            err << DisplayText::sanitized(path, 200) << ':' << e.line << ": "
                << DisplayText::sanitized(e.message) << '\n';
        out << rules.size() << " rules; lines with errors: " << errors.size() << "\n";
        // The list beside the rules decides with them: entries that would match far more than
        // meant are named (they stay in use).
        const QString listPath = QFileInfo(path).dir().filePath(Options::kSpamersFileName);
        QList<QByteArray> entries;
        // A list that is missing or cannot be read is passed over without a message, since the
        // rules file is what is being checked here.
        if (QFile::exists(listPath) && SpammerList::readFile(listPath, &entries, &error)) {
            const QStringList questionable = SpammerList::questionableEntries(entries);
            for (const QString &q : questionable)
                out << DisplayText::sanitized(listPath, 200) << ": " << q << '\n';
            out << "list entries that may match more than meant: " << questionable.size() << "\n";
        }
        // Questionable list entries do not affect the exit code; it depends on the rule errors
        // alone.
        return errors.isEmpty() ? ExitCode::Ok : ExitCode::Usage;
    }
    if (what == QLatin1String("authserv-id")) {
        QCommandLineParser parser;
        // Makes a single dash before a word mean the long option: -set is read as --set and not as
        // the letters s, e and t.
        parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
        const QCommandLineOption account = CliOptions::account();
        const QCommandLineOption set(QStringLiteral("set"), {}, QStringLiteral("ID"));
        const QCommandLineOption forget(QStringLiteral("forget"));
        parser.addOptions({account, set, forget});
        // The parser takes the first string for the program's name and skips it, so one is put in
        // front, while mid(1) drops the word "authserv-id". parse, unlike process, returns on a
        // bad option instead of ending the program, which lets usage report it.
        if (!parser.parse(QStringList{QStringLiteral("quellmail-cli")} + args.mid(1)))
            return usage(err, "rules", parser.errorText());
        if (!parser.isSet(account) || !parser.positionalArguments().isEmpty())
            return usage(err, "rules", QStringLiteral("rules authserv-id takes --account NAME"));
        if (parser.isSet(set) && parser.isSet(forget))
            return usage(err, "rules", QStringLiteral("--set and --forget exclude each other"));
        const QString name = parser.value(account);
        try {
            if (parser.isSet(set) || parser.isSet(forget)) {
                // Forgetting is storing an empty id. That is why a --set value that is blank after
                // trimming is refused below: it would otherwise erase the stored id.
                const QString id = parser.isSet(set) ? parser.value(set).trimmed() : QString();
                if (parser.isSet(set) && id.isEmpty())
                    return usage(err, "rules", QStringLiteral("--set needs an id"));
                // A false result is reported as an unknown account name; trouble with the store
                // itself arrives as a StoreError and is caught further down.
                if (!AuthservId::store(name, id))
                    return usage(err, "rules",
                                 QStringLiteral("no account is stored under \"") +
                                     DisplayText::sanitized(name, 100) + QLatin1Char('"'));
            }
            // Read back from the store after a change, so the line shows what is now stored and
            // not what was typed. With neither --set nor --forget, this reading is the whole
            // command.
            const QString id = AuthservId::stored(name);
            out << DisplayText::sanitized(name, 100) << '\t'
                << (id.isEmpty() ? QStringLiteral("(none: learned at the next clean)")
                                 : DisplayText::sanitized(id, 200))
                << '\n';
        } catch (const StoreError &e) {
            err << "quellmail-cli rules: " << e.message << '\n';
            return ExitCode::Usage;
        }
        return ExitCode::Ok;
    }
    return usage(err, "rules",
                 QStringLiteral("unknown rules command \"") + DisplayText::sanitized(what, 100) +
                     QLatin1Char('"'));
}

// Works in three stages: options, account, list and rules are checked first, then one session
// fetches the header, then the report is printed from memory. A mistake in the local input
// therefore ends the command before a connection is made. The exit code says whether the message
// could be explained, not what was decided about it.
int runExplain(const QStringList &args, QTextStream &out, QTextStream &err)
{
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    CliOptions::addMailboxOptions(parser,
                                  CliOptions::List | CliOptions::Rules | CliOptions::AuthservId);
    // A value here is a finished exit code, for help or a bad option. Arguments::Some lets the
    // message number through as a positional argument; it is checked below.
    if (const auto ended = CliOptions::parse(parser, args, "explain", explainHelp,
                                             CliOptions::Arguments::Some, out, err))
        return *ended;
    // These are fresh objects, not the ones registered by addMailboxOptions. That works because
    // QCommandLineParser looks options up by name.
    const QCommandLineOption host = CliOptions::host();
    const QCommandLineOption user = CliOptions::user();
    const QCommandLineOption passwordFile = CliOptions::passwordFile();
    const QCommandLineOption account = CliOptions::account();
    const QCommandLineOption listFile = CliOptions::listFile();
    const QCommandLineOption rulesFile = CliOptions::rulesFile();
    const QCommandLineOption authserv = CliOptions::authservId();
    bool numberOk = false;
    // toInt is called for exactly one argument, so with none or several numberOk keeps its false.
    // "abc" fails to convert, and "0" converts but is refused by the lower bound of 1.
    const int number = parser.positionalArguments().size() == 1
                           ? parser.positionalArguments().first().toInt(&numberOk)
                           : 0;
    if (!numberOk || number < 1)
        return usage(err, "explain", QStringLiteral("one message number (1 or higher) is needed"));

    // One of the two options is enough to leave the stored accounts aside. With --host alone the
    // user gets an error about the missing --user, not an explanation from the default account's
    // mailbox.
    const bool typed = parser.isSet(host) || parser.isSet(user);
    if (typed && parser.isSet(account))
        return usage(err, "explain", QStringLiteral("--account and --host exclude each other"));
    StoredAccount target;
    QString error;
    if (typed) {
        if (parser.value(host).isEmpty() || parser.value(user).isEmpty())
            return usage(err, "explain", QStringLiteral("--host and --user are both needed"));
        target.account.setHost(parser.value(host));
        target.account.user = parser.value(user);
        if (!typedPassword(parser.value(passwordFile), &target.account.password, &error))
            return usage(err, "explain", error);
        // Must come before applyTlsOptions below, so that TLS options on the command line win over
        // the stored trust.
        Certificates::applyStoredTrust(&target.account);
    } else {
        const bool found = parser.isSet(account)
                               ? storedAccount(parser.value(account), &target, &error)
                               : defaultStoredAccount(&target, &error);
        // The Secret Service holding the password not answering is no usage error: its own
        // code, as for every other command.
        if (!found && target.secretsUnreadable) {
            err << "quellmail-cli explain: " << DisplayText::sanitized(error, 1000) << '\n';
            return ExitCode::SecretsUnreadable;
        }
        if (!found)
            return usage(err, "explain", error);
        // An account can be found and still be unfit for use; problem then holds the reason.
        if (!target.problem.isEmpty())
            return usage(err, "explain", target.problem);
    }
    HostSpec spec;
    // Parsed for the verdict alone, as the scan below is given target.account. A malformed host
    // thus ends as a usage error before a connection is tried.
    if (!HostSpec::parse(target.account.host, &spec, &error))
        return usage(err, "explain", QStringLiteral("bad host: ") + error);
    if (!applyTlsOptions(parser, &target.account.trust, &error))
        return usage(err, "explain", error);

    const QString listPath = parser.isSet(listFile) ? parser.value(listFile) : defaultListPath();
    QList<QByteArray> entries;
    // A missing default list is taken as an empty one. A list named with --list must be readable,
    // so it goes to readFile even when it does not exist and the failure is reported.
    if (QFile::exists(listPath) || parser.isSet(listFile)) {
        if (!SpammerList::readFile(listPath, &entries, &error))
            return usage(err, "explain",
                         QStringLiteral("cannot read the spammer list ") +
                             DisplayText::sanitized(listPath, 200) + QStringLiteral(": ") + error);
    }
    // A warning only: the entries it concerns stay in the list.
    if (const QString warning = SpammerList::entriesWarning(listPath, entries); !warning.isEmpty())
        err << warning << '\n';
    SpammerList list;
    list.replaceAll(entries);
    RuleSet rules;
    // Stops only if the file cannot be read. Lines that do not parse are named on stderr, and the
    // explanation goes on with the remaining rules.
    if (!loadRules(parser.isSet(rulesFile) ? parser.value(rulesFile) : defaultRulesPath(), &rules,
                   err))
        return ExitCode::Usage;

    // The id is looked for in three places, in this order: the option, the account's stored id,
    // and, once the header is there, the message's topmost field. idSource follows along and is
    // printed beside the id.
    QByteArray authservId = parser.value(authserv).toUtf8();
    QString idSource = QStringLiteral("given");
    if (authservId.isEmpty() && !typed) {
        try {
            authservId = AuthservId::stored(target.name).toUtf8();
        } catch (const StoreError &) {
            // A store that cannot be read counts as no stored id, which leaves the choice to the
            // message's own field further down.
            authservId.clear();
        }
        idSource = QStringLiteral("stored for the account");
    }

    // One session from the program's event loop: the count, LIST when a rule asks for sizes,
    // the one header, QUIT (no DELE was sent: it removes nothing).
    Pop3Session session;
    // Declared before the scan that is constructed with it, as the session is, so both are still
    // alive when the scan is destroyed.
    ExplainUi ui(err);
    HeaderScan scan(session, ui);
    HeaderScan::Options options;
    // ExplainUi drops status texts, so the scan need not produce them.
    options.steps.statusTexts = false;
    options.listSizes = rules.usesSize();
    options.which = HeaderScan::Which::One;
    options.number = number;
    QByteArray header;
    // Keeps the header beyond the signal, since rules, list and score are worked out after the
    // session is over. If no header arrives, the byte array stays empty.
    QObject::connect(&scan, &HeaderScan::header, &scan,
                     [&header](int, const QByteArray &read, const QString &) { header = read; });
    HeaderScan::Result scanned;
    // Turns the asynchronous scan into one blocking step. The finished handler is connected before
    // start, so the end cannot be missed, and it stores the result before calling ended, because
    // the code after runToEnd reads it. ended is captured by copy, as the handler runs later than
    // this lambda. The code passed to it is not used; the outcome below decides.
    runToEnd([&](const std::function<void(int)> &ended) {
        QObject::connect(&scan, &HeaderScan::finished, &scan,
                         [&scanned, ended](const HeaderScan::Result &result) {
                             scanned = result;
                             ended(ExitCode::Ok);
                         });
        scan.start(target.account, options);
    });
    // ExplainUi has its own messages for a failed connection and a refused login, so those cases
    // just return their code. A missing message and an early end are reported here.
    switch (scanned.outcome) {
    case HeaderScan::Outcome::Done:
        break;
    case HeaderScan::Outcome::ConnectFailed:
    case HeaderScan::Outcome::NoTls:
        return ExitCode::ConnectFailed;
    case HeaderScan::Outcome::LoginRefused:
        return ExitCode::LoginRefused;
    case HeaderScan::Outcome::NoSuchMessage:
        // Names the mailbox's message count so the user can see which numbers would be valid.
        err << "quellmail-cli explain: there is no message " << number << " (the mailbox has "
            << scanned.messageCount << ")\n";
        return ExitCode::Usage;
    case HeaderScan::Outcome::EndedEarly:
    case HeaderScan::Outcome::Stopped:
        err << "quellmail-cli explain: the session ended early: "
            << DisplayText::sanitized(scanned.error.message) << '\n';
        return ExitCode::EndedEarly;
    }
    // -1 stands for an unknown size, either because no rule asked for sizes or because the
    // server's listing lacks this number. It must not become 0, which would be a real size.
    const qint64 size = rules.usesSize() ? scanned.sizes.value(number, -1) : -1;

    // Has to wait for the header, and must come before RuleMessage is built, which takes the id.
    // The id found here serves this run alone.
    if (authservId.isEmpty()) {
        authservId = topmostAuthservId(HeaderBlock(header));
        idSource = QStringLiteral("from this message's topmost field, not stored");
    }
    RuleMessage message(header, size, authservId);
    out << "Message " << number << '\n';
    // Sanitizing comes after decoding because an encoded header can hold control characters that
    // show up only once it is decoded.
    for (const char *field : {"From", "Subject"})
        out << "  " << field << ": "
            << DisplayText::sanitized(decodeHeaderText(message.block().first(field))) << '\n';
    // Whole kilobytes, rounded down: 2047 bytes print as 1 KB and 1023 as 0 KB.
    out << "  size: "
        << (size < 0 ? QStringLiteral("not read")
                     : QString::number(size / 1024) + QStringLiteral(" KB"))
        << '\n';
    out << "  authserv-id: "
        << (authservId.isEmpty() ? QStringLiteral("none")
                                 : DisplayText::fromBytes(authservId, 200) + QStringLiteral(" (") +
                                       idSource + QLatin1Char(')'))
        << '\n';
    out << "Rules (" << rules.size() << "):\n";
    // Evaluates every rule separately and does not stop at the first that fires, so rules that had
    // no say in the decision are shown with their result too.
    for (const Rule &r : rules.rules())
        out << "  line " << r.line << ": " << DisplayText::sanitized(r.text) << "  -> "
            << truthWord(RuleSet::evaluate(r, message)) << '\n';
    out << "List entries that occur in the header:\n";
    int occurring = 0;
    // An entry with an asterisk counts as trusted and is searched for without its first byte:
    // "*friend" is looked for as "friend". An entry of just "*" leaves an empty pattern, which
    // contains would find in any header, so it is skipped.
    for (const QByteArray &entry : list.entries()) {
        const bool trusted = entry.contains('*');
        const QByteArray pattern = trusted ? entry.mid(1) : entry;
        if (pattern.isEmpty() || !header.contains(pattern))
            continue;
        ++occurring;
        out << "  \"" << DisplayText::fromBytes(entry) << "\"  -> "
            << (trusted ? "trusted" : "blocking") << '\n';
    }
    // Skipped empty patterns count as not occurring. With 40 entries of which 3 were printed, this
    // says 37 of 40.
    out << "  (" << list.size() - occurring << " of " << list.size() << " entries do not occur)\n";
    // The decision is not put together from the lines printed above: decide gets the rules, the
    // message and the list's own match, and d.why carries the rule or entry responsible.
    const Decision d = decide(rules, message, list.match(header), list.entries());
    out << "Decision: " << actionWord(d.action) << " - " << DisplayText::sanitized(d.why) << '\n';
    explainLearnedScore(header, authservId, out);
    out << "Nothing was deleted.\n";
    // Ok also when the decision is delete or ask; the printed text is the place to read it.
    return ExitCode::Ok;
}

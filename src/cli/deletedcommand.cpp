// `quellmail-cli deleted`: the copies kept before deletions, their log, and restore.
#include "sessionoptions.h"
#include "storedaccounts.h"
#include "subcommands.h"

#include "deleted/binsettings.h"
#include "deleted/deletedstore.h"
#include "deleted/messagetext.h"
#include "deleted/restoretarget.h"
#include "filter/spammerlist.h"
#include "learn/learnedscore.h"
#include "learn/learnedstep.h"
#include "learn/mailsource.h"
#include "text/displaytext.h"

#include <QCommandLineParser>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// Errors and file names can hold a long path: capped, but well beyond a header line.
constexpr int PathLimit = 2000;

// Returns the exit code, so a caller can write `return usage(...)` in one step. The message may
// quote an argument just as it was typed, so it is sanitized here and callers pass it raw.
int usage(QTextStream &err, const QString &message)
{
    err << "quellmail-cli deleted: " << DisplayText::sanitized(message, PathLimit) << "\n"
        << "Try \"quellmail-cli deleted --help\".\n";
    return ExitCode::Usage;
}

// Untrusted text (header fields, account names, server words) on a terminal.
QString shown(const QByteArray &bytes, int maxLength = DisplayText::DefaultLimit)
{
    return DisplayText::fromBytes(bytes, maxLength);
}

// The counterpart of shown() for text that is already a QString. Both take a limit, because paths
// and message lines need other lengths than a header field.
QString shownText(const QString &text, int maxLength = DisplayText::DefaultLimit)
{
    return DisplayText::sanitized(text, maxLength);
}

// A row without an account name falls back to user@host, so the column still tells which mailbox
// the message was in.
QString accountText(const DeletedRow &r)
{
    return r.accountName.isEmpty() ? r.user + QLatin1Char('@') + r.host : r.accountName;
}

// The copy as it is on disk now: "missing" or "damaged" when it is not what was kept.
QString copyText(const DeletedRow &r, const DeletedStore &store, QString *why = nullptr)
{
    // The row's own flag decides before the disk is looked at: a copy marked as removed reads
    // "removed" whatever its file would say, and `why` is then left untouched.
    if (r.copyRemoved)
        return QStringLiteral("removed");
    // Only the two failures replace the recorded kind. With any other result the name of what was
    // kept at deletion time is returned, so "whole" or "cut" comes from the row and not from the
    // file.
    const DeletedStore::CopyCheck check = store.checkCopy(r, nullptr, why);
    if (check == DeletedStore::CopyCheck::Missing || check == DeletedStore::CopyCheck::Damaged)
        return DeletedStore::checkName(check);
    return DeletedRow::copyName(r.copy);
}

QString stateText(const DeletedRow &r)
{
    // The outcome on the server stays first even after a restore, because a restore writes to a
    // local place and changes nothing there. The restore is only appended, and a valid restoredAt
    // is what marks it.
    QString s = DeletedRow::outcomeName(r.outcome);
    if (r.restoredAt.isValid())
        s += r.restoredDamaged ? QStringLiteral(", restored from a damaged copy")
                               : QStringLiteral(", restored");
    return s;
}

// Writes *since only on success, so after false the caller's value is as it was.
bool parseSince(const QString &text, QDateTime *since)
{
    const QDate date = QDate::fromString(text, Qt::ISODate);
    // A date alone stands for the first moment of that day in local time, so --since 2026-12-22
    // takes in the whole of the 22nd.
    if (date.isValid()) {
        *since = date.startOfDay();
        return true;
    }
    const QDateTime when = QDateTime::fromString(text, Qt::ISODate);
    if (when.isValid()) {
        *since = when;
        return true;
    }
    return false;
}

// Opens the store and applies the retention, as every command that uses the store does first.
bool openStore(DeletedStore &store, QTextStream &err)
{
    // Only a store that cannot be opened makes this return false. A recovery notice or a failed
    // retention is told on `err` and the command goes on, so `out` holds nothing but the command's
    // own result.
    QString error;
    if (!store.open(&error)) {
        err << "quellmail-cli deleted: " << shownText(error, PathLimit) << '\n';
        return false;
    }
    if (const QString notice = store.recoveredNotice(); !notice.isEmpty())
        err << "quellmail-cli deleted: " << shownText(notice, PathLimit) << '\n';
    // `error` was handed to open() before. It is emptied so that whatever it holds after
    // applyRetention() comes from the retention alone.
    error.clear();
    // This can remove copies before the command itself has done anything, so a row listed or shown
    // right after may already read "removed".
    store.applyRetention(BinSettings::load().retention(), QDateTime::currentDateTimeUtc(), &error);
    if (!error.isEmpty())
        err << "quellmail-cli deleted: " << shownText(error, PathLimit) << '\n';
    return true;
}

// Builds one element of the --json array. The strings go through the same sanitizing as the
// terminal output, so they can differ from the raw header bytes. Absent values become null, so a
// reader can tell them from empty text.
QJsonObject rowJson(const DeletedRow &r, const DeletedStore &store)
{
    auto text = [](const QByteArray &b) { return DisplayText::fromBytes(b, 2000); };
    QJsonObject o;
    o[QStringLiteral("id")] = r.id;
    o[QStringLiteral("run")] = r.run;
    // Written in the row's own time zone and with milliseconds, whereas the plain list converts to
    // local time and stops at the minute.
    o[QStringLiteral("when")] = r.at.toString(Qt::ISODateWithMs);
    o[QStringLiteral("account")] = text(r.accountName.toUtf8());
    o[QStringLiteral("host")] = text(r.host.toUtf8());
    o[QStringLiteral("user")] = text(r.user.toUtf8());
    o[QStringLiteral("flow")] = DisplayText::sanitized(r.flow);
    o[QStringLiteral("why")] = text(r.why.toUtf8());
    o[QStringLiteral("entry")] = text(r.entry);
    o[QStringLiteral("number")] = r.number;
    o[QStringLiteral("uidl")] = r.uidl.isEmpty() ? QJsonValue() : QJsonValue(text(r.uidl));
    // A negative size means that it is not known. It becomes null here and "unknown" in `deleted
    // show`; 0 stays a real size.
    o[QStringLiteral("size")] = r.size < 0 ? QJsonValue() : QJsonValue(r.size);
    o[QStringLiteral("from")] = text(r.from);
    o[QStringLiteral("subject")] = text(r.subject);
    o[QStringLiteral("date")] = text(r.date);
    o[QStringLiteral("messageId")] = text(r.messageId);
    // Checks the file on disk for each row, so a long list costs one copy check per message, in
    // JSON as in plain text.
    o[QStringLiteral("copy")] = copyText(r, store);
    o[QStringLiteral("file")] =
        r.file.isEmpty() ? QJsonValue() : QJsonValue(DisplayText::sanitized(r.file, PathLimit));
    o[QStringLiteral("outcome")] = DeletedRow::outcomeName(r.outcome);
    o[QStringLiteral("restored")] = r.restoredAt.isValid()
                                        ? QJsonValue(r.restoredAt.toString(Qt::ISODateWithMs))
                                        : QJsonValue();
    o[QStringLiteral("restoredFromDamagedCopy")] = r.restoredDamaged;
    o[QStringLiteral("restoredTo")] =
        r.restoredTo.isEmpty() ? QJsonValue()
                               : QJsonValue(DisplayText::sanitized(r.restoredTo, PathLimit));
    return o;
}

int runDeletedList(const QStringList &args, QTextStream &out, QTextStream &err)
{
    QCommandLineParser parser;
    // Makes `-since` mean the same as `--since`; by default Qt would read it as the single letters
    // s, i, n, c and e.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption account = CliOptions::account();
    const QCommandLineOption since(QStringLiteral("since"), {}, QStringLiteral("DATE"));
    const QCommandLineOption json(QStringLiteral("json"));
    parser.addOptions({account, since, json});
    // parse() skips the first word as the program name, so one is put in front of the arguments.
    // Unlike process() it returns false on an error and does not end the program, which leaves the
    // message and exit code to usage().
    if (!parser.parse(QStringList{QStringLiteral("quellmail-cli")} + args))
        return usage(err, parser.errorText());
    if (!parser.positionalArguments().isEmpty())
        return usage(err, QStringLiteral("unexpected argument \"") +
                              parser.positionalArguments().first() + QLatin1Char('"'));
    DeletedStore::Filter filter;
    filter.accountName = parser.value(account);
    if (parser.isSet(since) && !parseSince(parser.value(since), &filter.since))
        return usage(err, QStringLiteral("--since takes a date (2026-12-22) or a date and time "
                                         "(2026-12-22T10:00)"));
    // Opened only once the arguments are known to be good: opening applies the retention, and a
    // mistyped command should not remove copies.
    DeletedStore store;
    if (!openStore(store, err))
        return ExitCode::StoreFailed;
    const QList<DeletedRow> rows = store.rows(filter);
    // No matching row still gives valid JSON, an empty array, while the plain form prints nothing
    // at all. Both end with Ok.
    if (parser.isSet(json)) {
        QJsonArray array;
        for (const DeletedRow &r : rows)
            array.append(rowJson(r, store));
        out << QJsonDocument(array).toJson(QJsonDocument::Indented);
        return ExitCode::Ok;
    }
    // Nine columns with a tab between them, in the order the help names. Each text from a message
    // or account is sanitized on its own, before the tabs are put in.
    for (const DeletedRow &r : rows)
        out << r.id << '\t' << r.at.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"))
            << '\t' << shownText(accountText(r)) << '\t' << shownText(r.flow) << '\t'
            << stateText(r) << '\t' << copyText(r, store) << '\t' << shown(r.from) << '\t'
            << shown(r.subject) << '\t' << shownText(r.why) << '\n';
    return ExitCode::Ok;
}

// Stops at the first bad word. The IDs before it are already in *ids by then, so a caller must not
// use the list after false; both callers return at once.
bool parseIds(const QStringList &words, QList<qint64> *ids, QString *error)
{
    for (const QString &w : words) {
        bool ok = false;
        const qint64 id = w.toLongLong(&ok);
        // toLongLong() also fails on a number too large for 64 bits. Zero and negative numbers
        // parse, so they are refused separately.
        if (!ok || id <= 0) {
            *error = QStringLiteral("\"%1\" is not the ID of a deleted message").arg(w);
            return false;
        }
        // Duplicates are kept: `restore 7 7` goes through message 7 twice.
        ids->append(id);
    }
    return true;
}

int runDeletedShow(const QStringList &args, QTextStream &out, QTextStream &err)
{
    QList<qint64> ids;
    QString error;
    // There is no option parser here, so an option in place of the ID, such as --json, is turned
    // down by parseIds() as not being an ID.
    if (args.size() != 1)
        return usage(err, QStringLiteral("deleted show takes one ID"));
    if (!parseIds(args, &ids, &error))
        return usage(err, error);
    DeletedStore store;
    if (!openStore(store, err))
        return ExitCode::StoreFailed;
    const std::optional<DeletedRow> row = store.row(ids.first());
    if (!row) {
        err << "quellmail-cli deleted: no deleted message " << ids.first() << '\n';
        return ExitCode::StoreFailed;
    }
    const DeletedRow &r = *row;
    // `error` is still empty at this point, since parseIds() writes it only on failure and
    // openStore() has its own. The copyText() call in the middle of this output may fill it with
    // the reason why the copy is missing or damaged, which is printed further down.
    out << "ID: " << r.id
        << "\nWhen: " << r.at.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
        << "\nAccount: " << shownText(accountText(r)) << " (" << shownText(r.user) << " on "
        << shownText(r.host) << ")\nFlow: " << shownText(r.flow) << "\nWhy: " << shownText(r.why)
        << "\nMessage number: " << r.number << "\nUIDL: " << shown(r.uidl)
        << "\nSize: " << (r.size < 0 ? QStringLiteral("unknown") : QString::number(r.size))
        << "\nFrom: " << shown(r.from) << "\nSubject: " << shown(r.subject)
        << "\nDate: " << shown(r.date) << "\nMessage-ID: " << shown(r.messageId)
        << "\nCopy: " << copyText(r, store, &error)
        << "\nOn the server: " << DeletedRow::outcomeName(r.outcome) << "\nRestored: "
        << (r.restoredAt.isValid()
                ? r.restoredAt.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) +
                      QStringLiteral(" to ") + shownText(r.restoredTo, PathLimit)
                : QStringLiteral("no"))
        << '\n';
    // Without a copy the row is the whole answer, and that is a success.
    if (!r.hasCopy())
        return ExitCode::Ok;
    if (!error.isEmpty())
        out << "Copy check: " << shownText(error, PathLimit) << '\n';
    QByteArray bytes;
    // The row is already on `out` when this fails, so the user gets what the log knows, the reason
    // on `err`, and a failing exit code.
    if (!store.messageBytes(r, &bytes, &error)) {
        err << "quellmail-cli deleted: " << shownText(error, PathLimit) << '\n';
        return ExitCode::StoreFailed;
    }
    out << '\n';
    // Plain text, line by line, each made safe for the terminal.
    const QList<QByteArray> lines = MessageText::toLf(bytes).split('\n');
    // Text that ends in a newline splits into one empty piece too many: "a\nb\n" gives "a", "b"
    // and "". Only that last piece is dropped; empty lines inside the message are printed.
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (i == lines.size() - 1 && lines[i].isEmpty())
            break;
        // Lines are cut at 1000 characters for display only; a restore does not go through this
        // path.
        out << shown(lines[i], 1000) << '\n';
    }
    if (r.copy == DeletedRow::Copy::Cut)
        out << "[cut: only the header and the first body lines were kept]\n";
    return ExitCode::Ok;
}

// Works in a fixed order: arguments, target, store, then each message, and last the learned score
// and the spammer list. Whatever can fail before a message is written is thus tried first, and the
// two follow-up steps see only messages that were restored.
int runDeletedRestore(const QStringList &args, QTextStream &out, QTextStream &err)
{
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption to(QStringLiteral("to"), {}, QStringLiteral("DIR"));
    const QCommandLineOption maildir(QStringLiteral("maildir"), {}, QStringLiteral("DIR"));
    const QCommandLineOption mbox(QStringLiteral("mbox"), {}, QStringLiteral("FILE"));
    const QCommandLineOption trust(QStringLiteral("trust-sender"));
    const QCommandLineOption listFile = CliOptions::listFile();
    const QCommandLineOption force(QStringLiteral("force"));
    parser.addOptions({to, maildir, mbox, trust, listFile, force});
    if (!parser.parse(QStringList{QStringLiteral("quellmail-cli")} + args))
        return usage(err, parser.errorText());
    QList<qint64> ids;
    QString error;
    if (parser.positionalArguments().isEmpty())
        return usage(err, QStringLiteral("deleted restore takes one or more IDs"));
    if (!parseIds(parser.positionalArguments(), &ids, &error))
        return usage(err, error);
    // Counts the options given, so --to together with --mbox makes 2 and is refused; 0 means the
    // stored setting is used.
    const int chosen = int(parser.isSet(to)) + int(parser.isSet(maildir)) + int(parser.isSet(mbox));
    if (chosen > 1)
        return usage(err, QStringLiteral("--to, --maildir and --mbox exclude each other"));

    RestoreTarget target;
    // A place named on the command line is made when missing, as the kind its option names.
    auto named = [&](RestoreTarget::Kind kind, const QString &path) {
        if (RestoreTarget::make(kind, path, &target, &error))
            return true;
        err << "quellmail-cli deleted: " << shownText(error, PathLimit) << '\n';
        return false;
    };
    if (parser.isSet(to)) {
        if (!named(RestoreTarget::Kind::EmlFolder, parser.value(to)))
            return ExitCode::StoreFailed;
    } else if (parser.isSet(maildir)) {
        if (!named(RestoreTarget::Kind::Maildir, parser.value(maildir)))
            return ExitCode::StoreFailed;
    } else if (parser.isSet(mbox)) {
        if (!named(RestoreTarget::Kind::Mbox, parser.value(mbox)))
            return ExitCode::StoreFailed;
    } else {
        const QString stored = BinSettings::load().restoreTarget;
        if (stored.isEmpty())
            return usage(err, QStringLiteral("say where to: --to DIR, --maildir DIR or --mbox "
                                             "FILE (no \"Restore into\" is stored)"));
        // The setting holds just a path, so the kind of target has to be detected from it. The
        // options above name the kind themselves and go through make().
        if (!RestoreTarget::detect(stored, &target, &error)) {
            err << "quellmail-cli deleted: " << shownText(error, PathLimit) << '\n';
            return ExitCode::StoreFailed;
        }
    }
    // Done once for all IDs and for both ways of choosing the target, before the store is opened.
    if (!target.check(&error)) {
        err << "quellmail-cli deleted: " << shownText(error, PathLimit) << '\n';
        return ExitCode::StoreFailed;
    }

    DeletedStore store;
    if (!openStore(store, err))
        return ExitCode::StoreFailed;
    // Remembers a failure while the loop goes on. With IDs 3, 4 and 5, where 4 fails, 3 and 5 are
    // still restored and the command ends with StoreFailed.
    int exitCode = ExitCode::Ok;
    QList<QByteArray> trusted;
    QList<LearnedScore::UserDecision> wanted;
    for (qint64 id : ids) {
        QString written;
        bool damaged = false;
        // `damaged` tells afterwards whether --force was what let this copy through, so the output
        // can say so.
        if (!restoreFromStore(store, id, target, &written, &error, parser.isSet(force), &damaged)) {
            err << "quellmail-cli deleted: message " << id
                << " not restored: " << shownText(error, PathLimit) << '\n';
            exitCode = ExitCode::StoreFailed;
            continue;
        }
        out << "Message " << id << " restored to " << shownText(written, PathLimit)
            << (damaged ? " from a damaged copy (--force)" : "") << '\n';
        // Read from the store by ID, as restoreFromStore() does not hand the row back. If it
        // cannot be read the message stays restored, but it is neither learned nor matched to a
        // trusted entry.
        const std::optional<DeletedRow> row = store.row(id);
        // Restored means wanted after all: the learned score takes it so.
        if (QByteArray bytes; row && store.messageBytes(*row, &bytes, &error))
            wanted.append({MailSource::headerOf(bytes), false});
        const QByteArray entry = row ? trustedEntryFor(*row) : QByteArray();
        // Two messages that lead to the same entry add it once. An empty entry means there is
        // nothing to trust for this row. Without --trust-sender the list is left alone and the
        // user is only told what the option would add.
        if (!entry.isEmpty() && !trusted.contains(entry)) {
            if (parser.isSet(trust))
                trusted.append(entry);
            else
                out << "  The entry \"" << shown(row->entry) << "\" deleted it; --trust-sender "
                    << "adds the trusted entry \"" << shown(entry) << "\" to the list.\n";
        }
    }
    // All headers are learned in one call after the loop. A failure is reported but leaves the
    // exit code as it is, because the messages themselves are already in place.
    if (!wanted.isEmpty() && !LearnedScore::learnInto(LearnedScore::defaultPath(), wanted, &error))
        err << "quellmail-cli deleted: the learned score could not learn the restored messages "
               "as wanted: "
            << shownText(error, PathLimit) << '\n';
    if (!trusted.isEmpty()) {
        const QString path = parser.isSet(listFile) ? parser.value(listFile) : defaultListPath();
        QList<QByteArray> entries;
        // The file is written back as a whole below, so the existing entries must be read first.
        // Going on after a failed read would replace the list with the new entries alone.
        if (!SpammerList::readFile(path, &entries, &error)) {
            err << "quellmail-cli deleted: cannot read the spammer list "
                << shownText(path, PathLimit) << ": " << shownText(error, PathLimit) << '\n';
            return ExitCode::StoreFailed;
        }
        SpammerList list;
        list.replaceAll(entries);
        for (const QByteArray &entry : trusted) {
            // Entries already in the list are skipped, so repeating the command does not make it
            // grow.
            if (!list.entries().contains(entry))
                list.add(entry);
        }
        if (!SpammerList::writeFile(path, list.entries(), &error)) {
            err << "quellmail-cli deleted: cannot write the spammer list "
                << shownText(path, PathLimit) << ": " << shownText(error, PathLimit) << '\n';
            return ExitCode::StoreFailed;
        }
        for (const QByteArray &entry : trusted)
            out << "Trusted entry \"" << shown(entry) << "\" added to "
                << shownText(path, PathLimit) << '\n';
    }
    return exitCode;
}

int runDeletedPurge(const QStringList &args, QTextStream &out, QTextStream &err)
{
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption olderThan(QStringLiteral("older-than"), {}, QStringLiteral("DAYS"));
    parser.addOption(olderThan);
    if (!parser.parse(QStringList{QStringLiteral("quellmail-cli")} + args))
        return usage(err, parser.errorText());
    if (!parser.positionalArguments().isEmpty())
        return usage(err, QStringLiteral("unexpected argument \"") +
                              parser.positionalArguments().first() + QLatin1Char('"'));
    // Stays invalid when --older-than is not given, which stands for purging all copies.
    QDateTime before;
    if (parser.isSet(olderThan)) {
        bool ok = false;
        const int days = parser.value(olderThan).toInt(&ok);
        // A value such as "1.5" or one too large for an int fails to parse. 0 is allowed and puts
        // the limit at the present moment.
        if (!ok || days < 0)
            return usage(err, QStringLiteral("--older-than takes a whole number of days"));
        // Counts back from now, to the same time of day: --older-than 30 leaves alone a copy made
        // 29 days ago.
        before = QDateTime::currentDateTimeUtc().addDays(-days);
    }
    DeletedStore store;
    if (!openStore(store, err))
        return ExitCode::StoreFailed;
    QString error;
    const int removed = store.purgeCopies(before, &error);
    // A negative result means failure. Zero is a normal answer and prints "0 copies removed".
    if (removed < 0) {
        err << "quellmail-cli deleted: " << shownText(error, PathLimit) << '\n';
        return ExitCode::StoreFailed;
    }
    out << removed
        << (removed == 1 ? " copy removed; its row stays in the log.\n"
                         : " copies removed; their rows stay in the log.\n");
    return ExitCode::Ok;
}

} // namespace

// The limits, the default file name and the exit code in this text are typed in by hand, so a
// change to the values in the code has to be repeated here.
const char deletedHelp[] =
    "quellmail-cli deleted list [--account NAME] [--since DATE] [--json]\n"
    "quellmail-cli deleted show ID\n"
    "quellmail-cli deleted restore ID... [--to DIR | --maildir DIR | --mbox FILE]\n"
    "                                    [--trust-sender [--list FILE]] [--force]\n"
    "quellmail-cli deleted purge [--older-than DAYS]\n"
    "  Before every deletion a copy of the message is kept, with a row of the log saying\n"
    "  when, which account, and why. POP3 cannot put a message back on the server: a restore\n"
    "  writes it where a mail program reads it.\n"
    "  list                one line per deleted message, newest first: ID, when, account,\n"
    "                      flow, state on the server, copy (whole, cut, none, removed;\n"
    "                      damaged or missing when the file is no longer the message kept:\n"
    "                      each copy's size and SHA-256 are in its row), From, Subject, why\n"
    "  --account NAME      only the deletions of the stored account NAME\n"
    "  --since DATE        only those since DATE (2026-12-22 or 2026-12-22T10:00)\n"
    "  --json              the rows as a JSON array\n"
    "  show                the row, then the kept copy as plain text\n"
    "  restore             writes each message, by default into the stored \"Restore into\":\n"
    "  --to DIR            as an .eml file into the folder DIR (made when missing)\n"
    "  --maildir DIR       delivered into the Maildir DIR (cur, new, tmp; made when missing)\n"
    "  --mbox FILE         appended to the mbox file FILE (created when missing)\n"
    "  --trust-sender      when a list entry deleted it, add the sender as a trusted \"*\"\n"
    "                      entry to the spammer list (--list FILE, default Spamers.txt)\n"
    "  --force             restores what is left of a damaged copy all the same, and the\n"
    "                      row says so; without it a damaged or missing copy is not\n"
    "                      restored (exit code 6, with the reason)\n"
    "  purge               removes the kept copies (all, or with --older-than DAYS those\n"
    "                      older than DAYS); their rows stay in the log\n"
    "  Copies older than the retention (30 days) or beyond the total size (500 MB) are\n"
    "  removed, oldest first, whenever the store is opened.\n";

int runDeleted(const QStringList &args, QTextStream &out, QTextStream &err)
{
    if (args.isEmpty())
        return usage(err, QStringLiteral("say list, show, restore or purge"));
    // Looked for among all arguments before any command runs, so `purge --help` prints the help
    // and removes nothing. The commands' own parsers know no help option and rely on this.
    if (args.contains(QStringLiteral("--help")) || args.contains(QStringLiteral("-h"))) {
        out << deletedHelp;
        return ExitCode::Ok;
    }
    const QString &what = args.first();
    // The commands get their arguments without their own name, which would otherwise count as a
    // positional argument or an ID.
    const QStringList rest = args.mid(1);
    if (what == QLatin1String("list"))
        return runDeletedList(rest, out, err);
    if (what == QLatin1String("show"))
        return runDeletedShow(rest, out, err);
    if (what == QLatin1String("restore"))
        return runDeletedRestore(rest, out, err);
    if (what == QLatin1String("purge"))
        return runDeletedPurge(rest, out, err);
    return usage(err, QStringLiteral("unknown deleted command \"") + what + QLatin1Char('"'));
}

// quellmail-cli deleted: list, show, restore and purge on a store the test fills through the
// store's own calls, the built program reading it as a user would.
#include "clirun.h"

#include "deleted/deletedstore.h"
#include "deleted/messagetext.h"
#include "text/displaytext.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

namespace {

// The date is fixed and the body is passed in with its own line endings. Sender and subject go in
// unchecked, which lets fill() plant escape sequences in a header.
QByteArray message(const QByteArray &from, const QByteArray &subject, const QByteArray &body)
{
    return "From: " + from + "\r\nTo: ann@local\r\nSubject: " + subject +
           "\r\nDate: Tue, 22 Dec 2026 04:00:00 +0000\r\nMessage-ID: <" +
           QByteArray::number(qHash(from + subject)) + "@x>\r\n\r\n" + body;
}

// A file that cannot be opened reads as empty, so comparing the result with non-empty expected
// bytes also fails when the file is missing.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

// Each test gets its own temporary folder, which serves the CLI as its configuration home. fill()
// writes the store below it through DeletedStore in this process, and cli() then starts the built
// program on the same files.
class TestCliDeleted : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void listNewestFirstWithFilters();
    void listAsJson();
    void showIsPlainText();
    void restoreToEachKind_data();
    void restoreToEachKind();
    void restoreIntoTheStoredTarget();
    void damagedCopiesAreNotRestoredAsWhole_data();
    void damagedCopiesAreNotRestoredAsWhole();
    void restoreOffersAndAddsTheTrustedEntry();
    void purgeKeepsTheLog();
    void damagedIndexIsAClearError();
    void lostIndexIsRebuiltFromTheCopies_data();
    void lostIndexIsRebuiltFromTheCopies();
    void usageErrors_data();
    void usageErrors();
    void untrustedTextIsMadeSafe_data();
    void untrustedTextIsMadeSafe();

private:
    CliRun cli(const QStringList &args);
    // The path where the CLI looks for its store when m_dir is its configuration home. If the two
    // disagree, the program sees an empty store and not what fill() wrote.
    QString storeFolder() const { return m_dir->path() + "/data/Quellmail/Deleted"; }
    // Three deletions in two runs: ids m_ids[0..2], oldest first.
    void fill();

    std::unique_ptr<QTemporaryDir> m_dir;
    // Runs parallel to m_messages: entry i of both lists belongs to the same deletion. Both stay
    // empty in tests that do not call fill().
    QList<qint64> m_ids;
    QList<QByteArray> m_messages;
};

void TestCliDeleted::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // Qt Test uses one object for all test functions and fill() appends its IDs. Without this,
    // m_ids[0] would be an ID from an earlier test's store.
    m_ids.clear();
    m_messages.clear();
}

void TestCliDeleted::cleanup()
{
    m_dir.reset();
}

// Puts "deleted" in front of the arguments, so tests pass just the subcommand and its options.
CliRun TestCliDeleted::cli(const QStringList &args)
{
    return runCli(QStringLiteral(QUELLMAIL_CLI), QStringList{QStringLiteral("deleted")} + args,
                  m_dir->path(), m_dir->path());
}

// Keeps one message in a first run and two in a second, marks all three deleted, then moves the
// first one two days back directly in the index. The store object closes at the end, before a test
// starts the CLI.
void TestCliDeleted::fill()
{
    DeletedStore store(storeFolder());
    QString error;
    QVERIFY2(store.open(&error), qPrintable(error));
    // The second body has a line starting with "From ", which an mbox must quote, and one starting
    // with a dot. The third message carries escape sequences in both its subject and its body.
    m_messages = {
        message("Offers <offers@spam.example>", "Cheap", "Buy now.\r\n"),
        message("Big <big@files.example>", "Holiday photos", "From the beach\r\n.dot line\r\n"),
        message("Esc <e@x.example>", "\x1b]2;pwned\x07 title", "\x1b[31mred\r\n")};
    const qint64 first = store.beginRun(&error);
    // One object is filled again for each of the three calls to keep(), so a field that does not
    // apply to the next message has to be reset by hand.
    KeptMessage m;
    m.why = QStringLiteral("entry \"spam.example\"");
    m.entry = "spam.example";
    m.number = 1;
    m.message = m_messages[0];
    m.size = m.message.size();
    m_ids << store.keep(first, DeletionFlow::BySender, {QStringLiteral("Home"), "h", "ann"}, m,
                        &error);
    const qint64 second = store.beginRun(&error);
    m.why = QStringLiteral("size 3000 KB, limit 2048 KB");
    // A deletion by size matches no list entry. Without the clear, the entry of the first message
    // would be stored with this one.
    m.entry.clear();
    m.number = 2;
    m.message = m_messages[1];
    // Marks the copy as incomplete, although the full test message is handed over. The restore
    // tests can therefore still compare it with m_messages[1].
    m.cut = true;
    m_ids << store.keep(second, DeletionFlow::CliSize, {QString(), "mail.example", "bob"}, m,
                        &error);
    m.why = QStringLiteral("entry \"x.example\"");
    m.entry = "x.example";
    m.number = 3;
    m.message = m_messages[2];
    m.cut = false;
    m_ids << store.keep(second, DeletionFlow::BySender, {QStringLiteral("Home"), "h", "ann"}, m,
                        &error);
    // An ID of 0 stands for a failed keep(), so this single check covers all three calls.
    QVERIFY2(!m_ids.contains(0), qPrintable(error));
    QVERIFY(store.setOutcome(m_ids, DeletedRow::Outcome::Deleted, &error));
    // The first run was two days ago.
    const QString conn = QStringLiteral("backdate");
    {
        // The inner block ends the lifetime of both the database handle and the query before
        // removeDatabase() below. Qt warns that the connection is still in use if either of them
        // outlives it.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), conn);
        db.setDatabaseName(store.indexPath());
        QVERIFY(db.open());
        QSqlQuery q(db);
        // The column holds milliseconds: 2 * 86400000 = 172800000 is two days. This puts the first
        // row on the far side of both --since yesterday and --older-than 1.
        QVERIFY(q.exec(
            QStringLiteral("UPDATE deleted SET at = at - 2*86400000 WHERE id = %1").arg(m_ids[0])));
        db.close();
    }
    QSqlDatabase::removeDatabase(conn);
}

void TestCliDeleted::listNewestFirstWithFilters()
{
    fill();
    CliRun r = cli({QStringLiteral("list")});
    QCOMPARE(r.exitCode, 0);
    QList<QByteArray> lines = r.out.trimmed().split('\n');
    QCOMPARE(lines.size(), 3);
    // fill() stores the oldest first, so the listing must show m_ids in reverse.
    QCOMPARE(lines[0].split('\t').first().toLongLong(), m_ids[2]);
    QCOMPARE(lines[1].split('\t').first().toLongLong(), m_ids[1]);
    QCOMPARE(lines[2].split('\t').first().toLongLong(), m_ids[0]);
    // The second row is the size deletion. A row has nine tab-separated fields, and other tests
    // rely on their positions: 0 is the ID, 4 the outcome, 5 the state of the copy and 7 the
    // subject.
    const QList<QByteArray> cut = lines[1].split('\t');
    QCOMPARE(cut.size(), 9);
    QCOMPARE(cut[2], QByteArray("bob@mail.example"));
    QCOMPARE(cut[3], QByteArray("cli size"));
    QCOMPARE(cut[4], QByteArray("deleted"));
    QCOMPARE(cut[5], QByteArray("cut"));
    QCOMPARE(cut[6], QByteArray("Big <big@files.example>"));
    QCOMPARE(cut[7], QByteArray("Holiday photos"));
    QCOMPARE(cut[8], QByteArray("size 3000 KB, limit 2048 KB"));
    QVERIFY2(!r.out.contains('\x1b'), r.out.constData());

    r = cli({QStringLiteral("list"), QStringLiteral("--account"), QStringLiteral("Home")});
    QCOMPARE(r.exitCode, 0);
    // The account Home has the first and third messages; the second has no account name.
    QCOMPARE(r.out.trimmed().split('\n').size(), 2);
    // The date is taken after fill(), so a midnight passing in between still leaves the second run
    // inside the range. The first run lies two days back and drops out, and its subject "Cheap"
    // with it.
    const QString yesterday = QDate::currentDate().addDays(-1).toString(Qt::ISODate);
    r = cli({QStringLiteral("list"), QStringLiteral("--since"), yesterday});
    QCOMPARE(r.exitCode, 0);
    lines = r.out.trimmed().split('\n');
    QCOMPARE(lines.size(), 2);
    QVERIFY(!r.out.contains("Cheap"));
}

void TestCliDeleted::listAsJson()
{
    fill();
    const CliRun r = cli({QStringLiteral("list"), QStringLiteral("--json")});
    QCOMPARE(r.exitCode, 0);
    QJsonParseError parseError;
    const QJsonArray rows = QJsonDocument::fromJson(r.out, &parseError).array();
    QCOMPARE(parseError.error, QJsonParseError::NoError);
    QCOMPARE(rows.size(), 3);
    // The order is that of the plain listing, so the oldest row is the last of the three.
    const QJsonObject oldest = rows[2].toObject();
    QCOMPARE(oldest[QStringLiteral("id")].toInteger(), m_ids[0]);
    QCOMPARE(oldest[QStringLiteral("account")].toString(), QStringLiteral("Home"));
    QCOMPARE(oldest[QStringLiteral("flow")].toString(), QStringLiteral("by sender"));
    QCOMPARE(oldest[QStringLiteral("entry")].toString(), QStringLiteral("spam.example"));
    QCOMPARE(oldest[QStringLiteral("copy")].toString(), QStringLiteral("whole"));
    QCOMPARE(oldest[QStringLiteral("outcome")].toString(), QStringLiteral("deleted"));
    // A missing key would give an undefined value, for which isNull() is false. The key must
    // therefore be present and hold null until a restore.
    QVERIFY(oldest[QStringLiteral("restored")].isNull());
    // Checked after parsing, when a JSON escape would already be turned back into the character.
    // The control character must be gone from the value itself and not just escaped in the output.
    QVERIFY(!rows[0].toObject()[QStringLiteral("subject")].toString().contains(QChar(0x1b)));
}

void TestCliDeleted::showIsPlainText()
{
    fill();
    CliRun r = cli({QStringLiteral("show"), QString::number(m_ids[1])});
    QCOMPARE(r.exitCode, 0);
    QVERIFY(r.out.contains("Why: size 3000 KB, limit 2048 KB\n"));
    QVERIFY(r.out.contains("Copy: cut\n"));
    QVERIFY(r.out.contains("\nSubject: Holiday photos\n"));
    // The stored body has CRLF line ends and the shown text has LF. The leading dot comes out as
    // it was kept, neither doubled nor dropped.
    QVERIFY(r.out.contains("\nFrom the beach\n.dot line\n"));
    QVERIFY(r.out.contains("[cut:"));
    r = cli({QStringLiteral("show"), QString::number(m_ids[2])});
    QCOMPARE(r.exitCode, 0);
    QVERIFY2(!r.out.contains('\x1b') && !r.out.contains('\x07'), r.out.constData());
    // What remains of the colour sequence without its ESC is harmless plain text, so the reader
    // still sees that something was there.
    QVERIFY(r.out.contains("[31mred"));
    // A well-formed ID without a row gives exit code 6. An argument that is no ID at all is a
    // usage error with exit code 2, as usageErrors() checks.
    r = cli({QStringLiteral("show"), QStringLiteral("999")});
    QCOMPARE(r.exitCode, 6);
    QVERIFY(r.err.contains("no deleted message 999"));
}

// The first word of the value is the option to pass. A second word "missing" tells the test to
// leave the target uncreated.
void TestCliDeleted::restoreToEachKind_data()
{
    QTest::addColumn<QString>("option");
    QTest::newRow("eml folder") << "--to";
    QTest::newRow("maildir") << "--maildir";
    QTest::newRow("mbox") << "--mbox";
    QTest::newRow("eml folder made when missing") << "--to missing";
    QTest::newRow("maildir made when missing") << "--maildir missing";
    QTest::newRow("mbox in a missing folder") << "--mbox missing";
}

void TestCliDeleted::restoreToEachKind()
{
    QFETCH(QString, option);
    fill();
    // "missing": the place and the folder above it do not exist; the option names the kind.
    const bool missing = option.endsWith(QLatin1String(" missing"));
    // Cuts the value at the first space, so "--to missing" becomes "--to". The missing flag above
    // has to be read before this.
    option = option.section(QLatin1Char(' '), 0, 0);
    // For the missing rows neither "new" nor "new/target" exists, so the program has to make more
    // than one level.
    QString target =
        m_dir->filePath(missing ? QStringLiteral("new/target") : QStringLiteral("target"));
    // An mbox target is a file, so no folders are made for it. The other two kinds get a complete
    // maildir, which means that with --to the option alone decides that .eml files are written.
    if (!missing && option != QLatin1String("--mbox"))
        for (const char *sub : {"cur", "new", "tmp"})
            QVERIFY(QDir().mkpath(target + '/' + sub));
    // Restores a whole copy and a cut one together. The exit code 0 shows that a copy marked cut
    // needs no --force, unlike a damaged one.
    const CliRun r = cli({QStringLiteral("restore"), QString::number(m_ids[0]),
                          QString::number(m_ids[1]), option, target});
    QCOMPARE(r.exitCode, 0);
    const QList<QByteArray> lines = r.out.split('\n');
    QVERIFY2(lines[0].startsWith("Message " + QByteArray::number(m_ids[0]) + " restored to "),
             r.out.constData());
    if (option == QLatin1String("--to")) {
        // An .eml file is named after the row's ID and holds the kept bytes unchanged, CRLF
        // included.
        QCOMPARE(readAll(target + QStringLiteral("/deleted-%1.eml").arg(m_ids[0])), m_messages[0]);
        QCOMPARE(readAll(target + QStringLiteral("/deleted-%1.eml").arg(m_ids[1])), m_messages[1]);
    } else if (option == QLatin1String("--maildir")) {
        // Names in a maildir are made up by the program, so the contents are compared as a set.
        // They have LF line ends here, unlike the .eml files.
        const QStringList files = QDir(target + "/new").entryList(QDir::Files);
        QCOMPARE(files.size(), 2);
        QByteArrayList contents;
        for (const QString &f : files)
            contents << readAll(target + "/new/" + f);
        QVERIFY(contents.contains(MessageText::toLf(m_messages[0])));
        QVERIFY(contents.contains(MessageText::toLf(m_messages[1])));
    } else {
        const QByteArray mbox = readAll(target);
        QVERIFY(mbox.startsWith("From "));
        // The separator that opens the file has no line break before it, so two messages give a
        // count of 1. An unquoted "From the beach" would make it 2.
        QCOMPARE(mbox.count("\nFrom "), 1); // the second separator; the body's line is quoted
        QVERIFY(mbox.contains("\n>From the beach\n"));
    }
    // A newly made maildir must have its three standard folders and no others. entryList() sorts
    // by name, which fixes the order of the expected list.
    if (missing && option == QLatin1String("--maildir"))
        QCOMPARE(QDir(target).entryList(QDir::Dirs | QDir::NoDotAndDotDot),
                 QStringList({"cur", "new", "tmp"}));
    // Both rows must now carry the restore in the outcome field.
    const CliRun list = cli({QStringLiteral("list")});
    QCOMPARE(list.out.count("deleted, restored"), 2);
}

// A copy whose file was cut, emptied, overwritten or removed is no longer the message kept: the
// list says so, a restore refuses it with the reason and exit code 6, and --force restores what
// is left of a damaged one, marked.
void TestCliDeleted::damagedCopiesAreNotRestoredAsWhole_data()
{
    // damage selects what is done to the file, state is the expected text in the copy field, and
    // reason is a part of the message that show and restore must give.
    QTest::addColumn<QString>("damage");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("reason");
    QTest::newRow("cut") << "cut"
                         << "damaged"
                         << "holds 20 bytes of the";
    QTest::newRow("emptied") << "emptied"
                             << "damaged"
                             << "holds 0 bytes of the";
    // Because the length stays the same, a size check cannot notice this damage. The reason has to
    // come from comparing the SHA-256.
    QTest::newRow("overwritten, same size") << "overwritten"
                                            << "damaged"
                                            << "is not the message kept (its SHA-256 differs)";
    QTest::newRow("removed") << "removed"
                             << "missing"
                             << "is missing";
}

void TestCliDeleted::damagedCopiesAreNotRestoredAsWhole()
{
    QFETCH(QString, damage);
    QFETCH(QString, state);
    QFETCH(QString, reason);
    fill();
    QString file;
    {
        // Opens the store just to learn the file's path. The block closes it again before the file
        // is changed and the CLI reads the index.
        DeletedStore store(storeFolder());
        QString error;
        QVERIFY2(store.open(&error), qPrintable(error));
        file = store.row(m_ids[0])->file;
    }
    QVERIFY(QFile::exists(file));
    if (damage == QLatin1String("removed")) {
        QVERIFY(QFile::remove(file));
    } else {
        // Each case edits the bytes in memory and writes them back below. "Buy now." and "Buy
        // NOW!" are both 8 bytes long, which keeps the size for the overwritten case.
        QByteArray bytes = readAll(file);
        if (damage == QLatin1String("cut"))
            bytes.truncate(20);
        else if (damage == QLatin1String("emptied"))
            bytes.clear();
        else
            bytes.replace("Buy now.", "Buy NOW!");
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }

    const CliRun list = cli({QStringLiteral("list")});
    QCOMPARE(list.exitCode, 0);
    const QList<QByteArray> lines = list.out.split('\n');
    // Newest first: the damaged row is the last; the others are as kept.
    QVERIFY2(lines[2].startsWith(QByteArray::number(m_ids[0]) + '\t'), list.out);
    // value() gives an empty array for a field that is not there, so a short row fails the
    // comparison and does not stop the test on an index assertion.
    QCOMPARE(lines[2].split('\t').value(5), state.toUtf8());
    QCOMPARE(lines[0].split('\t').value(5), QByteArray("whole"));
    QCOMPARE(lines[1].split('\t').value(5), QByteArray("cut"));

    const CliRun show = cli({QStringLiteral("show"), QString::number(m_ids[0])});
    QVERIFY2(show.out.contains("\nCopy: " + state.toUtf8() + "\n"), show.out);
    // show names the damage too, so a user can learn the reason before trying a restore.
    QVERIFY2(show.out.contains("\nCopy check: ") && show.out.contains(reason.toUtf8()), show.out);

    const QString target = m_dir->filePath(QStringLiteral("target"));
    QVERIFY(QDir().mkpath(target));
    const CliRun refused =
        cli({QStringLiteral("restore"), QString::number(m_ids[0]), "--to", target});
    QCOMPARE(refused.exitCode, 6);
    QVERIFY2(refused.err.contains(reason.toUtf8()), refused.err);
    // A refusal must leave nothing behind: no file in the target, and no restore noted in the
    // listing.
    QVERIFY(QDir(target).isEmpty());
    QVERIFY(!cli({QStringLiteral("list")}).out.contains("restored"));

    const CliRun forced =
        cli({QStringLiteral("restore"), QString::number(m_ids[0]), "--to", target, "--force"});
    // --force can use what is left of a damaged file, but a removed file leaves nothing to write.
    // The missing case ends here with the same exit code as without the option.
    if (state == QLatin1String("missing")) {
        QCOMPARE(forced.exitCode, 6);
        QVERIFY(QDir(target).isEmpty());
        return;
    }
    QVERIFY2(forced.exitCode == 0, forced.err);
    QVERIFY2(forced.out.contains("from a damaged copy (--force)"), forced.out);
    // The forced restore writes the bytes the copy holds now, not those of the original message,
    // and the listing keeps that distinction.
    QCOMPARE(readAll(target + QStringLiteral("/deleted-%1.eml").arg(m_ids[0])), readAll(file));
    QVERIFY(cli({QStringLiteral("list")}).out.contains("deleted, restored from a damaged copy\t"));
}

void TestCliDeleted::restoreIntoTheStoredTarget()
{
    fill();
    const QString folder = m_dir->filePath(QStringLiteral("saved"));
    QVERIFY(QDir().mkpath(folder));
    // With neither an option nor a stored setting there is no place to restore to. That is a usage
    // error, and its text names the setting "Restore into".
    CliRun r = cli({QStringLiteral("restore"), QString::number(m_ids[0])});
    QCOMPARE(r.exitCode, 2);
    QVERIFY(r.err.contains("Restore into"));
    {
        // Writes the setting into the file the CLI reads under this configuration home. The object
        // goes out of scope before the next run, and its destructor writes pending changes to
        // disk.
        QSettings s(m_dir->path() + "/Quellmail/quellmail-settings.ini", QSettings::IniFormat);
        s.setValue(QStringLiteral("HKEY_CURRENT_USER/Software/Quell Mail/Deleted Messages/"
                                  "RestoreTarget"),
                   folder);
    }
    r = cli({QStringLiteral("restore"), QString::number(m_ids[0])});
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(readAll(folder + QStringLiteral("/deleted-%1.eml").arg(m_ids[0])), m_messages[0]);
}

void TestCliDeleted::restoreOffersAndAddsTheTrustedEntry()
{
    fill();
    const QString folder = m_dir->filePath(QStringLiteral("saved"));
    QVERIFY(QDir().mkpath(folder));
    const QString list = m_dir->filePath(QStringLiteral("Spamers.txt"));
    {
        QFile f(list);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("spam.example\r\n");
    }
    CliRun r =
        cli({QStringLiteral("restore"), QString::number(m_ids[0]), QStringLiteral("--to"), folder});
    QCOMPARE(r.exitCode, 0);
    QVERIFY2(r.out.contains("--trust-sender adds the trusted entry \"*offers@spam.example\""),
             r.out.constData());
    QCOMPARE(readAll(list), QByteArray("spam.example\r\n"));

    // The first message was already restored into this folder, and doing so again still succeeds.
    // The second one was deleted for its size, so it adds no trusted entry and the list grows by a
    // single line.
    r = cli({QStringLiteral("restore"), QString::number(m_ids[0]), QString::number(m_ids[1]),
             QStringLiteral("--to"), folder, QStringLiteral("--trust-sender"),
             QStringLiteral("--list"), list});
    QCOMPARE(r.exitCode, 0);
    // The new entry stands before the one that was there, with the same CRLF line end.
    QCOMPARE(readAll(list), QByteArray("*offers@spam.example\r\nspam.example\r\n"));
}

void TestCliDeleted::purgeKeepsTheLog()
{
    fill();
    // The store object is not opened; it just works out the path.
    const QString oldFile = DeletedStore(storeFolder()).folder(); // the folder only
    // Of the three copies just the first, set back two days by fill(), is older than one day, so 3
    // - 1 = 2 files remain.
    CliRun r = cli({QStringLiteral("purge"), QStringLiteral("--older-than"), QStringLiteral("1")});
    QCOMPARE(r.exitCode, 0);
    QVERIFY(r.out.startsWith("1 copy removed; its row stays"));
    QCOMPARE(QDir(oldFile + "/new").entryList(QDir::Files).size(), 2);
    r = cli({QStringLiteral("list")});
    // A purge takes away the copy file but not the row. All three rows are still listed, with
    // "removed" as the copy state of the oldest.
    QCOMPARE(r.out.trimmed().split('\n').size(), 3);
    QVERIFY(r.out.split('\n')[2].contains("\tremoved\t"));
    // Without --older-than there is no age limit, so the two copies from today go as well.
    r = cli({QStringLiteral("purge")});
    QVERIFY(r.out.startsWith("2 copies removed"));
    QCOMPARE(QDir(oldFile + "/new").entryList(QDir::Files).size(), 0);
    // The row is still found, so the error can say that its copy was removed and not that the ID
    // is unknown.
    r = cli({QStringLiteral("restore"), QString::number(m_ids[0]), QStringLiteral("--to"),
             m_dir->path()});
    QCOMPARE(r.exitCode, 6);
    QVERIFY(r.err.contains("was removed"));
}

void TestCliDeleted::damagedIndexIsAClearError()
{
    QVERIFY(QDir().mkpath(storeFolder()));
    {
        QFile f(storeFolder() + "/index.sqlite");
        QVERIFY(f.open(QIODevice::WriteOnly));
        // A run of the letter z has no SQLite header, so the file cannot be opened as a database.
        // The folder is made by hand because this test does not call fill().
        f.write(QByteArray(8192, 'z'));
    }
    const CliRun r = cli({QStringLiteral("list")});
    QCOMPARE(r.exitCode, 6);
    QVERIFY2(r.err.contains("is damaged"), r.err.constData());
    QVERIFY(r.err.contains("kept aside as"));
    // The unreadable index is renamed and not deleted, so its bytes remain available.
    QCOMPARE(QDir(storeFolder()).entryList({QStringLiteral("index.damaged-*")}).size(), 1);
}

// The index removed or emptied while the copies stay: its rows are rebuilt from the copy files,
// marked recovered, and the user is told once.
void TestCliDeleted::lostIndexIsRebuiltFromTheCopies_data()
{
    // Both rows lead to the same expected result: an index of zero bytes is treated like one that
    // is gone.
    QTest::addColumn<bool>("removed");
    QTest::newRow("removed") << true;
    QTest::newRow("emptied") << false;
}

void TestCliDeleted::lostIndexIsRebuiltFromTheCopies()
{
    QFETCH(bool, removed);
    fill();
    const QString index = storeFolder() + "/index.sqlite";
    if (removed) {
        QVERIFY(QFile::remove(index));
    } else {
        // Opening with Truncate is enough to empty the file. It closes at the end of the block,
        // before the CLI runs.
        QFile f(index);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    }

    const CliRun r = cli({QStringLiteral("list")});
    QCOMPARE(r.exitCode, 0);
    QVERIFY2(r.err.contains("was missing or empty while 3 copies remained: their rows were "
                            "rebuilt from the copy files (marked \"recovered\"; why each message "
                            "was deleted is unknown)"),
             r.err);
    const QList<QByteArray> lines = r.out.trimmed().split('\n');
    QCOMPARE(lines.size(), 3);
    QByteArrayList subjects;
    // The copy files hold the messages but not why they were deleted, so the flow becomes unknown.
    // The cut mark was kept in the index as well: the copy that fill() marked cut now counts as
    // whole.
    for (const QByteArray &line : lines) {
        const QList<QByteArray> fields = line.split('\t');
        QCOMPARE(fields.value(3), QByteArray("unknown"));   // the flow
        QCOMPARE(fields.value(4), QByteArray("recovered")); // the state
        QCOMPARE(fields.value(5), QByteArray("whole"));
        subjects << fields.value(7);
    }
    // The subjects can be read from the copies. The third message is left out of the comparison
    // because its subject contains control characters that the listing changes.
    QVERIFY2(subjects.contains("Cheap") && subjects.contains("Holiday photos"), r.out);

    // Told once: the next look finds the rows.
    const CliRun again = cli({QStringLiteral("list")});
    QVERIFY2(!again.err.contains("rebuilt"), again.err);
    // Equal output includes the ID field, so the rebuilt rows were saved and were not made afresh
    // for the second run.
    QCOMPARE(again.out, r.out);

    // A recovered copy restores as any other.
    const QString target = m_dir->filePath(QStringLiteral("target"));
    QVERIFY(QDir().mkpath(target));
    // The ID is taken from the listing and not from m_ids, since these rows were made by the
    // rebuild.
    const QByteArray id = lines.first().split('\t').first();
    const CliRun restored =
        cli({QStringLiteral("restore"), QString::fromLatin1(id), "--to", target});
    QVERIFY2(restored.exitCode == 0, restored.err);
    QCOMPARE(QDir(target).entryList(QDir::Files).size(), 1);
}

void TestCliDeleted::usageErrors_data()
{
    // args are the words after "deleted", and says is a part of the expected error text.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("says");
    QTest::newRow("no subcommand") << QStringList() << QByteArray("say list");
    QTest::newRow("unknown") << QStringList{"undo"} << QByteArray("unknown deleted command");
    QTest::newRow("bad id") << QStringList{"show", "x"} << QByteArray("not the ID");
    // The clash between the two options is reported before either path is used, so neither place
    // has to exist.
    QTest::newRow("two targets") << QStringList{"restore", "1", "--to", "/tmp", "--mbox", "/x"}
                                 << QByteArray("exclude each other");
    QTest::newRow("no ids") << QStringList{"restore", "--to", "/tmp"}
                            << QByteArray("one or more IDs");
    QTest::newRow("bad date") << QStringList{"list", "--since", "yesterday"}
                              << QByteArray("--since takes a date");
    QTest::newRow("bad days") << QStringList{"purge", "--older-than", "-1"}
                              << QByteArray("whole number of days");
}

// No fill() here: these errors are found in the arguments alone, without a stored message.
void TestCliDeleted::usageErrors()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, says);
    const CliRun r = cli(args);
    QCOMPARE(r.exitCode, 2);
    QVERIFY2(r.err.contains(says), r.err.constData());
}

// Text the program did not write (arguments, file names, what the index holds) reaches the
// terminal through the display sanitiser: no escape sequence, C1 control or bidi override.
// %H: that text; %D: the test's folder; %I: the first row's ID. home: the settings folder
// below the test's ("" for the test's own).
void TestCliDeleted::untrustedTextIsMadeSafe_data()
{
    // filled asks for fill() first, and before is an optional command that must succeed ahead of
    // the one under test. The placeholders are replaced in the test function, because the folder
    // and the IDs do not exist yet when the rows are made.
    QTest::addColumn<bool>("filled");
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("home");
    const QStringList none;
    QTest::newRow("unknown command") << false << none << QStringList{"%H"} << "";
    QTest::newRow("unknown option") << false << none << QStringList{"list", "--%H"} << "";
    QTest::newRow("bad id") << false << none << QStringList{"show", "%H"} << "";
    QTest::newRow("restored to") << true << none << QStringList{"restore", "%I", "--to", "%D/%H"}
                                 << "";
    QTest::newRow("no such target")
        << true << none << QStringList{"restore", "%I", "--to", "%D/%H/none"} << "";
    // The hostile path comes back in a later run: the restore records its target in the index, and
    // show then prints it from there.
    QTest::newRow("restored to, shown")
        << true << QStringList{"restore", "%I", "--to", "%D/%H"} << QStringList{"show", "%I"} << "";
    QTest::newRow("trusted entry added")
        << true << none
        << QStringList{"restore",          "%I", "--to", "%D/%H", "--trust-sender", "--list",
                       "%D/%H/Spamers.txt"}
        << "";
    QTest::newRow("list not readable") << true << none << QStringList{"restore",
                                                                      "%I",
                                                                      "--to",
                                                                      "%D/%H",
                                                                      "--trust-sender",
                                                                      "--list",
                                                                      "%D/%H/none/Spamers.txt"}
                                       << "";
    // Here the hostile text is part of the settings folder, so it reaches the error through the
    // path of the damaged index and not through an argument.
    QTest::newRow("damaged index") << false << none << QStringList{"list"} << "%H";
}

void TestCliDeleted::untrustedTextIsMadeSafe()
{
    QFETCH(bool, filled);
    QFETCH(QStringList, before);
    QFETCH(QStringList, args);
    QFETCH(QString, home);
    // Three kinds of control in UTF-8: an ESC colour sequence, the C1 control U+009B and the
    // right-to-left override U+202E.
    const QString hostile = QString::fromUtf8("\x1b[31m\xc2\x9b\xe2\x80\xae");
    // Makes the folder that the "%D/%H" rows restore into. The rows with "none" below it rely on
    // that part staying absent.
    QVERIFY(QDir().mkpath(m_dir->path() + '/' + hostile));
    if (filled)
        fill();
    home.replace("%H", hostile);
    const QString configHome = home.isEmpty() ? m_dir->path() : m_dir->path() + '/' + home;
    // Plants an unreadable index below the hostile settings folder, the same way as
    // damagedIndexIsAClearError() does.
    if (!home.isEmpty()) {
        const QString folder = configHome + "/data/Quellmail/Deleted";
        QVERIFY(QDir().mkpath(folder));
        QFile f(folder + "/index.sqlite");
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(8192, 'z'));
    }
    auto expand = [&](QStringList words) {
        for (QString &w : words) {
            w.replace("%H", hostile).replace("%D", m_dir->path());
            if (!m_ids.isEmpty())
                w.replace("%I", QString::number(m_ids[0]));
        }
        return QStringList{QStringLiteral("deleted")} + words;
    };
    if (!before.isEmpty())
        QCOMPARE(runCli(QUELLMAIL_CLI, expand(before), configHome, m_dir->path()).exitCode, 0);
    const CliRun r = runCli(QUELLMAIL_CLI, expand(args), configHome, m_dir->path());
    const QByteArray all = r.out + r.err;
    // The sanitised form has to appear in the output. Without this check a run that did not print
    // the text at all would pass the searches below.
    QVERIFY2(all.contains(DisplayText::sanitized(hostile).toUtf8()), all.constData());
    // None of the three raw byte sequences may reach either stream. On failure the output is
    // percent-encoded, so the test's own log does not send them to the terminal.
    for (const QByteArray &bad :
         {QByteArray("\x1b"), QByteArray("\xc2\x9b"), QByteArray("\xe2\x80\xae")})
        QVERIFY2(!all.contains(bad), all.toPercentEncoding(" \n/:\"").constData());
}

// The class is declared in this source file, so its moc output is included below; without it the
// Q_OBJECT parts would be undefined at link time.
QTEST_GUILESS_MAIN(TestCliDeleted)
#include "tst_deleted.moc"

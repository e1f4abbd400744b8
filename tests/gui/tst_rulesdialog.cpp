// The window "Rules" offscreen: its buttons, the dialog seam's answers, the file on disk after
// every change, and "Test against the mailbox" against the scripted POP3 server.
#include "scriptedanswerer.h"
#include "scriptedserver.h"

#include "filter/spammerlist.h"
#include "gui/rulesdialog.h"
#include "pop3/pop3session.h"

#include <QAction>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Gives a marker text when the file cannot be opened, so a comparison tells a file that was never
// written from an empty one.
QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<no file>");
}

// Reads the rows as displayed, so a mark the window adds to a broken line shows up here.
QStringList shown(const QListWidget *list)
{
    QStringList out;
    for (int i = 0; i < list->count(); ++i)
        out << list->item(i)->text();
    return out;
}

} // namespace

// Qt Test runs init() before each of the other slots, so every test starts with a new folder,
// answerer and dialog, and none depends on another's rules.
class TestRulesDialog : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void editingWritesTheFileAtOnce();
    void aRuleThatDoesNotParseIsRefusedAndOfferedAgain();
    void aWriteThatFailsChangesNothing();
    void presetsAddTheirRule();
    void brokenLinesOfTheFileAreMarked();
    void testAgainstTheMailboxShowsWhatEachRuleTakes();
    void authservIdIsShownAndChanged();

private:
    // Finds widgets by object name, at any depth in the dialog. The names are thus part of what
    // the tests rely on: an unknown one yields null.
    QPushButton *button(const char *name) const
    {
        return m_dialog->findChild<QPushButton *>(QLatin1String(name));
    }
    QListWidget *list() const { return m_dialog->findChild<QListWidget *>("rulesList"); }

    // Members are destroyed in reverse order: the dialog goes first, then the answerer it may ask,
    // then the folder holding its file.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<ScriptedAnswerer> m_answers;
    std::unique_ptr<RulesDialog> m_dialog;
    // Only a path: init() creates no file, so a test that needs one writes it before load().
    QString m_path;
};

void TestRulesDialog::init()
{
    m_dialog.reset();
    m_answers = std::make_unique<ScriptedAnswerer>();
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_path = m_dir->filePath("Rules.txt");
    m_dialog = std::make_unique<RulesDialog>();
    QCOMPARE(m_dialog->windowTitle(), QStringLiteral("Rules"));
}

void TestRulesDialog::editingWritesTheFileAtOnce()
{
    QVERIFY(m_dialog->load(m_path)); // no file yet: no rules
    QCOMPARE(list()->count(), 0);

    // Each input box takes the next queued answer, so the first click adds the spam-flag rule and
    // the second the scl rule.
    m_answers->inputs = {"delete if spam-flag", "delete if scl >= 5"};
    QTest::mouseClick(button("addRuleButton"), Qt::LeftButton);
    QTest::mouseClick(button("addRuleButton"), Qt::LeftButton);
    // Every line ends in CR LF, the last one too.
    QCOMPARE(fileBytes(m_path), QByteArray("delete if spam-flag\r\ndelete if scl >= 5\r\n"));
    // The new rule becomes the current row. The edit below relies on this, as it acts on the
    // current row.
    QCOMPARE(list()->currentRow(), 1);

    m_answers->inputs = {"delete if scl >= 7"};
    QTest::mouseClick(button("editRuleButton"), Qt::LeftButton);
    QCOMPARE(m_answers->asked.last().initial, QStringLiteral("delete if scl >= 5"));
    QCOMPARE(fileBytes(m_path), QByteArray("delete if spam-flag\r\ndelete if scl >= 7\r\n"));

    QTest::mouseClick(button("moveUpButton"), Qt::LeftButton);
    QCOMPARE(fileBytes(m_path), QByteArray("delete if scl >= 7\r\ndelete if spam-flag\r\n"));
    // The selection follows the moved rule from row 1 to row 0, so a further move acts on the same
    // rule.
    QCOMPARE(list()->currentRow(), 0);
    QTest::mouseClick(button("moveUpButton"), Qt::LeftButton); // already at the top
    QTest::mouseClick(button("moveDownButton"), Qt::LeftButton);
    QCOMPARE(fileBytes(m_path), QByteArray("delete if spam-flag\r\ndelete if scl >= 7\r\n"));

    // The scl rule is back at row 1 and still current, so it is the one removed. No confirm answer
    // is queued and an empty queue means No, so removal cannot depend on a Yes.
    QTest::mouseClick(button("removeRuleButton"), Qt::LeftButton);
    QCOMPARE(fileBytes(m_path), QByteArray("delete if spam-flag\r\n"));
    QCOMPARE(shown(list()), QStringList{"delete if spam-flag"});

    // Cancel changes nothing.
    m_answers->inputs = {"\x1b"};
    // The queued escape character makes the scripted input box report a cancel.
    QTest::mouseClick(button("addRuleButton"), Qt::LeftButton);
    QCOMPARE(fileBytes(m_path), QByteArray("delete if spam-flag\r\n"));
}

void TestRulesDialog::aRuleThatDoesNotParseIsRefusedAndOfferedAgain()
{
    QVERIFY(m_dialog->load(m_path));
    // One click uses both answers: the first lacks its quoted text and is refused, then the box
    // comes up again and takes the second.
    m_answers->inputs = {"delete if subject contains", "delete if subject contains \"x\""};
    QTest::mouseClick(button("addRuleButton"), Qt::LeftButton);
    const auto errors = m_answers->askedOf(DialogAnswerer::Kind::Error);
    QCOMPARE(errors.size(), 1);
    QVERIFY2(errors.first().text.contains("a \"text\" in quotes is expected"),
             qPrintable(errors.first().text));
    // The refused text is offered again, so nothing typed is lost.
    const auto inputs = m_answers->askedOf(DialogAnswerer::Kind::Input);
    QCOMPARE(inputs.size(), 2);
    QCOMPARE(inputs.at(1).initial, QStringLiteral("delete if subject contains"));
    QCOMPARE(fileBytes(m_path), QByteArray("delete if subject contains \"x\"\r\n"));
}

void TestRulesDialog::aWriteThatFailsChangesNothing()
{
    // The folders do not exist. Loading treats this like a missing file and succeeds; only the
    // write after the add fails.
    const QString unwritable = m_dir->filePath("no/such/folder/Rules.txt");
    QVERIFY(m_dialog->load(unwritable));
    m_answers->inputs = {"delete if spam-flag"};
    QTest::mouseClick(button("addRuleButton"), Qt::LeftButton);
    QCOMPARE(m_answers->askedOf(DialogAnswerer::Kind::Error).size(), 1);
    // The list and the dialog's lines must both stay as they were, or the window would show a rule
    // that is not on disk.
    QCOMPARE(list()->count(), 0);
    QVERIFY(m_dialog->lines().isEmpty());
    QVERIFY(!QFile::exists(unwritable));
}

void TestRulesDialog::presetsAddTheirRule()
{
    QVERIFY(m_dialog->load(m_path));
    auto *menu = button("presetsButton")->menu();
    QVERIFY(menu);
    QCOMPARE(menu->actions().size(), int(rulePresets().size()));
    // Picks the preset by its caption. If none matched, nothing would be written and the
    // comparison below would see the marker from fileBytes().
    for (QAction *a : menu->actions()) {
        if (a->text() == QLatin1String("DMARC and SPF fail"))
            a->trigger();
    }
    QCOMPARE(fileBytes(m_path),
             QByteArray("delete if dmarc=fail and spf=fail   # DMARC and SPF fail\r\n"));
    // The preset's name is written after a # on the rule's own line, and the line must still parse
    // as one rule.
    QCOMPARE(RuleSet::parse(m_dialog->lines()).size(), 1);
}

void TestRulesDialog::brokenLinesOfTheFileAreMarked()
{
    QFile f(m_path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("# mine\r\ndelete if spam-flag and\r\nkeep if from-domain is \"w.example\"\r\n");
    f.close();
    QVERIFY(m_dialog->load(m_path));
    // Comments and broken lines keep their rows, so rows and file lines correspond. Only the
    // broken one gets a reason appended.
    const QStringList rows = shown(list());
    QCOMPARE(rows.size(), 3);
    QCOMPARE(rows.at(0), QStringLiteral("# mine"));
    QVERIFY2(rows.at(1).startsWith("delete if spam-flag and    (not used: a condition is"),
             qPrintable(rows.at(1)));
    QCOMPARE(rows.at(2), QStringLiteral("keep if from-domain is \"w.example\""));

    // A file that cannot be read is said, and nothing can overwrite it.
    QVERIFY(f.open(QIODevice::WriteOnly));
    // In UTF-8 the byte E9 must be followed by two continuation bytes; here CR follows, so the
    // file is not valid UTF-8.
    f.write("caf\xe9\r\n");
    f.close();
    RulesDialog other;
    QVERIFY(!other.load(m_path));
    QVERIFY(!other.findChild<QPushButton *>("addRuleButton")->isEnabled());
    QCOMPARE(fileBytes(m_path), QByteArray("caf\xe9\r\n"));
}

void TestRulesDialog::testAgainstTheMailboxShowsWhatEachRuleTakes()
{
    ScriptedServer server;
    // Message 1 matches only the delete rule, message 2 only the spammer list, and message 3 both
    // rules, which shows how a conflict is settled.
    const QList<QByteArray> mailbox{
        "From: a@one.example\r\nSubject: flagged\r\nX-Spam-Flag: YES\r\n\r\nbody\r\n",
        "From: b@two.example\r\nSubject: fine\r\n\r\nbody\r\n",
        "From: c@spam.example\r\nSubject: listed\r\nX-Spam-Flag: YES\r\n\r\nbody\r\n"};
    server.setMailbox(mailbox);
    QVERIFY(server.listen());
    QFile f(m_path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("delete if spam-flag\r\nkeep if from-domain is \"spam.example\"\r\n");
    f.close();
    QVERIFY(m_dialog->load(m_path));
    SpammerList spammers;
    spammers.replaceAll({"two.example"});
    // Declared outside the tester because the run goes on after the tester has returned.
    RulesDryRun test;
    m_dialog->setTester(
        [&](const RuleSet &rules, const std::function<void(const RulesDryRun::Result &)> &done) {
            CleanAccount account;
            account.host = server.hostText();
            account.user = QStringLiteral("user");
            account.password = QStringLiteral("secret");
            // Connected before the start so the result cannot be missed. With the dialog as
            // context, the connection ends if the dialog is destroyed.
            QObject::connect(&test, &RulesDryRun::finished, m_dialog.get(), done);
            test.start(account, rules, spammers, {});
        });
    // The spy must exist before the click to catch the signal.
    QSignalSpy tested(m_dialog.get(), &RulesDialog::testFinished);
    QTest::mouseClick(button("testRulesButton"), Qt::LeftButton);
    // The click returns at once; the window shows the result when the test has ended.
    QVERIFY(m_dialog->testing());
    QVERIFY(!button("testRulesButton")->isEnabled());
    QVERIFY(tested.wait(15000));
    QVERIFY(button("testRulesButton")->isEnabled());
    const QString text = m_dialog->findChild<QPlainTextEdit *>("testResults")->toPlainText();
    // Message 3 is listed here although it is kept in the end: this part reports where a condition
    // matches, not the verdict.
    QVERIFY2(text.contains("line 1: delete if spam-flag\n    fires on messages 1, 3\n"),
             qPrintable(text));
    QVERIFY2(text.contains("line 2: keep if from-domain is \"spam.example\"\n    fires on "
                           "messages 3\n"),
             qPrintable(text));
    QVERIFY2(text.contains("1  delete  a@one.example  flagged  [rule at line 1: delete if "
                           "spam-flag]"),
             qPrintable(text));
    QVERIFY2(text.contains("2  delete  b@two.example  fine  [entry \"two.example\"]"),
             qPrintable(text));
    QVERIFY2(text.contains("3  keep  c@spam.example  listed  [rule at line 2:"), qPrintable(text));
    // Messages 1 and 2 count, one by rule and one by list entry; message 3 is kept.
    QVERIFY2(text.contains("2 of 3 messages would be deleted or asked about."), qPrintable(text));
    // A dry run: no DELE went out, every message is still there.
    for (const QByteArray &c : server.commands())
        QVERIFY(!c.startsWith("DELE"));
    QCOMPARE(server.remaining(), mailbox);
}

void TestRulesDialog::authservIdIsShownAndChanged()
{
    QVERIFY(m_dialog->load(m_path));
    auto *edit = m_dialog->findChild<QLineEdit *>("authservIdEdit");
    QVERIFY(edit);
    QStringList stored;
    // Captured by reference, so the same callback can accept the first save and refuse the second.
    bool accept = true;
    m_dialog->setAuthservId("Home", "mx.home.example", [&](const QString &id) {
        stored << id;
        return accept;
    });
    // A child of a hidden window is never visible, so without this the visibility checks would say
    // nothing about the field itself.
    m_dialog->show();
    QVERIFY(edit->isVisible());
    QCOMPARE(edit->text(), QStringLiteral("mx.home.example"));
    QCOMPARE(m_dialog->findChild<QLabel *>("authservIdLabel")->text(),
             QStringLiteral("Provider's authserv-id for Home:"));
    edit->clear();
    // The spaces around the id are typed on purpose: the callback must receive it trimmed.
    QTest::keyClicks(edit, " mx.other.example ");
    QTest::mouseClick(button("authservIdSaveButton"), Qt::LeftButton);
    QCOMPARE(stored, QStringList{"mx.other.example"});
    accept = false;
    // When the callback returns false, the user is told by one error box.
    QTest::mouseClick(button("authservIdSaveButton"), Qt::LeftButton);
    QCOMPARE(m_answers->askedOf(DialogAnswerer::Kind::Error).size(), 1);
    // A typed account has nowhere to keep an id: no field.
    m_dialog->setAuthservId({}, {}, {});
    QVERIFY(!edit->isVisible());
}

QTEST_MAIN(TestRulesDialog)
#include "tst_rulesdialog.moc"

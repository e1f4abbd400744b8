// The learned score in the window: "Delete by learned score" kept in the options and acting
// only when on; a run's list deletions learned as spam; in Deleted messages, Restore and
// "Not spam" teach the score the message was wanted.
#include "../../learn/learnsamples.h"
#include "scriptedserver.h"
#include "windowfixture.h"

#include "deleted/deletedstore.h"
#include "filter/senderslist.h"
#include "gui/deletedwindow.h"
#include "learn/headertokens.h"
#include "learn/learnedscore.h"
#include "learn/learnedstep.h"
#include "rules/headerblock.h"
#include "settings/options.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QTreeWidget>

namespace {

QByteArray withBody(const QByteArray &header)
{
    return header + "\r\nbody\r\n";
}

// The mailbox: 1 spam no entry names, 2 wanted, 3 named by the list's entry.
const QList<QByteArray> &mailbox()
{
    static const QList<QByteArray> m{
        withBody(LearnSamples::spam(300)), withBody(LearnSamples::ham(300)),
        "From: x@listed.example\r\nTo: me@local\r\nSubject: listed\r\n\r\nbody\r\n"};
    return m;
}

LearnedModel modelOnDisk()
{
    LearnedModel m;
    QString error;
    LearnedScore::loadFile(LearnedScore::defaultPath(), &m, &error);
    return m;
}

} // namespace

class TestWindowLearned : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void offShowsAndLearnsTheListsDeletions();
    void onDeletesWhatTheListDoesNotName();
    void deletedMessagesTeachWanted();

private:
    void clean()
    {
        QTest::keyClicks(ui(f->w).hostEdit(), server->hostText());
        QTest::keyClicks(ui(f->w).userEdit(), "user");
        QTest::keyClicks(ui(f->w).passwordEdit(), "secret");
        QTest::mouseClick(ui(f->w).cleanNowButton(), Qt::LeftButton);
        QVERIFY(waitForRunEnd(f->w));
    }
    std::unique_ptr<WindowFixture> f;
    std::unique_ptr<ScriptedServer> server;
};

void TestWindowLearned::init()
{
    f = std::make_unique<WindowFixture>();
    WindowFixture::writeFile(f->spamers(), "listed.example\r\n");
    // 25 spam and 25 wanted decisions: ready.
    QList<LearnedScore::UserDecision> decisions;
    for (int i = 0; i < 25; ++i)
        decisions << LearnedScore::UserDecision{LearnSamples::spam(i), true}
                  << LearnedScore::UserDecision{LearnSamples::ham(i), false};
    QString error;
    QVERIFY2(LearnedScore::learnInto(LearnedScore::defaultPath(), decisions, &error),
             qPrintable(error));
    server = std::make_unique<ScriptedServer>();
    server->setMailbox(mailbox());
    QVERIFY(server->listen());
    QVERIFY(f->showActive());
}

void TestWindowLearned::cleanup()
{
    server.reset();
    f.reset();
}

void TestWindowLearned::offShowsAndLearnsTheListsDeletions()
{
    QCheckBox *box = ui(f->w).learnedScoreBox();
    QVERIFY(box);
    QCOMPARE(box->text(), QStringLiteral("Delete by learned score"));
    QVERIFY(!box->isChecked());
    ui(f->w).showSendersBox()->setChecked(true);
    clean();
    // Only the list's entry deleted; the spam it does not name is kept, listed as probably spam.
    QCOMPARE(server->remaining(), (QList<QByteArray>{mailbox()[0], mailbox()[1]}));
    bool shown = false;
    for (const SendersList::Row &row : f->w->senders()->rows())
        shown |= row.sender.contains("deals300@offers-0.example") && !row.whys.isEmpty() &&
                 row.whys.first().startsWith(QStringLiteral("probably spam: learned score"));
    QVERIFY(shown);
    // The status line says so too.
    QCOMPARE(f->w->statusText(),
             QStringLiteral("Done. 1 msgs deleted. 1 msg(s) probably spam by the learned score, "
                            "kept."));
    // The list's deletion taught the score one more spam message.
    const LearnedModel m = modelOnDisk();
    QCOMPARE(m.spamMessages(), 26u);
    QCOMPARE(m.learnedAs(HeaderTokens::fingerprint(HeaderBlock(mailbox()[2]))), 1);
}

void TestWindowLearned::onDeletesWhatTheListDoesNotName()
{
    ui(f->w).learnedScoreBox()->setChecked(true);
    QVERIFY(Options::isSet(Options::kLearnedScore)); // kept for the next start and the CLI
    clean();
    QCOMPARE(server->remaining(), (QList<QByteArray>{mailbox()[1]}));
    QCOMPARE(f->w->statusText(), QStringLiteral("Done. 2 msgs deleted."));
    // Copied first; its row names the score and its strongest tokens.
    bool byScore = false;
    for (const DeletedRow &row : f->w->deletedStore()->rows())
        byScore |= row.number == 1 && row.why.startsWith(QStringLiteral("learned score 1.000 ("));
    QVERIFY(byScore);
    // The score's own deletion is not learned; the list's is.
    QCOMPARE(modelOnDisk().spamMessages(), 26u);
    ui(f->w).learnedScoreBox()->setChecked(false);
    QVERIFY(!Options::isSet(Options::kLearnedScore));
}

void TestWindowLearned::deletedMessagesTeachWanted()
{
    ui(f->w).learnedScoreBox()->setChecked(true);
    clean();
    QCOMPARE(server->remaining().size(), 1);
    const QString folder = f->config.filePath(QStringLiteral("restored"));
    QVERIFY(QDir().mkpath(folder));
    f->answers.inputs << folder;
    f->answers.confirms << false; // no trusted entry for the list's sender
    ui(f->w).deletedMessagesAction()->trigger();
    DeletedWindow *window = f->w->deletedWindow();
    QVERIFY(window && window->isVisible());
    auto select = [&](const QString &subjectPart) {
        ui(window).rowsView()->clearSelection();
        for (int i = 0; i < ui(window).rowsView()->topLevelItemCount(); ++i) {
            QTreeWidgetItem *item = ui(window).rowsView()->topLevelItem(i);
            for (int c = 0; c < item->columnCount(); ++c) {
                if (item->text(c).contains(subjectPart)) {
                    item->setSelected(true);
                    return true;
                }
            }
        }
        return false;
    };
    // "Not spam" on the list's deletion: learned as wanted, nothing restored.
    QVERIFY(select(QStringLiteral("listed")));
    auto *notSpam = window->findChild<QPushButton *>(QStringLiteral("DeletedNotSpam"));
    QVERIFY(notSpam);
    QTest::mouseClick(notSpam, Qt::LeftButton);
    QVERIFY2(window->findChild<QLabel *>(QStringLiteral("DeletedStatus"))
                 ->text()
                 .contains(QStringLiteral("learned as not spam")),
             qPrintable(window->findChild<QLabel *>(QStringLiteral("DeletedStatus"))->text()));
    LearnedModel m = modelOnDisk();
    QCOMPARE(m.learnedAs(HeaderTokens::fingerprint(HeaderBlock(mailbox()[2]))), 0);
    QCOMPARE(m.spamMessages(), 25u); // moved from the spam side
    QCOMPARE(m.hamMessages(), 26u);
    QVERIFY(QDir(folder).entryList(QDir::Files).isEmpty());

    // Restore of the score's deletion: written out, and learned as wanted.
    QVERIFY(select(QStringLiteral("offer")));
    QTest::mouseClick(ui(window).restoreButton(), Qt::LeftButton);
    QCOMPARE(QDir(folder).entryList(QDir::Files).size(), 1);
    m = modelOnDisk();
    QCOMPARE(m.learnedAs(HeaderTokens::fingerprint(HeaderBlock(mailbox()[0]))), 0);
    QCOMPARE(m.hamMessages(), 27u);
}

QTEST_MAIN(TestWindowLearned)
#include "tst_windowlearned.moc"
